#pragma once

// Dialog: the base of the tool's modal dialogs. It owns one GTK dialog, runs
// it in a nested main loop, and keeps the process-wide current dialog that
// nested dialogs and file choosers take as their parent. A dialog that runs
// becomes current; Destroy makes the dialog that was current before it
// current again (a stack, when dialogs are destroyed in reverse order).

#include <gtk/gtk.h>

class Dialog {
  public:
    Dialog() = default;
    virtual ~Dialog() = default;  // derived dialogs call Destroy
    Dialog(const Dialog&) = delete;
    Dialog& operator=(const Dialog&) = delete;

    // Builds the dialog's widget for `parent` and stores it.
    virtual void Create(GtkWidget* parent) = 0;

    // Becomes current and runs the dialog; the answer (a GTK response).
    int RunModal();
    // Becomes current and shows the dialog without waiting.
    void Show();
    // The previous dialog becomes current again; the widget is destroyed.
    virtual void Destroy();

    GtkWidget* GetWidget() const { return widget_; }

  protected:
    // Keeps `widget` as the dialog's widget; the pointer turns null by itself
    // when GTK finalises the widget.
    void SetWidget(GtkWidget* widget);

    GtkWidget* widget_ = nullptr;

  private:
    GtkWidget* previous_ = nullptr;  // current dialog when this one became current
};

// The dialog that ran last and is not destroyed yet; null when none.
GtkWidget* get_current_dialog();

// What every dialog and box of the tool is: modal, off the task bar and the
// pager, a dialog to the window manager, transient for `parent` (when given)
// and kept above others as the always-on-top flag says.
void set_up_modal_window(GtkWidget* window, GtkWidget* parent);
