/*
 * Builds the administration window, a notebook with a login page and two lists, and turns its GTK
 * signals into calls on one shared session. Create builds the widgets first and fills the login
 * entries from the stored settings afterwards, because that step finds them by their registered
 * names. A click on Login checks and stores the entries and calls MainWindow::Login, which on
 * success reveals the tabs, fills both lists and starts the refresh timer. The popup menus and the
 * Delete key pass the session to the action handlers. Signal handlers and the timer hold plain
 * pointers to the MainWindow or its session, so that object must stay alive while they can fire.
 */
#include "admin/main_window.h"

#include <gdk/gdkkeysyms.h>

#include <cassert>
#include <ctime>
#include <iterator>
#include <string>

#include "admin/gui_text.h"
#include "admin/login_digest.h"
#include "admin/main_window_actions.h"
#include "admin/message_box.h"
#include "admin/settings.h"
#include "admin/sync_client_admin.h"
#include "admin/widget_names.h"
#include "foundation/ini_file.h"

namespace {

constexpr char kWindowTitle[] = "Quillbox Pro Sync Admin";  // not translated
constexpr int kWindowWidth = 500;
constexpr int kWindowHeight = 350;
constexpr int kListHeight = 150;

// Padding of the login page's cells: every cell has the horizontal one; the
// Start button stands apart from the entries by its taller vertical one.
constexpr guint kCellPadding = 20;
constexpr guint kRowPadding = 2;
constexpr guint kStartButtonPadding = 20;

// The login page's table rows.
constexpr guint kStartRow = 0;
constexpr guint kServerRow = 1;
constexpr guint kPortRow = 2;
constexpr guint kPasswordRow = 3;
constexpr guint kLoginRow = 4;

constexpr guint kRightButton = 3;
constexpr gint64 kMaxPort = 65535;
// pump_gtk_events runs no more main-loop iterations than this.
constexpr int kMaxPumpedIterations = 21;

// The title is the untranslated English key; make_list translates it when the column is built, so
// the tables can be static.
struct ColumnSpec {
    const char* title;
    int width;
};

// A list view over a new store of `types`, with one fixed-width text column
// for each entry of `columns`; the view owns the store.
GtkWidget* make_list(const GType* types, int type_count, const ColumnSpec* columns,
                     int column_count) {
    GtkListStore* store = gtk_list_store_newv(type_count, const_cast<GType*>(types));
    GtkWidget* view = gtk_tree_view_new_with_model(GTK_TREE_MODEL(store));
    // The view took its own reference, so dropping this one leaves the view as owner and the store
    // goes away with it.
    g_object_unref(store);
    gtk_tree_selection_set_mode(gtk_tree_view_get_selection(GTK_TREE_VIEW(view)),
                                GTK_SELECTION_MULTIPLE);
    gtk_tree_view_set_headers_visible(GTK_TREE_VIEW(view), TRUE);
    gtk_tree_view_set_headers_clickable(GTK_TREE_VIEW(view), TRUE);
    gtk_tree_view_set_enable_search(GTK_TREE_VIEW(view), FALSE);
    gtk_widget_set_size_request(view, -1, kListHeight);
    for (int i = 0; i < column_count; ++i) {
        GtkTreeViewColumn* column = gtk_tree_view_column_new();
        gtk_tree_view_column_set_title(column, tr(columns[i].title));
        gtk_tree_view_column_set_clickable(column, TRUE);
        gtk_tree_view_column_set_sizing(column, GTK_TREE_VIEW_COLUMN_FIXED);
        gtk_tree_view_column_set_resizable(column, TRUE);
        gtk_tree_view_column_set_fixed_width(column, columns[i].width);
        GtkCellRenderer* renderer = gtk_cell_renderer_text_new();
        gtk_tree_view_column_pack_start(column, renderer, TRUE);
        // View column i shows store column i, so the entries of `columns` must stand in the order
        // of the store's column enum. Integer store columns work too: GObject converts the value
        // to text for the renderer.
        gtk_tree_view_column_add_attribute(column, renderer, "text", i);
        gtk_tree_view_append_column(GTK_TREE_VIEW(view), column);
    }
    return view;
}

// A scrolled page of the notebook holding `list`.
GtkWidget* list_page(GtkWidget* list) {
    GtkWidget* scrolled = gtk_scrolled_window_new(nullptr, nullptr);
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scrolled), GTK_POLICY_AUTOMATIC,
                                   GTK_POLICY_AUTOMATIC);
    gtk_container_add(GTK_CONTAINER(scrolled), list);
    gtk_widget_show(list);
    gtk_widget_show(scrolled);
    return scrolled;
}

