#include "admin/dialog.h"

#include "foundation/debug_log.h"

namespace {

GtkWidget* g_current_dialog = nullptr;

}  // namespace

GtkWidget* get_current_dialog() {
    return g_current_dialog;
}

int Dialog::RunModal() {
    previous_ = g_current_dialog;
    g_current_dialog = widget_;
    int answer = gtk_dialog_run(GTK_DIALOG(widget_));
    debug_log(4, "Modal dialog exited with code=%d\n", answer);
    return answer;
}

void Dialog::Show() {
    previous_ = g_current_dialog;
    g_current_dialog = widget_;
    gtk_widget_show(widget_);
    gtk_window_present(GTK_WINDOW(widget_));
}

void Dialog::SetWidget(GtkWidget* widget) {
    widget_ = widget;
    g_object_add_weak_pointer(G_OBJECT(widget_), reinterpret_cast<gpointer*>(&widget_));
}

void Dialog::Destroy() {
    g_current_dialog = previous_;
    if (widget_ != nullptr) {
        GtkWidget* widget = widget_;
        g_object_remove_weak_pointer(G_OBJECT(widget), reinterpret_cast<gpointer*>(&widget_));
        widget_ = nullptr;
        gtk_widget_destroy(widget);
    }
}
