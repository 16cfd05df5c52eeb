/*
 * Keeps a table of named widgets in the GObject data of a top widget: register_widget fills it,
 * and find_widget climbs from a given widget to the topmost one and looks the name up there.
 */
#include "admin/widget_names.h"

void register_widget(GtkWidget* top, const char* name, GtkWidget* widget) {
    // A reference to itself would keep the top widget from ever being freed.
    if (widget == top) {
        g_object_set_data(G_OBJECT(top), name, widget);
        return;
    }
    g_object_set_data_full(G_OBJECT(top), name, g_object_ref(widget), g_object_unref);
}

GtkWidget* find_widget(GtkWidget* widget, const char* name) {
    for (;;) {
        // A menu's parent is its own popup window, so the climb goes through the widget it is
        // attached to.
        GtkWidget* parent = GTK_IS_MENU(widget) ? gtk_menu_get_attach_widget(GTK_MENU(widget))
                                                : gtk_widget_get_parent(widget);
        if (parent == nullptr) {
            parent = static_cast<GtkWidget*>(g_object_get_data(G_OBJECT(widget), "GladeParentKey"));
        }
        if (parent == nullptr) {
            break;
        }
        widget = parent;
    }
    auto* found = static_cast<GtkWidget*>(g_object_get_data(G_OBJECT(widget), name));
    if (found == nullptr) {
        g_warning("Widget not found: %s", name);
    }
    return found;
}
