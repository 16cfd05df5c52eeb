/*
 * Carries a window's rectangle between the settings and the screen, cut down to the area it has to
 * fit in. Restoring reads four numbers, picks an area, clamps each axis against it and only then
 * moves and resizes the window; storing asks GTK for the rectangle and writes the same four keys.
 * The rectangle travels as int references that are fitted in place, so a caller of the setter gets
 * the adjusted values back. A missing window, screen or setting is not reported as an error: the
 * values stay as they were or stay -1.
 */
#include "admin/window_geometry.h"

#include <algorithm>

#include "admin/settings.h"
#include "foundation/debug_log.h"
#include "foundation/ini_file.h"

namespace {

// _NET_WORKAREA holds left, top, width and height per desktop.
constexpr int kWorkAreaItems = 4;

// The work area the window manager publishes on the root window (its first
// desktop's); false when there is none.
bool read_work_area(int& left, int& top, int& width, int& height) {
    GdkWindow* root = gdk_get_default_root_window();
    if (root == nullptr) {
        return false;
    }
    GdkAtom type = GDK_NONE;
    gint format = 0;
    gint length = 0;
    guchar* data = nullptr;
    if (!gdk_property_get(root, gdk_atom_intern("_NET_WORKAREA", FALSE),
                          gdk_atom_intern("CARDINAL", FALSE), 0, kWorkAreaItems, FALSE, &type,
                          &format, &length, &data)) {
        return false;
    }
    // 32-bit items arrive as C longs.
    bool ok = format == 32 && length >= static_cast<gint>(kWorkAreaItems * sizeof(long));
    // The outputs are written only on success, so after a false return the caller still has its
    // own values.
    if (ok) {
        const long* values = reinterpret_cast<const long*>(data);
        left = static_cast<int>(values[0]);
        top = static_cast<int>(values[1]);
        width = static_cast<int>(values[2]);
        height = static_cast<int>(values[3]);
    }
    // The buffer belongs to this function once the call succeeds, so it is freed whether or not
    // the format check passed.
    g_free(data);
    return ok;
}

}  // namespace

void get_screen_size(int& width, int& height, bool work_area) {
    // Set before any lookup, so that without a default screen the caller gets -1 for both and
    // clamp_window_to_area then does nothing.
    width = -1;
    height = -1;
    int left = 0;
    int top = 0;
    if (work_area && read_work_area(left, top, width, height)) {
        return;
    }
    GdkScreen* screen = gdk_screen_get_default();
    if (screen != nullptr) {
        width = gdk_screen_get_width(screen);
        height = gdk_screen_get_height(screen);
    }
}

std::string get_screen_size_text(bool work_area) {
    int width = -1;
    int height = -1;
    get_screen_size(width, height, work_area);
    return std::to_string(width) + "x" + std::to_string(height);
}

int get_monitor_count() {
    GdkScreen* screen = gdk_screen_get_default();
    return screen != nullptr ? gdk_screen_get_n_monitors(screen) : 0;
}

void get_main_monitor_area(GtkWidget* main_window, int& left, int& top, int& width, int& height) {
    left = 0;
    top = 0;
    // Gives the early returns below a complete answer: the whole screen at (0, 0), never the work
    // area.
    get_screen_size(width, height, false);
    GdkScreen* screen = gdk_screen_get_default();
    if (screen == nullptr || main_window == nullptr) {
        return;
    }
    // GTK has no GdkWindow for a widget until it is realised, so a main window that was not shown
    // yet ends here.
    GdkWindow* window = gtk_widget_get_window(main_window);
    if (window == nullptr) {
        return;
    }
    GdkRectangle area;
    // Monitor rectangles are in screen coordinates: a second monitor to the right of one 1920 wide
    // has left 1920, not 0.
    gdk_screen_get_monitor_geometry(screen, gdk_screen_get_monitor_at_window(screen, window),
                                    &area);
    left = area.x;
    top = area.y;
    width = area.width;
    height = area.height;
}

GtkWidget* get_main_window_of(GtkWidget* window) {
    if (window == nullptr || !GTK_IS_WINDOW(window)) {
        return window;
    }
    GtkWindow* top = GTK_WINDOW(window);
    // Ends at the first window without a transient parent; a window that has none is returned
    // itself.
    while (GtkWindow* parent = gtk_window_get_transient_for(top)) {
        top = parent;
    }
    return GTK_WIDGET(top);
}

void get_window_geometry(GtkWidget* window, int& left, int& top, int& width, int& height) {
    if (window == nullptr || !GTK_IS_WINDOW(window)) {
        return;
    }
    gtk_window_get_position(GTK_WINDOW(window), &left, &top);
    gtk_window_get_size(GTK_WINDOW(window), &width, &height);
}

