/*
 * Runs and shows modal dialogs while keeping a chain of the current ones. RunModal and Show save
 * the current dialog in previous_ and put their own widget in its place; Destroy puts the saved
 * one back. The chain therefore holds only when nested dialogs are destroyed innermost first.
 */
#include "admin/dialog.h"

#include <cassert>

#include "admin/settings.h"
#include "foundation/debug_log.h"

namespace {

GtkWidget* g_current_dialog = nullptr;

}  // namespace

GtkWidget* get_current_dialog() {
    return g_current_dialog;
}

void set_up_modal_window(GtkWidget* window, GtkWidget* parent) {
    gtk_window_set_modal(GTK_WINDOW(window), TRUE);
    gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window), TRUE);
    gtk_window_set_skip_pager_hint(GTK_WINDOW(window), TRUE);
    gtk_window_set_type_hint(GTK_WINDOW(window), GDK_WINDOW_TYPE_HINT_DIALOG);
    if (parent != nullptr) {
        gtk_window_set_transient_for(GTK_WINDOW(window), GTK_WINDOW(parent));
    }
    gtk_window_set_keep_above(GTK_WINDOW(window), g_always_on_top != 0);
}

int Dialog::RunModal() {
    assert(widget_ != nullptr && "a dialog runs after Create and before Destroy");
    previous_ = g_current_dialog;
    g_current_dialog = widget_;
    int answer = gtk_dialog_run(GTK_DIALOG(widget_));
    debug_log(4, "Modal dialog exited with code=%d\n", answer);
    return answer;
}

void Dialog::Show() {
    assert(widget_ != nullptr && "a dialog is shown after Create and before Destroy");
    previous_ = g_current_dialog;
    g_current_dialog = widget_;
    gtk_widget_show(widget_);
    gtk_window_present(GTK_WINDOW(widget_));
}

void Dialog::SetWidget(GtkWidget* widget) {
    widget_ = widget;
    // GTK can destroy the widget on its own; the weak pointer then nulls widget_, and Destroy
    // skips it.
    g_object_add_weak_pointer(G_OBJECT(widget_), reinterpret_cast<gpointer*>(&widget_));
}

void Dialog::Destroy() {
    // Done even when the widget is already gone, so the global does not keep pointing at it.
    g_current_dialog = previous_;
    if (widget_ != nullptr) {
        GtkWidget* widget = widget_;
        g_object_remove_weak_pointer(G_OBJECT(widget), reinterpret_cast<gpointer*>(&widget_));
        // Cleared before the destroy call, so handlers running during it see no widget.
        widget_ = nullptr;
        gtk_widget_destroy(widget);
    }
}
