// QbSyncAdmin's main window and actions against the real server, driven
// through the real widgets: entries typed into, buttons clicked, menus popped
// up by a right click, keys pressed, and every dialog answered through its
// own buttons.

#include <gdk/gdkkeysyms.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>

#include "admin/admin_main.h"
#include "admin/main_window.h"
#include "admin/main_window_actions.h"
#include "admin/server_trust.h"
#include "admin/settings.h"
#include "admin/sync_client_admin.h"
#include "admin/user_dialog.h"
#include "admin/widget_names.h"
#include "admin/window_geometry.h"
#include "foundation/ini_file.h"
#include "tests/admin/gui/gui_support.h"
#include "tests/admin/test_server.h"

namespace {

using qbgui::DialogScript;
using qbgui::wait_until;
using qbtest::kAdminPassword;
using qbtest::TempDir;
using qbtest::TestServer;

// Accepts whatever certificate it is given and ignores all its arguments, so the Checker's clients
// log in without a dialog. The tool under test gets no such callback here: its question has to be
// answered by a DialogScript.
bool trust_all(const std::string&, int, const std::string&, void*) {
    return true;
}

// Clients of the test's own, to set the server up and to check it. The
// server keeps one admin session, the latest admin login's: the admin client
// logs in anew for each use, which takes that session from the tool, so it
// runs before the tool logs in or after it is done. Documents are checked
// through a user without admin rights, which takes nothing from the tool.
class Checker {
  public:
    // The settings file is loaded before the first login. The admin login has to come first in the
    // body, because the reader account it creates is needed by the login after it.
    explicit Checker(int port)
        : port_(port),
          trust_(settings_),
          admin_(trust_, trust_all, nullptr),
          reader_(trust_, trust_all, nullptr) {
        settings_.Load(dir_.File("checker.ini").c_str());
        std::string error;
        LogIn(admin_, "admin", kAdminPassword);
        admin_.CreateUser("reader", "reader password", error);  // refused when it exists
        LogIn(reader_, "reader", "reader password");
    }
    // Take a new reference from here for each use. One kept from before a login of the tool would
    // belong to a session that login has replaced.
    SyncClientAdmin& admin() {
        LogIn(admin_, "admin", kAdminPassword);
        return admin_;
    }
    // Goes through admin(), so it ends the tool's session: call it before the tool logs in or once
    // the tool has done its work. A failed listing marks the test as failed and still returns the
    // vector.
    std::vector<AdminUserInfo> Users() {
        std::vector<AdminUserInfo> users;
        std::string error;
        EXPECT_TRUE(admin().ListUsers(users, error)) << error;
        return users;
    }
    // Reads through the reader, so it can run between two actions of the tool, as the delete
    // checks do.
    std::vector<AdminDocumentInfo> Documents() {
        std::vector<AdminDocumentInfo> documents;
        std::string error;
        EXPECT_TRUE(reader_.ListDocuments(documents, error)) << error;
        return documents;
    }
    // Works in two steps: AddDocument registers the name and returns an id, then the content is
    // sent under that id from a scratch file that the next call overwrites. "report.qbz" gets the
    // uid "uid-report.qbz". The reader uploads, so the admin session is untouched.
    int Upload(const std::string& name, const std::string& content) {
        AdminDocumentInfo info;
        info.name = name;
        info.uid = "uid-" + name;
        info.title = name;
        std::string error;
        int id = reader_.AddDocument(info, error);
        EXPECT_GT(id, 0) << error;
        qbtest::write_file(dir_.File("upload"), content);
        EXPECT_TRUE(reader_.UploadDocument(dir_.File("upload"), id, error)) << error;
        return id;
    }
    // Whether `user` logs in with `password`.
    bool CanLogIn(const std::string& user, const std::string& password) {
        // A client of its own keeps the logins of admin_ and reader_ as they are. The error text
        // is dropped because false is an expected answer here. Asking for "admin" would take the
        // tool's session.
        SyncClientAdmin client(trust_, trust_all, nullptr);
        client.SetServer("127.0.0.1", port_, user, password);
        std::string error;
        return client.Login(error);
    }

  private:
    // A failed login marks the test as failed without stopping it, and the message names the user,
    // since several accounts log in through here.
    void LogIn(SyncClientAdmin& client, const std::string& user, const std::string& password) {
        client.SetServer("127.0.0.1", port_, user, password);
        std::string error;
        EXPECT_TRUE(client.Login(error)) << user << ": " << error;
    }

