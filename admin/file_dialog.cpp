/*
 * Wraps one GTK file chooser, created in the constructor and kept until Destroy. Callers add
 * filters and presets, call Run, then read the result: GetFilename returns a copy that outlives
 * the chooser, while GetFilenames, GetFolder and GetFilterName ask the live chooser and must come
 * before Destroy. In save mode a filter change goes through on_filter_changed to
 * ApplyFilterExtension, which rewrites the proposed name.
 */
#include "admin/file_dialog.h"

#include <cassert>
#include <iterator>

#include "admin/dialog.h"
#include "admin/gui_text.h"
#include "admin/settings.h"
#include "admin/window_geometry.h"
#include "foundation/debug_log.h"
#include "foundation/ini_file.h"

namespace {

// Child indices from the save chooser to the expander of its folder browser
// (GTK 2's layout; a missing step finds nothing).
constexpr int kExpanderPath[] = {0, 0, 0, 0, 1, 0};

// Keeps the name's extension in step with the filter the user picks, before
// the chooser confirms an overwrite of that name.
void on_filter_changed(GObject*, GParamSpec*, gpointer dialog) {
    static_cast<FileDialog*>(dialog)->ApplyFilterExtension();
}

bool ends_with(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() &&
           text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// A GLib file name as UTF-8 text (the file name stays as it is when the
// conversion fails).
std::string filename_to_utf8(const gchar* name) {
    if (name == nullptr) {
        return "";
    }
    // Null when the name is not valid in GLib's file name encoding; the raw bytes are used then.
    gchar* utf8 = g_filename_to_utf8(name, -1, nullptr, nullptr, nullptr);
    std::string text = utf8 != nullptr ? utf8 : name;
    g_free(utf8);
    return text;
}

}  // namespace

// For "Notes (*.qbd, *.txt)" open is 6 and close is 19, so `inside` is the 12 characters "*.qbd,
// *.txt". Cutting at the comma leaves "*.qbd", and dropping the star gives ".qbd". "All files (*)"
// leaves a single character and so gives "", which means no extension is applied.
std::string filter_name_extension(const std::string& filter_name) {
    size_t open = filter_name.rfind('(');
    size_t close = filter_name.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) {
        return "";
    }
    std::string inside = filter_name.substr(open + 1, close - open - 1);
    inside = inside.substr(0, inside.find(','));
    return inside.size() > 1 ? inside.substr(1) : "";
}

// Goes down one container level per entry of `path`; a count of 0 returns `root` itself.
GtkWidget* find_child_widget(GtkWidget* root, const int* path, int count) {
    GtkWidget* widget = root;
    for (int i = 0; i < count && widget != nullptr; ++i) {
        if (!GTK_IS_CONTAINER(widget)) {
            return nullptr;
        }
        GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
        // An index past the last child gives null, which ends the loop and is returned.
        widget = static_cast<GtkWidget*>(g_list_nth_data(children, path[i]));
        // Only the list belongs to the caller; the child widgets stay with their container.
        g_list_free(children);
    }
    return widget;
}

FileDialog::FileDialog(bool open, bool folder, bool expand, const char* title, GtkWidget* parent,
                       bool multiple)
    : parent_(parent),
      open_(open),
      folder_mode_(folder),
      expand_(expand),
      multiple_(multiple),
      title_(title != nullptr ? title : "") {
    // Read before CreateChooser, which applies it to the new chooser.
    show_hidden_ = read_setting("Display", "FileDialogShowHidden", false);
    CreateChooser();
    int left = -1;
    int top = -1;
    int width = -1;
    int height = -1;
    get_window_geometry(chooser_, left, top, width, height);
    debug_log(4, "FileDialog resize request to: %d,%d,%d,%d\n", left, top, width, height);
    set_window_geometry(chooser_, left, top, width, height, true);
    debug_log(4, "FileDialog resized to: %d,%d,%d,%d\n", left, top, width, height);
}

FileDialog::~FileDialog() {
    Destroy();
}

