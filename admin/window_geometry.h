#pragma once

// Screen, monitor and window rectangles, and fitting a window into the
// visible area. Positions and sizes are pixels; -1 means not known. The work
// area is the desktop's _NET_WORKAREA where a window manager publishes one,
// else the whole screen.

#include <gtk/gtk.h>

#include <string>

// Both -1 first. With `work_area` the desktop's work area, else the size of
// the default screen.
void get_screen_size(int& width, int& height, bool work_area);
// "<width>x<height>".
std::string get_screen_size_text(bool work_area);
int get_monitor_count();
// The default screen's size at (0, 0); then the geometry of the monitor
// `main_window` lies on, when it is given and realised.
void get_main_monitor_area(GtkWidget* main_window, int& left, int& top, int& width, int& height);
// The window that `window`'s chain of transient parents ends at: the main
// window for every dialog of the tool, and the main window for itself.
GtkWidget* get_main_window_of(GtkWidget* window);
// The window's position and size; nothing changes without a window.
void get_window_geometry(GtkWidget* window, int& left, int& top, int& width, int& height);

// Moves and shrinks a rectangle into an area: nothing for an area of no
// width; left and top are raised to the area's; a rectangle that reaches past
// the right (bottom) edge keeps its left (top) and is narrowed to the area's
// width (height) less its left (top), or fills the area from 0 when that is
// negative.
void clamp_window_to_area(int& left, int& top, int& width, int& height, int area_left, int area_top,
                          int area_width, int area_height);
// Clamps to the work area, or with `main_monitor` to the monitor that
// `main_window` lies on (get_main_monitor_area).
void fit_window_to_screen(int& left, int& top, int& width, int& height, bool main_monitor,
                          GtkWidget* main_window);
// Fits the rectangle (with `main_monitor`, to the monitor of the window's
// main window, get_main_window_of), moves the window when left and top are
// known, and sizes it when a width or height is known (the other taken from
// the window).
void set_window_geometry(GtkWidget* window, int& left, int& top, int& width, int& height,
                         bool main_monitor);

// The settings keys LastPos_Left, LastPos_Top, LastPos_Width and
// LastPos_Height of `section`.
void restore_window_geometry(GtkWidget* window, const char* section);
void store_window_geometry(GtkWidget* window, const char* section);