    int port_;
    TempDir dir_;
    // Keep this order: members are built from top to bottom and destroyed in reverse, and trust_
    // is built from settings_, then both clients from trust_.
    IniFile settings_;
    ServerTrust trust_;
    SyncClientAdmin admin_;
    SyncClientAdmin reader_;
};

// The rows of a list: each row's cells as text.
std::vector<std::vector<std::string>> rows_of(GtkWidget* view) {
    GtkTreeModel* model = gtk_tree_view_get_model(GTK_TREE_VIEW(view));
    std::vector<std::vector<std::string>> rows;
    GtkTreeIter iter;
    // An empty model has no first iterator, so the loop is skipped and the result is an empty
    // vector.
    for (bool more = gtk_tree_model_get_iter_first(model, &iter); more;
         more = gtk_tree_model_iter_next(model, &iter)) {
        std::vector<std::string> row;
        for (int column = 0; column < gtk_tree_model_get_n_columns(model); ++column) {
            GValue value = G_VALUE_INIT;
            gtk_tree_model_get_value(model, &iter, column, &value);
            // Numbers become decimal text, so 7 compares equal to "7". A null string becomes "",
            // because a std::string cannot be built from a null pointer.
            row.push_back(G_VALUE_HOLDS_INT(&value) ? std::to_string(g_value_get_int(&value))
                          : g_value_get_string(&value) != nullptr ? g_value_get_string(&value)
                                                                  : "");
            // The value holds its own copy of the cell and has to be released before the next one.
            // The row already has its text as a std::string.
            g_value_unset(&value);
        }
        rows.push_back(row);
    }
    return rows;
}

// Replaces the selection with the rows whose cell in `column` equals one of `names`. A name that
// is not in the list is passed over silently, so a test that depends on it should check has_row
// first.
void select_rows(GtkWidget* view, const std::vector<std::string>& names, int column) {
    GtkTreeSelection* selection = gtk_tree_view_get_selection(GTK_TREE_VIEW(view));
    gtk_tree_selection_unselect_all(selection);
    std::vector<std::vector<std::string>> rows = rows_of(view);
    for (size_t i = 0; i < rows.size(); ++i) {
        for (const std::string& name : names) {
            if (rows[i][column] == name) {
                // The lists are flat, so a row's index is its whole path: in a list of "admin" and
                // "frank", "frank" is path 1. The -1 ends the argument list.
                GtkTreePath* path = gtk_tree_path_new_from_indices(static_cast<int>(i), -1);
                gtk_tree_selection_select_path(selection, path);
                gtk_tree_path_free(path);
            }
        }
    }
}

// The save dialog of a download, answered with its button `button`.
void expect_save_dialog(DialogScript& script, const char* button) {
    // The answer runs later, from an idle source, so it keeps its own copy of the label.
    std::string label = button;
    // ExpectBox cannot serve here, because its match turns file choosers away. The suggested name
    // is left alone, so Save writes to the folder and name the dialog came up with.
    script.Expect(
        "save dialog", [](GtkWidget* d) { return GTK_IS_FILE_CHOOSER(d); },
        [label](GtkWidget* d) {
            gtk_button_clicked(GTK_BUTTON(qbgui::find_button(d, label.c_str())));
        });
}

// Compares whole cells and reads the model anew on each call, so the answer follows a refill of
// the list.
bool has_row(GtkWidget* view, int column, const std::string& text) {
    for (const auto& row : rows_of(view)) {
        if (row[column] == text) {
            return true;
        }
    }
    return false;
}

// Gives each test a new main window over a settings file of its own. Accepted certificates are
// kept in that file, so the first login of a test meets the certificate question again.
class AdminGuiTest : public qbtest::SharedServerTest {
  protected:
    // admin_settings() is one object for the whole process, so it is loaded from this test's file
    // before the window exists. If the window is not mapped in time, the fatal check skips the
    // test body, but TearDown still runs.
    void SetUp() override {
        settings_path_ = dir_.File("userdb.ini");
        admin_settings().Load(settings_path_.c_str());
        window_ = std::make_unique<MainWindow>();
        window_->Create();
        ASSERT_TRUE(wait_until([&] { return gtk_widget_get_mapped(window_->GetWidget()); }));
    }
    void TearDown() override {
        GtkWidget* widget = window_->GetWidget();
        // Closing the window would end the main loop the program runs in.
        g_signal_handlers_disconnect_by_func(
            widget, reinterpret_cast<gpointer>(on_main_window_destroy), window_.get());
        // The widget goes first, while the MainWindow behind it still exists. The flush at the end
        // handles what the destruction queued, before the next test opens its window.
        gtk_widget_destroy(widget);
        window_.reset();
        qbgui::flush_events();
    }