// Attaches `widget` to the cell of `table` at columns `left` to `right` of
// row `row`, filling horizontally.
void attach(GtkWidget* table, GtkWidget* widget, guint left, guint right, guint row,
            guint vertical_padding) {
    // The cell fills its width but gets no expand flag, so spare window space does not stretch the
    // rows apart.
    gtk_table_attach(GTK_TABLE(table), widget, left, right, row, row + 1, GTK_FILL,
                     static_cast<GtkAttachOptions>(0), kCellPadding, vertical_padding);
    gtk_widget_show(widget);
}

// A label of the login page in column 0 and its entry in column 1.
GtkWidget* login_row(GtkWidget* table, const char* text, guint row) {
    GtkWidget* label = gtk_label_new(tr(text));
    gtk_misc_set_alignment(GTK_MISC(label), 0, 0.5);
    attach(table, label, 0, 1, row, kRowPadding);
    GtkWidget* entry = gtk_entry_new();
    // Enter in the entry activates the window's default widget, which BuildWidgets makes the Login
    // button.
    gtk_entry_set_activates_default(GTK_ENTRY(entry), TRUE);
    attach(table, entry, 1, 2, row, kRowPadding);
    return entry;
}

// The Login page; `login` receives its Login button.
GtkWidget* build_login_page(GtkWidget* window, MainWindow* owner, AdminSession* session,
                            GtkWidget*& login) {
    // The initial size is only a start: gtk_table_attach enlarges the table when a row beyond it
    // is used, as the rows up to kLoginRow are.
    GtkWidget* table = gtk_table_new(2, 2, FALSE);
    GtkWidget* start = gtk_button_new_with_mnemonic(tr("_Start Local Server"));
    attach(table, start, 0, 2, kStartRow, kStartButtonPadding);
    // This handler receives the session, while the Login button's handler below receives the
    // MainWindow; each callback casts its data pointer blindly, so the two must not be swapped.
    g_signal_connect(start, "clicked", G_CALLBACK(on_start_local_server), session);
    register_widget(window, "login_server", login_row(table, "Sync Server:", kServerRow));
    register_widget(window, "login_port", login_row(table, "Port:", kPortRow));
    GtkWidget* password = login_row(table, "Admin Password:", kPasswordRow);
    gtk_entry_set_visibility(GTK_ENTRY(password), FALSE);
    register_widget(window, "login_pass", password);
    login = gtk_button_new_with_mnemonic(tr("_Login"));
    // Without this flag the later gtk_widget_grab_default could not make the button the default.
    // The grab itself waits until the button sits inside the window.
    gtk_widget_set_can_default(login, TRUE);
    attach(table, login, 1, 2, kLoginRow, kRowPadding);
    g_signal_connect(login, "clicked", G_CALLBACK(on_login_clicked), owner);
    gtk_widget_show(table);
    return table;
}

// The Users list with its handlers, registered as "treeview4".
GtkWidget* build_users_list(GtkWidget* window, MainWindow* owner) {
    // One type for each UsersColumn value, in enum order; the actions address the cells by those
    // values.
    static const GType kTypes[kUsersColumns] = {G_TYPE_INT, G_TYPE_STRING};
    static const ColumnSpec kColumns[] = {{"ID", 40}, {"User Name", 200}};
    GtkWidget* users =
        make_list(kTypes, kUsersColumns, kColumns, static_cast<int>(std::size(kColumns)));
    register_widget(window, "treeview4", users);
    g_signal_connect(users, "button-release-event", G_CALLBACK(on_users_button_release), owner);
    g_signal_connect(users, "button-press-event", G_CALLBACK(on_users_button_press), owner);
    return users;
}

// The Files list with its handlers, registered as "treeview5".
GtkWidget* build_files_list(GtkWidget* window, MainWindow* owner) {
    // One type for each FilesColumn value, in enum order. The size is a plain integer column, so
    // what is stored there must be an int.
    static const GType kTypes[kFilesColumns] = {G_TYPE_INT, G_TYPE_STRING, G_TYPE_INT,
                                                G_TYPE_STRING, G_TYPE_STRING};
    static const ColumnSpec kColumns[] = {
        {"ID", 40}, {"File", 140}, {"Size", 50}, {"Modified", 110}, {"UID", 110}};
    GtkWidget* files =
        make_list(kTypes, kFilesColumns, kColumns, static_cast<int>(std::size(kColumns)));
    register_widget(window, "treeview5", files);
    g_signal_connect(files, "button-release-event", G_CALLBACK(on_files_button_release), owner);
    g_signal_connect(files, "key_press_event", G_CALLBACK(on_files_key_press), owner);
    return files;
}