void FileDialog::CreateChooser() {
    const char* title = !title_.empty() ? title_.c_str()
                        : open_         ? tr("Open File")
                                        : tr("Save File");
    // An explicit parent wins over the current dialog; with neither, the chooser has no owner.
    GtkWidget* owner = parent_ != nullptr ? parent_ : get_current_dialog();
    GtkFileChooserAction action;
    if (open_) {
        action =
            folder_mode_ ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
    } else {
        action =
            folder_mode_ ? GTK_FILE_CHOOSER_ACTION_CREATE_FOLDER : GTK_FILE_CHOOSER_ACTION_SAVE;
    }
    // Button texts and responses come in pairs, closed by nullptr. Run accepts only
    // GTK_RESPONSE_OK, so the second button must keep that response.
    chooser_ = gtk_file_chooser_dialog_new(
        title, owner != nullptr ? GTK_WINDOW(owner) : nullptr, action, GTK_STOCK_CANCEL,
        GTK_RESPONSE_CANCEL, open_ ? GTK_STOCK_OPEN : GTK_STOCK_SAVE, GTK_RESPONSE_OK, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(chooser_);
    if (open_) {
        gtk_file_chooser_set_select_multiple(chooser, multiple_);
    } else {
        gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
        if (expand_) {
            GtkWidget* expander = find_child_widget(chooser_, kExpanderPath,
                                                    static_cast<int>(std::size(kExpanderPath)));
            // The path depends on GTK's internal widget layout, so the widget found is checked
            // before it is used as an expander.
            if (expander != nullptr && GTK_IS_EXPANDER(expander)) {
                gtk_expander_set_expanded(GTK_EXPANDER(expander), TRUE);
            }
        }
        // The handler keeps a raw `this`. That holds because the class cannot be copied and its
        // destructor destroys the chooser, which drops the connection.
        g_signal_connect(chooser_, "notify::filter", G_CALLBACK(on_filter_changed), this);
    }
    set_up_modal_window(chooser_, owner);
    gtk_file_chooser_set_show_hidden(chooser, show_hidden_);
    gtk_file_chooser_set_local_only(chooser, FALSE);
    // GTK 2's chooser shows no folder until it is given one, and its Save
    // button then does nothing: start in the working folder.
    gchar* folder = g_get_current_dir();
    // SetFolder copies the text into start_folder_, so it can be freed right after.
    SetFolder(folder);
    g_free(folder);
}

// Filters have to be added before this call, because only those already in the chooser are tried.
void FileDialog::SetFilename(const char* name) {
    if (chooser_ == nullptr || name == nullptr) {
        return;
    }
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(chooser_);
    // GTK takes a typed name only in the save modes; an open dialog just gets the matching filter.
    if (!open_) {
        gtk_file_chooser_set_current_name(chooser, name);
    }
    GtkFileFilterInfo info{};
    // Tells GTK which fields of `info` are filled in; a filter rule that needs another one, such
    // as a MIME type, does not match.
    info.contains =
        static_cast<GtkFileFilterFlags>(GTK_FILE_FILTER_FILENAME | GTK_FILE_FILTER_DISPLAY_NAME);
    info.filename = name;
    info.display_name = name;
    GSList* filters = gtk_file_chooser_list_filters(chooser);
    for (GSList* item = filters; item != nullptr; item = item->next) {
        auto* filter = static_cast<GtkFileFilter*>(item->data);
        if (gtk_file_filter_filter(filter, &info)) {
            gtk_file_chooser_set_filter(chooser, filter);
            // The first match wins; when none accepts the name, the current filter stays.
            break;
        }
    }
    // Frees the list alone, as the filters belong to the chooser.
    g_slist_free(filters);
}

bool FileDialog::Run() {
    assert(chooser_ != nullptr && "a file dialog runs before it is destroyed");
    debug_log(4, "File dialog started\n");
    // Cancel, Escape and closing the window all give another response and count as nothing chosen.
    bool chosen = gtk_dialog_run(GTK_DIALOG(chooser_)) == GTK_RESPONSE_OK;
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(chooser_);
    // Remembered after a cancel too, for the next FileDialog to read in its constructor.
    admin_settings().SetValue("Display", "FileDialogShowHidden",
                              gtk_file_chooser_get_show_hidden(chooser) != 0);
    // Drops the result of an earlier Run, so that GetFilename returns null after a cancel.
    file_.reset();
    if (chosen) {
        // Null when the selection has no local path, which can happen because remote places are
        // allowed.
        GText name(gtk_file_chooser_get_filename(chooser));
        if (name != nullptr) {
            // file_ releases its text with g_free, so the copy must come from GLib's allocator.
            file_.reset(g_strdup(filename_to_utf8(name.get()).c_str()));
        }
        // A folder dialog counts OK as a choice even without a local path; a file dialog then
        // reports nothing chosen.
        chosen = file_ != nullptr || folder_mode_;
    }
    debug_log(4, "File dialog closed\n");
    return chosen;
}

const char* FileDialog::GetFilename() {
    if (file_ != nullptr) {
        debug_log(4, "File dialog - single selection: %s\n", file_.get());
    }
    return file_.get();
}

void FileDialog::Destroy() {
    debug_log(4, "Destroy file dialog\n");
    // Makes a second call harmless: the destructor calls this again after an explicit Destroy.
    if (chooser_ != nullptr) {
        gtk_widget_destroy(chooser_);
        chooser_ = nullptr;
    }
    debug_log(4, "Destroy file dialog done\n");
}

void FileDialog::AddFilter(const char* name, const char* patterns) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, name);
    gchar** parts = g_strsplit(patterns, "|", -1);
    // "*.qbd|*.txt" becomes two patterns, and a file matching either one is shown.
    for (gchar** part = parts; *part != nullptr; ++part) {
        gtk_file_filter_add_pattern(filter, *part);
    }
    g_strfreev(parts);
    // The chooser takes over the new filter's floating reference, so it is not released here.
    gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(chooser_), filter);
}