    GtkWidget* Widget(const char* name) { return find_widget(window_->GetWidget(), name); }
    // The text has to match exactly, including the underscore of a mnemonic: "_Login", not
    // "Login". Stock buttons are found by their stock id.
    GtkWidget* Button(const char* label) { return qbgui::find_button(window_->GetWidget(), label); }
    int Page() { return gtk_notebook_get_current_page(GTK_NOTEBOOK(Widget("notebook1"))); }
    // Sets the page directly, so it also works before a login, when there are no tabs to click.
    void ShowPage(int page) {
        gtk_notebook_set_current_page(GTK_NOTEBOOK(Widget("notebook1")), page);
        qbgui::flush_events();
    }
    // The port is passed as text so that tests can type values that are not numbers, such as
    // "abc".
    void Fill(const std::string& host, const std::string& port, const std::string& password) {
        gtk_entry_set_text(GTK_ENTRY(Widget("login_server")), host.c_str());
        gtk_entry_set_text(GTK_ENTRY(Widget("login_port")), port.c_str());
        gtk_entry_set_text(GTK_ENTRY(Widget("login_pass")), password.c_str());
    }
    // Logs in as admin, trusting the server when asked.
    void LogIn(int port, bool expect_question) {
        Fill("127.0.0.1", std::to_string(port), kAdminPassword);
        // The script has to exist before the click: the handler runs its dialogs in nested loops
        // and the click returns when they are over. With no step added, a dialog that does appear
        // is closed after the grace time and reported by Problems().
        DialogScript script;
        if (expect_question) {
            script.ExpectBox("presents a certificate", GTK_STOCK_YES);
        }
        gtk_button_clicked(GTK_BUTTON(Button("_Login")));
        EXPECT_EQ(script.Problems(), "");
        EXPECT_EQ(Page(), kFilesPage);
    }