// A popup menu of `count` entries at the pointer; it is destroyed once
// closed.
struct MenuEntry {
    const char* text;
    void (*handler)(GtkMenuItem*, gpointer);
};

void pop_up_menu(const MenuEntry* entries, int count, AdminSession* session) {
    GtkWidget* menu = gtk_menu_new();
    for (int i = 0; i < count; ++i) {
        GtkWidget* item = gtk_menu_item_new_with_mnemonic(tr(entries[i].text));
        g_signal_connect(item, "activate", G_CALLBACK(entries[i].handler), session);
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
        gtk_widget_show(item);
    }
    // GTK emits "selection-done" after the chosen item's "activate", and also when the menu is
    // dismissed without a choice, so the handler has run before the menu is destroyed and no menu
    // is left over.
    g_signal_connect(menu, "selection-done", G_CALLBACK(gtk_widget_destroy), nullptr);
    // Button 0 is what GTK expects when the menu is opened by a button release rather than a
    // press.
    gtk_menu_popup(GTK_MENU(menu), nullptr, nullptr, nullptr, nullptr, 0,
                   gtk_get_current_event_time());
}

// Returning FALSE lets the event go on to GTK's own handling.
gboolean no_action(GtkWidget*, GdkEvent*, gpointer) {
    return FALSE;
}

}  // namespace

MainWindow::MainWindow() = default;

MainWindow::~MainWindow() {
    // The timer carries `this`; left running, it would call into a destroyed object.
    if (refresh_timer_ != 0) {
        g_source_remove(refresh_timer_);
    }
}

void MainWindow::Create() {
    // SetupWindow works on window_, so the assignment has to come first; showing the window last
    // means it appears with its entries already filled.
    window_ = BuildWidgets();
    SetupWindow();
    gtk_widget_show(window_);
}

GtkWidget* MainWindow::BuildWidgets() {
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), kWindowTitle);
    gtk_window_set_default_size(GTK_WINDOW(window), kWindowWidth, kWindowHeight);
    GtkAccelGroup* accelerators = gtk_accel_group_new();
    gtk_window_add_accel_group(GTK_WINDOW(window), accelerators);
    // The window holds its own reference to the group.
    g_object_unref(accelerators);
    register_widget(window, "window1", window);

    GtkWidget* box = gtk_vbox_new(FALSE, 0);
    gtk_container_add(GTK_CONTAINER(window), box);
    register_widget(window, "vbox1", box);
    gtk_widget_show(box);

    GtkWidget* notebook = gtk_notebook_new();
    // The tabs stay hidden until Login succeeds, so the user cannot switch to the lists before
    // that.
    gtk_notebook_set_show_tabs(GTK_NOTEBOOK(notebook), FALSE);
    gtk_box_pack_start(GTK_BOX(box), notebook, TRUE, TRUE, 0);
    register_widget(window, "notebook1", notebook);
    gtk_widget_show(notebook);

    GtkWidget* login = nullptr;
    // Pages are numbered by the order of these calls: Login 0, Users 1, Files 2. kUsersPage and
    // kFilesPage are compared with these numbers, so a reordered or inserted page needs the
    // constants adjusted. The call also sets `login`, which the default-button step below needs.
    gtk_notebook_append_page(GTK_NOTEBOOK(notebook),
                             build_login_page(window, this, &session_, login),
                             gtk_label_new(tr("Login")));
    gtk_notebook_append_page(GTK_NOTEBOOK(notebook), list_page(build_users_list(window, this)),
                             gtk_label_new(tr("Users")));
    gtk_notebook_append_page(GTK_NOTEBOOK(notebook), list_page(build_files_list(window, this)),
                             gtk_label_new(tr("Files")));

    // Packed but never shown.
    GtkWidget* status = gtk_statusbar_new();
    gtk_box_pack_start(GTK_BOX(box), status, FALSE, FALSE, 0);
    register_widget(window, "statusbar1", status);

    // Enter in the login entries presses Login; the password entry starts
    // with the focus.
    gtk_widget_grab_default(login);
    // The lookup works by registered name, so it has to follow build_login_page.
    gtk_widget_grab_focus(find_widget(window, "login_pass"));

    session_.SetWindow(window);
    return window;
}

