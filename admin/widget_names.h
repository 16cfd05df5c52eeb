#pragma once

// Widgets found again by name: a window registers its widgets as object data
// on its top-level widget, and handlers look them up from any widget inside.

#include <gtk/gtk.h>

// Registers `widget` on `top` under `name`. A widget other than `top` is
// held by a reference that the top-level releases when it is finalised.
void register_widget(GtkWidget* top, const char* name, GtkWidget* widget);

// The widget registered under `name` on the top-level of `widget`: climbs
// parents (a menu climbs to the widget it is attached to, a parentless
// widget to its "GladeParentKey" object). Null, with the GLib warning
// "Widget not found: <name>", when nothing is registered under the name.
GtkWidget* find_widget(GtkWidget* widget, const char* name);