    TempDir dir_;
    std::string settings_path_;
    std::unique_ptr<MainWindow> window_;
};

TEST_F(AdminGuiTest, LogsInAndShowsBothListsAsTheServerHasThem) {
    // The test data goes in before the tool logs in, because checker.admin() takes the admin
    // session.
    Checker checker(server_->port());
    std::string error;
    ASSERT_GT(checker.admin().CreateUser("erin", "pw", error), 0) << error;
    checker.Upload("shown.qbd", "content of shown");

    // Before a login: tabs hidden, the Login page, the password focused, and
    // the defaults of a first run.
    GtkWidget* notebook = Widget("notebook1");
    EXPECT_FALSE(gtk_notebook_get_show_tabs(GTK_NOTEBOOK(notebook)));
    EXPECT_EQ(Page(), kLoginPage);
    EXPECT_EQ(gtk_window_get_focus(GTK_WINDOW(window_->GetWidget())), Widget("login_pass"));
    EXPECT_STREQ(gtk_entry_get_text(GTK_ENTRY(Widget("login_server"))), "localhost");
    EXPECT_STREQ(gtk_entry_get_text(GTK_ENTRY(Widget("login_port"))), "57201");
    EXPECT_FALSE(gtk_widget_get_visible(Widget("statusbar1")));

    // The entry checks, in the order server, port, password.
    struct Case {
        const char* host;
        const char* port;
        const char* password;
        const char* message;
    };
    // In the first row all three entries are wrong, yet the host message alone may appear, which
    // shows that the host is checked first. 0 and 65536 lie just outside the range 1 to 65535, and
    // the last row uses the lowest valid port to get as far as the password check.
    const Case cases[] = {
        {"", "", "", "Invalid host name!"},   {"h", "0", "p", "Invalid port!"},
        {"h", "-5", "p", "Invalid port!"},    {"h", "abc", "p", "Invalid port!"},
        {"h", "65536", "p", "Invalid port!"}, {"h", "1", "", "Empty password!"},
    };
    for (const Case& c : cases) {
        Fill(c.host, c.port, c.password);
        // A new script for each case means that a second box after the expected one would be
        // reported instead of being taken for the next case.
        DialogScript script;
        script.ExpectBox(c.message, GTK_STOCK_OK);
        gtk_button_clicked(GTK_BUTTON(Button("_Login")));
        EXPECT_EQ(script.Problems(), "") << c.message;
    }
    EXPECT_EQ(window_->GetClient(), nullptr);  // no check passed: no client

    // A wrong password, after the certificate question.
    Fill("127.0.0.1", std::to_string(server_->port()), "wrong password");
    // Pictures are taken when the variable is set. The folder has to exist already, since a failed
    // save fails the test.
    if (const char* folder = std::getenv("QB_SCREENSHOT_DIR")) {
        ASSERT_TRUE(
            qbgui::save_screenshot(window_->GetWidget(), std::string(folder) + "/admin-login.png"));
    }
    {
        DialogScript script;
        // The certificate is settled while connecting, before the server can judge the password,
        // so the question comes first and the 401 second.
        script.ExpectBox("presents a certificate", GTK_STOCK_YES);
        script.ExpectBox("401 (Unauthorized)", GTK_STOCK_OK);
        gtk_button_clicked(GTK_BUTTON(Button("_Login")));
        EXPECT_EQ(script.Problems(), "");
        // Fatal, because the checks below index the first answer.
        ASSERT_EQ(script.Answered().size(), 2u);
        // The question shows the fingerprint the server's file has.
        std::string fingerprint = qbtest::run_command(
            "openssl x509 -noout -fingerprint -sha256 -in '" + server_->DataDir() + "server.pem'");
        // openssl prints a name, "=", then the fingerprint. A SHA-256 digest is 32 bytes: 64 hex
        // digits and 31 colons make 95 characters, which also leaves the line end out.
        fingerprint = fingerprint.substr(fingerprint.find('=') + 1, 95);
        for (char& c : fingerprint) {
            // openssl prints capital letters, while the dialog and the settings file are searched
            // for small ones. The cast is needed because tolower is undefined for negative char
            // values.
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        EXPECT_NE(script.Answered()[0].find(fingerprint), std::string::npos)
            << script.Answered()[0];
        // The accepted certificate is stored even though the login then failed, which is why the
        // next login expects no question.
        EXPECT_NE(qbtest::read_file(settings_path_).find(fingerprint), std::string::npos);
    }
    EXPECT_FALSE(gtk_notebook_get_show_tabs(GTK_NOTEBOOK(notebook)));
    // The typed password does not stay in the entry.
    EXPECT_STREQ(gtk_entry_get_text(GTK_ENTRY(Widget("login_pass"))), "");

    // The right password; the port with a trailing letter is kept as typed.
    ShowPage(kUsersPage);
    // For port 40000 the entry holds "40000x": the login has to reach 40000, while the setting
    // read back below has to be "40000x". Text without leading digits, like "abc" above, is
    // refused.
    Fill("127.0.0.1", std::to_string(server_->port()) + "x", kAdminPassword);
    {
        DialogScript script;  // the certificate is known now: no question
        gtk_button_clicked(GTK_BUTTON(Button("_Login")));
        EXPECT_EQ(script.Problems(), "");
    }
    EXPECT_TRUE(gtk_notebook_get_show_tabs(GTK_NOTEBOOK(notebook)));
    // The Users page was showing before the click, so this proves that the login itself switched
    // to Files.
    EXPECT_EQ(Page(), kFilesPage);
    EXPECT_TRUE(window_->IsRefreshTimerRunning());
    std::string port_setting;
    admin_settings().GetValue("Sync", "Port", port_setting, "");
    EXPECT_EQ(port_setting, std::to_string(server_->port()) + "x");

    // Both lists hold what the server lists.
    std::vector<std::vector<std::string>> users;
    // This takes the admin session, so it waits until the tool has filled its lists. The
    // comparison covers the order of the rows as well as their content.
    for (const AdminUserInfo& user : checker.Users()) {
        users.push_back({std::to_string(user.id), user.name});
    }
    EXPECT_EQ(rows_of(Widget("treeview4")), users);
    std::vector<std::vector<std::string>> documents;
    for (const AdminDocumentInfo& document : checker.Documents()) {
        // The cells have to follow the model's columns, with numbers as decimal text, as rows_of
        // gives them.
        documents.push_back({std::to_string(document.id), document.name,
                             std::to_string(document.size), document.modified, document.uid});
    }
    EXPECT_EQ(rows_of(Widget("treeview5")), documents);
    // Two empty lists would also be equal, so one known document is looked for by name.
    EXPECT_TRUE(has_row(Widget("treeview5"), kFileNameColumn, "shown.qbd"));

    if (const char* folder = std::getenv("QB_SCREENSHOT_DIR")) {
        ASSERT_TRUE(
            qbgui::save_screenshot(window_->GetWidget(), std::string(folder) + "/admin-files.png"));
        ShowPage(kUsersPage);
        ASSERT_TRUE(
            qbgui::save_screenshot(window_->GetWidget(), std::string(folder) + "/admin-users.png"));
    }
}

// Takes one user, "frank", through creation, a password change and deletion. Each stage builds on
// the one before, so the blocks cannot be reordered or run alone.
TEST_F(AdminGuiTest, CreatesChangesAndDeletesUsers) {
    Checker checker(server_->port());  // its admin login comes before the tool's
    LogIn(server_->port(), true);
    ShowPage(kUsersPage);
    GtkWidget* users = Widget("treeview4");
    {
        // Insert: the dialog refuses two different passwords, then takes them.
        DialogScript script;
        script.Expect(
            "user dialog", [](GtkWidget* d) { return find_widget(d, "entry0") != nullptr; },
            [](GtkWidget* d) {
                gtk_entry_set_text(GTK_ENTRY(find_widget(d, "entry0")), "frank");
                gtk_entry_set_text(GTK_ENTRY(find_widget(d, "entry1")), "frank pw");
                gtk_entry_set_text(GTK_ENTRY(find_widget(d, "entry2")), "frank pX");
                // OK opens the mismatch box in a loop nested inside this answer, so the click does
                // not return until the next step has closed that box.
                gtk_button_clicked(GTK_BUTTON(find_widget(d, "okbutton1")));
            });
        script.Expect(
            "mismatch",
            [](GtkWidget* d) {
                return qbgui::widget_text(d).find("Passwords do not match!") != std::string::npos;
            },
            [](GtkWidget* d) {
                // The user dialog is reached as the parent of the box. It is looked up before the
                // click, since the box may be gone afterwards.
                GtkWidget* user_dialog = GTK_WIDGET(gtk_window_get_transient_for(GTK_WINDOW(d)));
                gtk_button_clicked(GTK_BUTTON(qbgui::find_button(d, GTK_STOCK_OK)));
                gtk_entry_set_text(GTK_ENTRY(find_widget(user_dialog, "entry2")), "frank pw");
                gtk_widget_activate(find_widget(user_dialog, "entry2"));  // Enter: OK
            });
        ASSERT_TRUE(qbgui::choose_from_menu(users, "Insert User"));
        EXPECT_EQ(script.Problems(), "");
    }
    EXPECT_TRUE(has_row(users, kUserNameColumn, "frank"));
    EXPECT_TRUE(checker.CanLogIn("frank", "frank pw"));
    {
        // "admin" cannot be added; nothing reaches the server.
        DialogScript script;
        script.Expect(
            "user dialog", [](GtkWidget* d) { return find_widget(d, "entry0") != nullptr; },
            [](GtkWidget* d) {
                gtk_entry_set_text(GTK_ENTRY(find_widget(d, "entry0")), "admin");
                gtk_entry_set_text(GTK_ENTRY(find_widget(d, "entry1")), "x");
                gtk_entry_set_text(GTK_ENTRY(find_widget(d, "entry2")), "x");
                // The dialog is ticked and then refused, yet the check after this block expects
                // the setting to be saved.
                gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(find_widget(d, "checkbutton1")),
                                             TRUE);
                gtk_button_clicked(GTK_BUTTON(find_widget(d, "okbutton1")));
            });
        script.ExpectBox("Can not add admin user!", GTK_STOCK_OK);
        ASSERT_TRUE(qbgui::choose_from_menu(users, "Insert User"));
        EXPECT_EQ(script.Problems(), "");
    }
    bool show = false;
    // The default passed is the opposite of what is expected, here and after the cancelled dialog
    // below, so a setting that was not stored fails the check.
    EXPECT_TRUE(admin_settings().GetValue("Other", "ShowPassword", show, false) && show);
    {
        // Change Password: the name is preset and locked; the passwords show,
        // as the last dialog left them.
        select_rows(users, {"frank", "admin"}, kUserNameColumn);
        DialogScript script;
        script.Expect(
            "password dialog", [](GtkWidget* d) { return find_widget(d, "entry0") != nullptr; },
            [](GtkWidget* d) {
                GtkWidget* name = find_widget(d, "entry0");
                EXPECT_STREQ(gtk_entry_get_text(GTK_ENTRY(name)), "admin");
                EXPECT_FALSE(gtk_editable_get_editable(GTK_EDITABLE(name)));
                EXPECT_TRUE(gtk_entry_get_visibility(GTK_ENTRY(find_widget(d, "entry1"))));
                // This dialog is cancelled, and the setting is still expected to change: the tick
                // is saved whichever button closes the dialog.
                gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(find_widget(d, "checkbutton1")),
                                             FALSE);
                gtk_button_clicked(GTK_BUTTON(find_widget(d, "cancelbutton1")));
            });
        ASSERT_TRUE(qbgui::choose_from_menu(users, "Change Password"));
        EXPECT_EQ(script.Problems(), "");
        EXPECT_TRUE(admin_settings().GetValue("Other", "ShowPassword", show, true) && !show);

        select_rows(users, {"frank"}, kUserNameColumn);
        // The same script goes on: its first step is used up, so this one is next in line.
        script.Expect(
            "password dialog", [](GtkWidget* d) { return find_widget(d, "entry0") != nullptr; },
            [](GtkWidget* d) {
                EXPECT_STREQ(gtk_entry_get_text(GTK_ENTRY(find_widget(d, "entry0"))), "frank");
                gtk_entry_set_text(GTK_ENTRY(find_widget(d, "entry1")), "frank new");
                gtk_entry_set_text(GTK_ENTRY(find_widget(d, "entry2")), "frank new");
                gtk_button_clicked(GTK_BUTTON(find_widget(d, "okbutton1")));
            });
        ASSERT_TRUE(qbgui::choose_from_menu(users, "Change Password"));
        EXPECT_EQ(script.Problems(), "");
        EXPECT_TRUE(checker.CanLogIn("frank", "frank new"));
        EXPECT_FALSE(checker.CanLogIn("frank", "frank pw"));
    }
    {
        // Delete: asked first, then gone from the list and the server.
        select_rows(users, {"frank"}, kUserNameColumn);
        DialogScript script;
        script.ExpectBox("Are you sure you want to delete selected user?", GTK_STOCK_YES);
        ASSERT_TRUE(qbgui::choose_from_menu(users, "Delete User"));
        EXPECT_EQ(script.Problems(), "");
    }
    EXPECT_FALSE(has_row(users, kUserNameColumn, "frank"));
    EXPECT_FALSE(checker.CanLogIn("frank", "frank new"));
    // Users() logs in as admin and so ends the tool's session, which is why it stands last.
    for (const AdminUserInfo& user : checker.Users()) {
        EXPECT_NE(user.name, "frank");
    }
}