namespace {

// One axis of clamp_window_to_area.
void clamp_span(int& start, int& size, int area_start, int area_size, const char* complaint) {
    // Raising the start leaves the size alone, so the far edge moves too and has to be tested
    // after this. A start of -1 becomes the area's edge.
    start = std::max(start, area_start);
    if (start + size > area_start + area_size) {
        debug_log(5, "%s", complaint);
        // In an area from 0 to 1920, start 1800 with size 400 keeps its start and gets size 120.
        // Start 2000 would get size -80, so the window takes the whole area instead: start 0, size
        // 1920.
        size = area_start + area_size - start;
        if (size < 0) {
            start = area_start;
            size = area_size;
        }
    }
}

}  // namespace

void clamp_window_to_area(int& left, int& top, int& width, int& height, int area_left, int area_top,
                          int area_width, int area_height) {
    // Covers the -1 of an unknown screen. Only the width is tested, as get_screen_size and the
    // monitor lookup set width and height together.
    if (area_width <= 0) {
        return;
    }
    clamp_span(left, width, area_left, area_width, "Window width doesn't fit into the screen\n");
    clamp_span(top, height, area_top, area_height, "Window height doesn't fit into the screen\n");
}

void fit_window_to_screen(int& left, int& top, int& width, int& height, bool main_monitor,
                          GtkWidget* main_window) {
    int area_left = 0;
    int area_top = 0;
    int area_width = -1;
    int area_height = -1;
    get_screen_size(area_width, area_height, true);
    debug_log(4, "Default screen size (L%d,T%d,W%d,H%d)\n", 0, 0, area_width, area_height);
    if (main_monitor) {
        // Replaces all four values, so the work area asked for above counts only without
        // `main_monitor`.
        get_main_monitor_area(main_window, area_left, area_top, area_width, area_height);
        debug_log(4, "Force window to main monitor screen (L%d,T%d,W%d,H%d)\n", area_left, area_top,
                  area_width, area_height);
    }
    debug_log(4, "Adapt window (L%d,T%d,W%d,H%d) to screen (L%d,T%d,W%d,H%d)\n", left, top, width,
              height, area_left, area_top, area_width, area_height);
    clamp_window_to_area(left, top, width, height, area_left, area_top, area_width, area_height);
    debug_log(4, "Window adapted coordinates (L%d,T%d,W%d,H%d)\n", left, top, width, height);
}

void set_window_geometry(GtkWidget* window, int& left, int& top, int& width, int& height,
                         bool main_monitor) {
    if (window == nullptr || !GTK_IS_WINDOW(window)) {
        return;
    }
    fit_window_to_screen(left, top, width, height, main_monitor, get_main_window_of(window));
    // Tests the fitted values: with a known area the clamp has already raised a -1 to the area's
    // edge.
    if (left >= 0 && top >= 0) {
        gtk_window_move(GTK_WINDOW(window), left, top);
    }
    if (width < 0 && height < 0) {
        return;
    }
    gtk_window_set_default_size(GTK_WINDOW(window), width, height);
    GtkAllocation allocation;
    gtk_widget_get_allocation(window, &allocation);
    // Resizing needs both sizes, so the unknown one is taken from the window's current allocation:
    // width 800 and height -1 on a window 600 high gives 800x600. Both being unknown was ruled out
    // above, hence the else.
    if (height < 0) {
        height = allocation.height;
    } else if (width < 0) {
        width = allocation.width;
    }
    gtk_window_resize(GTK_WINDOW(window), width, height);
}

void restore_window_geometry(GtkWidget* window, const char* section) {
    if (window == nullptr) {
        return;
    }
    int left = read_setting(section, "LastPos_Left", -1);
    int top = read_setting(section, "LastPos_Top", -1);
    int width = read_setting(section, "LastPos_Width", -1);
    int height = read_setting(section, "LastPos_Height", -1);
    debug_log(4, "Restore old size for window '%s' (L%d,T%d,W%d,H%d)\n", section, left, top, width,
              height);
    // The fitted values go to local variables only; the stored settings keep the old rectangle
    // until the next store.
    set_window_geometry(window, left, top, width, height, true);
}

void store_window_geometry(GtkWidget* window, const char* section) {
    if (window == nullptr) {
        return;
    }
    // A widget that is not a GtkWindow leaves these untouched, so -1 is stored, the same value
    // restoring uses for a missing key.
    int left = -1;
    int top = -1;
    int width = -1;
    int height = -1;
    get_window_geometry(window, left, top, width, height);
    debug_log(4, "Store current size for window '%s' (L%d,T%d,W%d,H%d)\n", section, left, top,
              width, height);
    IniFile& settings = admin_settings();
    settings.SetValue(section, "LastPos_Left", left);
    settings.SetValue(section, "LastPos_Top", top);
    settings.SetValue(section, "LastPos_Width", width);
    settings.SetValue(section, "LastPos_Height", height);
}