void MainWindow::SetupWindow() {
    assert(window_ != nullptr && "SetupWindow runs on the built widgets");
    session_.SetWindow(window_);
    g_signal_connect(window_, "destroy", G_CALLBACK(on_main_window_destroy), this);
    g_signal_connect(window_, "delete_event", G_CALLBACK(on_main_window_delete_event), this);
    g_signal_connect(window_, "key_press_event", G_CALLBACK(no_action), this);
    // The flag is read, then off whatever the file says.
    read_setting("Settings", "AlwaysOnTop", 0);
    g_always_on_top = 0;
    // The port is handled as text here and is not checked until the Login button is clicked.
    const std::string host = read_setting("Sync", "Host", "localhost");
    const std::string port = read_setting("Sync", "Port", "57201");
    gtk_entry_set_text(GTK_ENTRY(find_widget(window_, "login_server")), host.c_str());
    gtk_entry_set_text(GTK_ENTRY(find_widget(window_, "login_port")), port.c_str());
}

void MainWindow::Login(const char* host, int port, const char* password) {
    // Each attempt asks the session for a client, then gives it the server data before logging in.
    // The account name is fixed to "admin"; the user enters only the password.
    SyncClientAdmin& client = session_.MakeClient();
    client.SetServer(host, port, "admin", password);
    std::string error;
    // A failed attempt returns before the tabs, lists and timer are touched, so they stay as they
    // were.
    if (!client.Login(error)) {
        show_message_box(error.c_str(), window_, kButtonsOk);
        return;
    }
    GtkWidget* notebook = find_widget(window_, "notebook1");
    gtk_notebook_set_show_tabs(GTK_NOTEBOOK(notebook), TRUE);
    gtk_notebook_set_current_page(GTK_NOTEBOOK(notebook), kFilesPage);
    refresh_users_list(session_);
    refresh_documents_list(session_);
    // A repeated login keeps the running timer; adding another would lose the first one's id, and
    // the destructor could then remove only one of them.
    if (refresh_timer_ == 0) {
        refresh_timer_ = g_timeout_add(kRefreshPeriodMs, on_refresh_timer, this);
    }
}

void MainWindow::RefreshTick(time_t now) {
    // The timer must not start a refill while another one (or its error
    // box) or a client call in the trust prompt is still under way.
    if (session_.IsBusy()) {
        return;
    }
    // Only the list on the visible page is refilled, and only once its age exceeds kRefreshAgeSec;
    // an age exactly equal to it still waits. On the login page nothing happens.
    int page = gtk_notebook_get_current_page(GTK_NOTEBOOK(find_widget(window_, "notebook1")));
    if (page == kUsersPage && now - session_.LastRefresh(true) > kRefreshAgeSec) {
        refresh_users_list(session_);
    } else if (page == kFilesPage && now - session_.LastRefresh(false) > kRefreshAgeSec) {
        refresh_documents_list(session_);
    }
}

namespace {

// The login entries' texts.
struct LoginEntries {
    std::string host;
    std::string port_text;  // as typed: stored so
    // Stays 0 until the port text has passed its check.
    int port = 0;
    std::string password;
};

// Reads the login entries into `entries` and checks them in the order
// server, port, password; false after the box that names the first failure.
// A password that passes is emptied from its entry.
bool read_login_entries(GtkWidget* top, LoginEntries& entries) {
    // The text is copied because GTK owns the returned buffer, which may change with the entry.
    entries.host = gtk_entry_get_text(GTK_ENTRY(find_widget(top, "login_server")));
    if (entries.host.empty()) {
        show_message_box(tr("Invalid host name!"), top, kButtonsOk);
        return false;
    }
    // The leading decimal number; trailing characters are ignored.
    entries.port_text = gtk_entry_get_text(GTK_ENTRY(find_widget(top, "login_port")));
    // "8080x" gives 8080, while "abc" gives 0 and is refused. A number too large for 64 bits is
    // clamped to the 64-bit maximum, so the range check refuses it as well.
    const gint64 port = g_ascii_strtoll(entries.port_text.c_str(), nullptr, 10);
    if (entries.port_text.empty() || port <= 0 || port > kMaxPort) {
        show_message_box(tr("Invalid port!"), top, kButtonsOk);
        return false;
    }
    entries.port = static_cast<int>(port);
    GtkWidget* password_entry = find_widget(top, "login_pass");
    // The password is read last, so a bad host or port leaves it in its entry and the user need
    // not type it again.
    entries.password = gtk_entry_get_text(GTK_ENTRY(password_entry));
    if (entries.password.empty()) {
        show_message_box(tr("Empty password!"), top, kButtonsOk);
        return false;
    }
    // Emptying the entry makes GTK overwrite the typed password.
    gtk_entry_set_text(GTK_ENTRY(password_entry), "");
    return true;
}

}  // namespace