TEST_F(AdminGuiTest, DownloadsAndDeletesDocuments) {
    Checker checker(server_->port());
    std::string content;
    // The text comes to 73,890 bytes, more than four full TLS records of 16,384. As every line has
    // its own number, a lost, doubled or swapped piece shows in the comparison.
    for (int i = 0; i < 5000; ++i) {
        content += "paragraph " + std::to_string(i) + "\n";
    }
    checker.Upload("report.qbz", content);
    checker.Upload("other.qbd", "other");
    LogIn(server_->port(), true);
    GtkWidget* files = Widget("treeview5");
    ASSERT_TRUE(has_row(files, kFileNameColumn, "report.qbz"));

    // The save dialog suggests the document's own name, extension and all.
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    const std::string target = std::string(cwd) + "/report.qbz";
    // A file left here would bring up the replace question, for which the first script has no
    // step.
    std::remove(target.c_str());
    select_rows(files, {"report.qbz"}, kFileNameColumn);
    {
        DialogScript script;
        expect_save_dialog(script, GTK_STOCK_SAVE);
        ASSERT_TRUE(qbgui::choose_from_menu(files, "Download Document"));
        EXPECT_EQ(script.Problems(), "");
    }
    EXPECT_EQ(qbtest::read_file(target), content);

    // Again into the same file: the dialog asks before replacing it.
    qbtest::write_file(target, "older");
    {
        DialogScript script;
        expect_save_dialog(script, GTK_STOCK_SAVE);
        // The question belongs to the save dialog and appears while the click on Save is still
        // running, so it is the second step of the same script.
        script.ExpectBox("already exists", "_Replace");
        ASSERT_TRUE(qbgui::choose_from_menu(files, "Download Document"));
        EXPECT_EQ(script.Problems(), "");
    }
    EXPECT_EQ(qbtest::read_file(target), content);

    // Cancelling downloads nothing.
    std::remove(target.c_str());
    {
        DialogScript script;
        expect_save_dialog(script, GTK_STOCK_CANCEL);
        ASSERT_TRUE(qbgui::choose_from_menu(files, "Download Document"));
        EXPECT_EQ(script.Problems(), "");
    }
    // A mode of 0 is expected for a file that does not exist.
    EXPECT_EQ(qbtest::file_mode(target), 0u);

    // The Delete key with Control does nothing; without modifiers it asks,
    // and with nothing selected Yes deletes nothing.
    gtk_tree_selection_unselect_all(gtk_tree_view_get_selection(GTK_TREE_VIEW(files)));
    const size_t before = checker.Documents().size();
    {
        DialogScript script;
        // Sent before any step is added: a box opened by this key would match nothing and end up
        // among the problems, instead of being answered by the step for the next key.
        qbgui::send_key_press(files, GDK_KEY_Delete, GDK_CONTROL_MASK);
        script.ExpectBox("Are you sure you want to delete selected document?", GTK_STOCK_YES);
        qbgui::send_key_press(files, GDK_KEY_Delete, 0);
        EXPECT_EQ(script.Problems(), "");
        ASSERT_EQ(script.Answered().size(), 1u);
    }
    // Counted on the server, through the reader, so the tool keeps its session for the delete that
    // follows.
    EXPECT_EQ(checker.Documents().size(), before);

    select_rows(files, {"report.qbz"}, kFileNameColumn);
    {
        DialogScript script;
        script.ExpectBox("Are you sure you want to delete selected document?", GTK_STOCK_YES);
        qbgui::send_key_press(files, GDK_KEY_Delete, 0);
        EXPECT_EQ(script.Problems(), "");
    }
    EXPECT_FALSE(has_row(files, kFileNameColumn, "report.qbz"));
    EXPECT_TRUE(has_row(files, kFileNameColumn, "other.qbd"));
    for (const AdminDocumentInfo& document : checker.Documents()) {
        EXPECT_NE(document.name, "report.qbz");
    }
}