void FileDialog::SetFilterIndex(int index) {
    filter_index_ = index;
    GSList* filters = gtk_file_chooser_list_filters(GTK_FILE_CHOOSER(chooser_));
    // Filters count from 0 in the order they were added. An index outside the list gives null, and
    // the current filter stays.
    auto* filter = static_cast<GtkFileFilter*>(g_slist_nth_data(filters, index));
    g_slist_free(filters);
    if (filter != nullptr) {
        gtk_file_chooser_set_filter(GTK_FILE_CHOOSER(chooser_), filter);
    }
    // Called directly because setting the filter that is already current raises no change signal.
    ApplyFilterExtension();
}

void FileDialog::SetFolder(const char* folder) {
    start_folder_ = folder != nullptr ? folder : "";
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser_), start_folder_.c_str());
}

void FileDialog::SetTitle(const char* title) {
    title_ = title != nullptr ? title : "";
    gtk_window_set_title(GTK_WINDOW(chooser_), title_.c_str());
}

void FileDialog::SetShowHidden(bool show) {
    show_hidden_ = show;
    gtk_file_chooser_set_show_hidden(GTK_FILE_CHOOSER(chooser_), show);
}

void FileDialog::AllowRemote(bool allow) {
    gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(chooser_), !allow);
}

void FileDialog::AddShortcutFolder(const char* uri) {
    gtk_file_chooser_add_shortcut_folder_uri(GTK_FILE_CHOOSER(chooser_), uri, nullptr);
}

std::string FileDialog::GetFolder() {
    // GLib allocated the text, and folder_ frees it at the next call or with the dialog. A null
    // folder comes back as "".
    folder_.reset(gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(chooser_)));
    return filename_to_utf8(folder_.get());
}

std::string FileDialog::GetFilterName() {
    GtkFileFilter* filter = gtk_file_chooser_get_filter(GTK_FILE_CHOOSER(chooser_));
    const gchar* name = filter != nullptr ? gtk_file_filter_get_name(filter) : nullptr;
    return name != nullptr ? name : "";
}

// Appends to `out` without clearing it. Both the names and the list are the caller's to free,
// hence the two g_free steps.
void FileDialog::GetFilenames(std::vector<std::string>& out) {
    GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(chooser_));
    for (GSList* item = names; item != nullptr; item = item->next) {
        out.push_back(filename_to_utf8(static_cast<gchar*>(item->data)));
        g_free(item->data);
    }
    g_slist_free(names);
}

// With the filter extension ".qbd", "draft.txt" has its dot at 5, is cut to "draft" and becomes
// "draft.qbd". Only the last extension is replaced: "a.tar.gz" becomes "a.tar.qbd". Does nothing
// in open mode or after Destroy.
void FileDialog::ApplyFilterExtension() {
    if (open_ || chooser_ == nullptr) {
        return;
    }
    const std::string extension = filter_name_extension(GetFilterName());
    gchar* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser_));
    if (extension.empty() || path == nullptr) {
        // `path` may be null here, which g_free accepts.
        g_free(path);
        return;
    }
    // The chooser's current name is a bare file name, so the folder part is removed first.
    gchar* base = g_path_get_basename(path);
    std::string name = filename_to_utf8(base);
    g_free(base);
    g_free(path);
    // The comparison is case-sensitive: "A.QBD" does not match ".qbd" and becomes "A.qbd".
    if (ends_with(name, extension)) {
        return;
    }
    size_t dot = name.rfind('.');
    // A dot at position 0 marks a hidden file, not an extension: ".notes" becomes ".notes.qbd".
    if (dot != std::string::npos && dot > 0) {
        name.resize(dot);
    }
    name += extension;
    gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(chooser_), name.c_str());
}
