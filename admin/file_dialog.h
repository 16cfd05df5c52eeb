#pragma once

// FileDialog: asks for a file or folder to open or a file to save, through
// GTK's file chooser, which starts in the working folder. A save dialog
// confirms before it replaces an existing file, and the path it returns is
// the one the user confirmed. In save mode a
// chosen filter whose name ends in "(*.ext, ...)" gives the file its ".ext".

#include <gtk/gtk.h>

#include <memory>
#include <string>
#include <vector>

class FileDialog {
  public:
    // `parent`: the window the chooser stands over (the main window); null:
    // the current dialog, when there is one. `title` null or empty: "Open
    // File" or "Save File". `expand` opens the save chooser's folder browser.
    FileDialog(bool open, bool folder, bool expand, const char* title, GtkWidget* parent,
               bool multiple);
    virtual ~FileDialog();
    FileDialog(const FileDialog&) = delete;
    FileDialog& operator=(const FileDialog&) = delete;

    // Presets a UTF-8 file name: the name to save under, and the first
    // filter that accepts it.
    void SetFilename(const char* name);
    // Runs the chooser; true when something was chosen.
    bool Run();
    // The chosen file as UTF-8; null when nothing was chosen.
    const char* GetFilename();
    void Destroy();

    // Adds a filter: `patterns` separated by '|'.
    void AddFilter(const char* name, const char* patterns);
    void SetFilterIndex(int index);
    void SetFolder(const char* folder);
    void SetTitle(const char* title);
    void SetShowHidden(bool show);
    void AllowRemote(bool allow);
    void AddShortcutFolder(const char* uri);
    std::string GetFolder();
    std::string GetFilterName();
    void GetFilenames(std::vector<std::string>& out);
    const std::string& GetStartFolder() const { return start_folder_; }
    // Save mode: gives the chosen name the extension of the current filter.
    void ApplyFilterExtension();

    GtkWidget* GetChooser() const { return chooser_; }

  private:
    struct GFreeDeleter {
        void operator()(gchar* text) const { g_free(text); }
    };
    using GText = std::unique_ptr<gchar, GFreeDeleter>;

    void CreateChooser();

    GtkWidget* chooser_ = nullptr;
    GtkWidget* parent_ = nullptr;
    GText file_;    // chosen file as UTF-8; null when nothing was chosen
    GText folder_;  // chosen or current folder
    bool open_;
    bool folder_mode_;
    bool expand_;
    bool multiple_;
    std::string title_;
    std::string start_folder_;
    int filter_index_ = 0;
    bool show_hidden_ = false;
};

// The extension a filter name names: the text in its last parentheses, cut
// at the first ',', without its first character ("Notes (*.qbd)" gives
// ".qbd"); "" when there is none.
std::string filter_name_extension(const std::string& filter_name);

// The child reached from `root` by container child indices; null when a
// step is missing.
GtkWidget* find_child_widget(GtkWidget* root, const int* path, int count);