TEST_F(AdminGuiTest, TimerLeavesARefreshAloneWhileItsErrorIsOpen) {
    // A server of the test's own, because it is stopped halfway and the other tests still need
    // theirs.
    TestServer server;
    ASSERT_TRUE(server.Start()) << server.Log();
    LogIn(server.port(), true);
    // The ticks get made-up times counted from here, so lists can be 1000 seconds old without any
    // waiting.
    const time_t now = time(nullptr);

    // On the Login page the timer does nothing, however old the lists are.
    ShowPage(kLoginPage);
    {
        DialogScript script;
        window_->RefreshTick(now + 1000);
        EXPECT_EQ(script.Problems(), "");
        EXPECT_TRUE(script.Answered().empty());
    }

    ShowPage(kFilesPage);
    server.Stop();
    // Stays at -1 if the answer never runs, so that case cannot pass for a count of boxes.
    int boxes_while_open = -1;
    {
        DialogScript script;
        script.Expect(
            "refresh error",
            [](GtkWidget* d) {
                return qbgui::widget_text(d).find("Error listing documents:") != std::string::npos;
            },
            [&](GtkWidget* d) {
                // Ticks while the box is open start nothing.
                window_->RefreshTick(now + 2000);
                // The refresh that opened the box is still running further up the stack. By their
                // times, 1000 seconds apart, both ticks would be due, so the open box is what has
                // to hold them back.
                window_->RefreshTick(now + 3000);
                boxes_while_open = static_cast<int>(qbgui::visible_dialogs().size());
                gtk_button_clicked(GTK_BUTTON(qbgui::find_button(d, GTK_STOCK_OK)));
            });
        // Returns when the error box has been closed, after the two inner ticks have run.
        window_->RefreshTick(now + 1000);
        EXPECT_EQ(script.Problems(), "");
        EXPECT_EQ(script.Answered().size(), 1u);
    }
    EXPECT_EQ(boxes_while_open, 1);
    EXPECT_TRUE(rows_of(Widget("treeview5")).empty());  // a failed refill empties the list
}

