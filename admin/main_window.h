#pragma once

// MainWindow: the tool's only top-level window. A notebook with the Login
// page, the Users list and the Files list; the tabs show once a login has
// succeeded. The login page connects the REST client to a server as "admin";
// the lists carry right-button menus for the actions (main_window_actions.h),
// which work on the window's AdminSession; a timer refreshes the visible list
// every 15 seconds.
//
// Registered widget names: "window1", "vbox1", "statusbar1", "notebook1",
// "treeview4" (Users), "login_server", "login_port", "login_pass",
// "treeview5" (Files).
//
// Everything runs on the GTK main thread.

#include <gtk/gtk.h>

#include <ctime>
#include <string>

#include "admin/admin_session.h"
#include "admin/list_columns.h"

// Notebook pages.
inline constexpr int kLoginPage = 0;
inline constexpr int kUsersPage = 1;
inline constexpr int kFilesPage = 2;

inline constexpr guint kRefreshPeriodMs = 15000;
// A list is refilled by the timer once its last fill is more than this old.
inline constexpr time_t kRefreshAgeSec = 14;

class MainWindow {
  public:
    MainWindow();
    virtual ~MainWindow();
    MainWindow(const MainWindow&) = delete;
    MainWindow& operator=(const MainWindow&) = delete;

    // Builds the widgets, connects the window and fills the login entries
    // from the settings, then shows the window.
    void Create();
    // The top-level widget with every widget under it, its handlers
    // connected; the window's session knows it from here on.
    GtkWidget* BuildWidgets();
    // The window's own signals and the login entries' texts.
    void SetupWindow();
    // The top-level widget: the parent of every box and dialog the window
    // and its actions show. Null before Create.
    GtkWidget* GetWidget() const { return window_; }

    // The login handler's steps after its entry checks.
    void Login(const char* host, int port, const char* password);

    // The REST client: null until a login attempt passed the entry checks.
    SyncClientAdmin* GetClient() const { return session_.GetClient(); }
    // What the action handlers work on (their user data).
    AdminSession* GetSession() { return &session_; }

    // One tick of the refresh timer at time `now`.
    void RefreshTick(time_t now);
    bool IsRefreshTimerRunning() const { return refresh_timer_ != 0; }

  private:
    GtkWidget* window_ = nullptr;
    AdminSession session_;     // user data of the action handlers
    guint refresh_timer_ = 0;  // made at the first successful login
};

// Signal handlers of the window (user data: the MainWindow; the refresh
// timer's too).
void on_login_clicked(GtkButton* button, gpointer window);
gboolean on_users_button_release(GtkWidget* view, GdkEventButton* event, gpointer window);
gboolean on_users_button_press(GtkWidget* view, GdkEventButton* event, gpointer window);
gboolean on_files_button_release(GtkWidget* view, GdkEventButton* event, gpointer window);
gboolean on_files_key_press(GtkWidget* view, GdkEventKey* event, gpointer window);
gboolean on_refresh_timer(gpointer window);

// Operations of the window that no control calls.
// Flips the always-on-top flag and applies it to `main_window` (when given).
void toggle_always_on_top(GtkWidget* main_window);
void forward_child_focus(GtkWidget* widget);
bool locale_to_utf8(const char* text, std::string& out);
void pump_gtk_events();