void on_login_clicked(GtkButton*, gpointer data) {
    auto* window = static_cast<MainWindow*>(data);
    LoginEntries entries;
    if (read_login_entries(window->GetWidget(), entries)) {
        IniFile& settings = admin_settings();
        // The values are stored before the login is tried, so a server that refuses the login is
        // still remembered in the settings. The port keeps its typed form, including any trailing
        // characters.
        settings.SetValue("Sync", "Host", entries.host.c_str());
        settings.SetValue("Sync", "Port", entries.port_text.c_str());
        window->Login(entries.host.c_str(), entries.port, entries.password.c_str());
    }
    // Runs whether or not the checks passed, and only after Login has returned, because Login
    // reads the password through a pointer into this string.
    wipe_text(entries.password);
}

namespace {

// A right-button release pops up `entries` over the window's session and is
// handled; any other button is left to GTK.
template <size_t kCount>
gboolean pop_up_on_right_button(const GdkEventButton* event, const MenuEntry (&entries)[kCount],
                                gpointer window) {
    if (event->button != kRightButton) {
        return FALSE;
    }
    // kCount is deduced from the array, so adding a menu entry needs no separate count. The
    // entries' handlers receive the session, not the window.
    pop_up_menu(entries, static_cast<int>(kCount), static_cast<MainWindow*>(window)->GetSession());
    return TRUE;
}

}  // namespace

gboolean on_users_button_release(GtkWidget*, GdkEventButton* event, gpointer window) {
    static const MenuEntry kEntries[] = {{"Insert User", on_insert_user},
                                         {"Delete User", on_delete_users},
                                         {"Change Password", on_change_password}};
    return pop_up_on_right_button(event, kEntries, window);
}

gboolean on_users_button_press(GtkWidget*, GdkEventButton*, gpointer) {
    // The press stays with the tree view, which updates the selection itself; the menu opens on
    // the release, after that.
    return FALSE;
}

gboolean on_files_button_release(GtkWidget*, GdkEventButton* event, gpointer window) {
    static const MenuEntry kEntries[] = {{"Refresh List", on_refresh_documents},
                                         {"Delete Document", on_delete_documents},
                                         {"Download Document", on_download_document}};
    return pop_up_on_right_button(event, kEntries, window);
}

gboolean on_files_key_press(GtkWidget*, GdkEventKey* event, gpointer window) {
    // Only Delete without modifiers counts: Shift+Delete or Ctrl+Delete passes on to GTK. The
    // default mask leaves out Num Lock and Caps Lock, so these do not block the key.
    if (event->keyval == GDK_KEY_Delete &&
        (event->state & gtk_accelerator_get_default_mod_mask()) == 0) {
        // There is no menu item behind a key press, so the handler gets null for it.
        on_delete_documents(nullptr, static_cast<MainWindow*>(window)->GetSession());
        return TRUE;
    }
    return FALSE;
}

gboolean on_refresh_timer(gpointer window) {
    static_cast<MainWindow*>(window)->RefreshTick(time(nullptr));
    // TRUE keeps the timeout installed; FALSE would remove it and leave refresh_timer_ holding an
    // id that no longer exists.
    return TRUE;
}

void toggle_always_on_top(GtkWidget* main_window) {
    g_always_on_top = g_always_on_top != 0 ? 0 : 1;
    // The flag flips even without a window; then only the stored state changes.
    if (main_window != nullptr) {
        gtk_window_set_keep_above(GTK_WINDOW(main_window), g_always_on_top != 0);
    }
}

void forward_child_focus(GtkWidget* widget) {
    // Moving the focus can emit signals that lead back here; the static flag turns such a nested
    // call into a no-op instead of endless recursion. It is shared by all widgets, so a nested
    // call for another widget is dropped too.
    static bool moving = false;
    if (moving) {
        return;
    }
    moving = true;
    gtk_widget_child_focus(widget, GTK_DIR_TAB_FORWARD);
    moving = false;
}

bool locale_to_utf8(const char* text, std::string& out) {
    gchar* converted = g_locale_to_utf8(text, -1, nullptr, nullptr, nullptr);
    if (converted == nullptr) {
        // When conversion fails the caller still gets the original bytes, which need not be valid
        // UTF-8; the false result is the only sign of it.
        out = text != nullptr ? text : "";
        return false;
    }
    out = converted;
    g_free(converted);
    return true;
}

void pump_gtk_events() {
    // The loop ends as soon as nothing is pending. The cap keeps a steady stream of events from
    // holding the caller here; whatever remains is left to the main loop.
    for (int i = 0; i < kMaxPumpedIterations && gtk_events_pending(); ++i) {
        // FALSE makes the iteration return at once instead of waiting for an event.
        gtk_main_iteration_do(FALSE);
    }
}