TEST_F(AdminGuiTest, RefusesAChangedCertificate) {
    TestServer server;
    ASSERT_TRUE(server.Start()) << server.Log();
    const int port = server.port();
    LogIn(port, true);
    server.Stop();
    // Done between stop and start, so that the server comes back on the same port with another
    // certificate, under an address the tool has already accepted.
    server.ForgetCertificate();
    ASSERT_TRUE(server.Start(port)) << server.Log();

    // LogIn() does not fit here, because it expects to end on the Files page.
    Fill("127.0.0.1", std::to_string(port), kAdminPassword);
    DialogScript script;
    script.ExpectBox("has changed", GTK_STOCK_OK);
    gtk_button_clicked(GTK_BUTTON(Button("_Login")));
    EXPECT_EQ(script.Problems(), "");
    ASSERT_EQ(script.Answered().size(), 1u);
    EXPECT_NE(script.Answered()[0].find("The connection was refused."), std::string::npos);
}

TEST_F(AdminGuiTest, StartLocalServerNeedsTheProgramBesideTheTool) {
    // The test program's folder holds no QbSyncServer.
    DialogScript script;
    script.ExpectBox("QbSyncServer program not found!", GTK_STOCK_OK);
    gtk_button_clicked(GTK_BUTTON(Button("_Start Local Server")));
    EXPECT_EQ(script.Problems(), "");
}

TEST_F(AdminGuiTest, DialogsStandOverTheWindowThatOpensThem) {
    GtkWidget* window = window_->GetWidget();
    // The window's boxes: an entry check and a missing server program.
    std::vector<GtkWidget*> parents;
    // The parent is read before the click, which closes the box. `parents` is captured by
    // reference and is declared ahead of the script, so it outlives the steps that use it.
    auto note_parent_and_close = [&parents](GtkWidget* dialog) {
        parents.push_back(GTK_WIDGET(gtk_window_get_transient_for(GTK_WINDOW(dialog))));
        gtk_button_clicked(GTK_BUTTON(qbgui::find_button(dialog, GTK_STOCK_OK)));
    };
    auto showing = [](const char* text) {
        return [text](GtkWidget* dialog) {
            return qbgui::widget_text(dialog).find(text) != std::string::npos;
        };
    };
    {
        DialogScript script;
        script.Expect("host check", showing("Invalid host name!"), note_parent_and_close);
        script.Expect("no program", showing("QbSyncServer program not found!"),
                      note_parent_and_close);
        Fill("", "", "");
        // Each click returns when its box is closed, so the boxes come in the order of the steps.
        // The empty entries stop the login at the host check, before any connection.
        gtk_button_clicked(GTK_BUTTON(Button("_Login")));
        gtk_button_clicked(GTK_BUTTON(Button("_Start Local Server")));
        EXPECT_EQ(script.Problems(), "");
    }
    EXPECT_EQ(parents, (std::vector<GtkWidget*>{window, window}));

    // A dialog's main window is where its chain of parents ends.
    UserDialog dialog(window);
    EXPECT_EQ(GTK_WIDGET(gtk_window_get_transient_for(GTK_WINDOW(dialog.GetWidget()))), window);
    GtkWidget* nested = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    // Makes a chain of two links, from nested to the dialog to the window, so one step up is not
    // enough to find the main window.
    gtk_window_set_transient_for(GTK_WINDOW(nested), GTK_WINDOW(dialog.GetWidget()));
    EXPECT_EQ(get_main_window_of(nested), window);
    EXPECT_EQ(get_main_window_of(dialog.GetWidget()), window);
    EXPECT_EQ(get_main_window_of(window), window);
    EXPECT_EQ(get_main_window_of(nullptr), nullptr);
    // Nothing else destroys this plain window, and it goes while the dialog it points to still
    // exists.
    gtk_widget_destroy(nested);
}

// The whole program body: start-up reads the settings, the window closes,
// and the settings are written back at exit.
guint g_close_timer = 0;

// The program's main window: the top-level window registered as "window1";
// null before it is built.
GtkWidget* program_window() {
    GtkWidget* found = nullptr;
    GList* windows = gtk_window_list_toplevels();
    for (GList* item = windows; item != nullptr; item = item->next) {
        auto* window = static_cast<GtkWidget*>(item->data);
        // The window has to be registered under the key as itself. A window that merely holds a
        // pointer to the main window there does not match.
        if (g_object_get_data(G_OBJECT(window), "window1") == window) {
            found = window;
        }
    }
    g_list_free(windows);
    return found;
}

// Runs every 50 ms inside the program's own main loop: TRUE keeps the timer going, FALSE removes
// it. Here the destroy handler stays connected, so destroying the window ends that loop and lets
// admin_main return.
gboolean close_program_window(gpointer) {
    GtkWidget* window = program_window();
    if (window == nullptr || !gtk_widget_get_mapped(window)) {
        return TRUE;  // not up yet
    }
    // The entry shows the saved server: close the window as a user would.
    EXPECT_STREQ(gtk_entry_get_text(GTK_ENTRY(find_widget(window, "login_server"))),
                 "saved.example");
    g_close_timer = 0;
    gtk_widget_destroy(window);
    return FALSE;
}

// Uses no fixture, because admin_main builds its own window and program_window() should find no
// other.
TEST(AdminProgram, ReadsAndSavesItsSettings) {
    TempDir dir;
    const std::string settings = dir.File("userdb.ini");
    const std::string log = dir.File("admin.log");
    qbtest::write_file(settings, "[Settings]\nAlwaysOnTop=1\n\n[Sync]\nHost=saved.example\n\n");
    // Set before admin_main runs, since the program takes the path of its settings file from this
    // variable.
    setenv("USERDB_INI", settings.c_str(), 1);
    std::vector<std::string> args = {"QbSyncAdmin", "--log_file", "5", log};
    std::vector<char*> argv;
    for (std::string& arg : args) {
        // The pointers lead into the strings of `args`, so that vector must stay unchanged while
        // admin_main runs.
        argv.push_back(arg.data());
    }
    // Started beforehand, because admin_main does not return until its window is closed.
    g_close_timer = g_timeout_add(50, close_program_window, nullptr);
    EXPECT_EQ(admin_main(static_cast<int>(argv.size()), argv.data()), 0);
    // A zero shows that the callback found the window and closed it, and that the program did not
    // end some other way.
    EXPECT_EQ(g_close_timer, 0u);
    unsetenv("USERDB_INI");

    const std::string saved = qbtest::read_file(settings);
    // The file was written with AlwaysOnTop=1 and no port. After the run it has to hold 0 and the
    // default port 57201, with the host unchanged.
    EXPECT_NE(saved.find("[Settings]\nAlwaysOnTop=0\n"), std::string::npos) << saved;
    EXPECT_NE(saved.find("[Sync]\nHost=saved.example\nPort=57201\n"), std::string::npos) << saved;
    EXPECT_NE(qbtest::read_file(log).find("Init locale to system language"), std::string::npos);
    EXPECT_EQ(g_always_on_top, 0);
}

}  // namespace
