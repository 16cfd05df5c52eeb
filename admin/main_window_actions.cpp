/*
 * Turns menu and button signals into calls on the server. A list handler takes the AdminSession
 * from its user data, finds its tree view by name under the session's window, reads the IDs of the
 * selected rows from the list store and hands them to the session's REST client. Deleting or
 * creating ends in a refill that fetches the whole list anew, so the store is not edited row by
 * row. The list actions make no server call while the session has no client.
 */
#include "admin/main_window_actions.h"

#include <glib/gstdio.h>
#include <unistd.h>

#include <cassert>
#include <ctime>
#include <vector>

#include "admin/admin_session.h"
#include "admin/file_dialog.h"
#include "admin/gui_text.h"
#include "admin/list_columns.h"
#include "admin/local_server.h"
#include "admin/login_digest.h"
#include "admin/message_box.h"
#include "admin/sync_client_admin.h"
#include "admin/user_dialog.h"
#include "admin/widget_names.h"
#include "foundation/debug_log.h"
#include "foundation/paths.h"

namespace {

// Both lists hold the row's ID in their first column.
constexpr int kIdColumn = kUserIdColumn;
// delete_selected reads the ID through kIdColumn from either list, so the build must fail if the
// two ID columns ever differ.
static_assert(kIdColumn == static_cast<int>(kFileIdColumn));

// The cast is unchecked: a handler connected with another pointer, such as the MainWindow, would
// compile and then misread it. The assert catches only null, and only in builds that keep asserts.
AdminSession& session_of(gpointer session) {
    assert(session != nullptr && "action handlers take the AdminSession as user data");
    return *static_cast<AdminSession*>(session);
}

// The widget is looked up on each call, so no handler holds a widget pointer between signals.
GtkTreeView* list_view(AdminSession& session, const char* name) {
    return GTK_TREE_VIEW(find_widget(session.GetWindow(), name));
}

// The store is borrowed, since gtk_tree_view_get_model adds no reference: callers must not unref
// it. The view's model has to be the GtkListStore itself, not a sorting or filtering model around
// one.
GtkListStore* list_store(AdminSession& session, const char* name) {
    return GTK_LIST_STORE(gtk_tree_view_get_model(list_view(session, name)));
}

// A null parent iterator makes GTK count the top-level rows, which in a list store are all its
// rows.
int row_count(GtkTreeView* view) {
    return gtk_tree_model_iter_n_children(gtk_tree_view_get_model(view), nullptr);
}

// Whether row `row` is selected; its iterator in `iter` when it is.
bool row_selected(GtkTreeView* view, int row, GtkTreeIter& iter) {
    // The selection is tested first, so `iter` is filled just for a selected row. After false it
    // may hold nothing usable and must not be read.
    GtkTreePath* path = gtk_tree_path_new_from_indices(row, -1);
    bool selected = gtk_tree_selection_path_is_selected(gtk_tree_view_get_selection(view), path) &&
                    gtk_tree_model_get_iter(gtk_tree_view_get_model(view), &iter, path);
    // The path belongs to this function and is freed whether or not the row was selected.
    gtk_tree_path_free(path);
    return selected;
}

// The column must hold a gint: gtk_tree_model_get writes through the pointer by the column's type
// and checks nothing. The last -1 ends the column list.
int cell_int(GtkTreeView* view, GtkTreeIter& iter, int column) {
    int value = -1;
    gtk_tree_model_get(gtk_tree_view_get_model(view), &iter, column, &value, -1);
    return value;
}

// For a text column GTK hands out a newly allocated copy, hence the g_free. A null cell becomes
// the empty text.
std::string cell_text(GtkTreeView* view, GtkTreeIter& iter, int column) {
    gchar* value = nullptr;
    gtk_tree_model_get(gtk_tree_view_get_model(view), &iter, column, &value, -1);
    std::string text = value != nullptr ? value : "";
    g_free(value);
    return text;
}

// A box with `text` and OK over the main window.
void show_error(AdminSession& session, const char* text) {
    show_message_box(text, session.GetWindow(), kButtonsOk);
}

// Deletes the selected rows of `list` one by one through `remove` (after the
// question when the list has rows) and refills it; the first failure ends
// the action without the refill.
void delete_selected(AdminSession& session, const char* list, const char* question,
                     bool (SyncClientAdmin::*remove)(int, std::string&),
                     void (*refill)(AdminSession&)) {
    SyncClientAdmin* client = session.GetClient();
    GtkTreeView* view = list_view(session, list);
    const int rows = row_count(view);
    if (client == nullptr) {
        return;
    }
    // Just Yes goes on; No and a closed box both end here. An empty list skips the question and
    // the loop and is simply refilled.
    if (rows > 0 &&
        show_message_box(question, session.GetWindow(), kButtonsYesNo) != GTK_RESPONSE_YES) {
        return;
    }
    // Deleting on the server leaves the store alone, so row numbers stay good throughout the loop.
    // With rows 1 and 3 selected, row 3 is still row 3 after row 1's document is gone; the refill
    // then drops both.
    for (int row = 0; row < rows; ++row) {
        GtkTreeIter iter;
        if (!row_selected(view, row, iter)) {
            continue;
        }
        std::string error;
        if (!(client->*remove)(cell_int(view, iter, kIdColumn), error)) {
            show_error(session, error.c_str());
            return;
        }
    }
    refill(session);
}

// Asks where to save the document `name` and downloads document `id` there;
// false when the download failed (its error shown), true when it succeeded
// or the user cancelled.
bool download_one(AdminSession& session, int id, const std::string& name) {
    FileDialog dialog(false, false, false, nullptr, session.GetWindow(), false);
    // The name comes from the server, so it is cut down to a bare file name before the dialog
    // offers it.
    dialog.SetFilename(suggested_file_name(name).c_str());
    // Cancelling skips just this document: on_download_document takes true as leave to go on to
    // the next selected row.
    if (!dialog.Run()) {
        return true;
    }
    std::string error;
    if (!session.GetClient()->DownloadDocument(id, dialog.GetFilename(), error, false)) {
        show_error(session, error.c_str());
        return false;
    }
    return true;
}

// The first selected row of `view`; false when none is selected.
bool first_selected_row(GtkTreeView* view, GtkTreeIter& iter) {
    // Searches from the top, so the uppermost of several selected rows wins. `iter` may be used
    // only after true.
    const int rows = row_count(view);
    for (int row = 0; row < rows; ++row) {
        if (row_selected(view, row, iter)) {
            return true;
        }
    }
    return false;
}

}  // namespace

std::string suggested_file_name(const std::string& document_name) {
    // The three tests together choose the result, since || binds tighter than ?:. A name such as
    // "reports/a.txt" gives "a.txt", while "reports/.." leaves ".." and so becomes "document".
    std::string name = get_file_name(document_name.c_str());
    return name.empty() || name == "." || name == ".." ? "document" : name;
}

namespace {

// One list's records from the server, under the session's refresh
// bookkeeping. A failure shows `title` and the error, and gives no records.
template <typename Record>
std::vector<Record> fetch_list(AdminSession& session, bool users,
                               bool (SyncClientAdmin::*fetch)(std::vector<Record>&, std::string&),
                               const char* title) {
    std::vector<Record> records;
    // BeginRefresh and EndRefresh must stay paired, so a failed fetch does not return early. The
    // client must not be null; both callers test it first.
    session.BeginRefresh();
    std::string error;
    if (!(session.GetClient()->*fetch)(records, error)) {
        std::string text = std::string(tr(title)) + "\n" + error;
        show_error(session, text.c_str());
    }
    // The time is taken after the call and after any error box was closed, so the list's age
    // counts from that moment. `users` tells the session which list was filled.
    session.EndRefresh(users, time(nullptr));
    return records;
}

}  // namespace

void refresh_users_list(AdminSession& session) {
    if (session.GetClient() == nullptr) {
        return;
    }
    // The records are fetched before the store is cleared, so the old rows stay in place while the
    // server answers.
    const std::vector<AdminUserInfo> users =
        fetch_list(session, true, &SyncClientAdmin::ListUsers, "Error listing users:");
    GtkListStore* store = list_store(session, "treeview4");
    gtk_list_store_clear(store);
    for (const AdminUserInfo& user : users) {
        GtkTreeIter iter;
        gtk_list_store_append(store, &iter);
        // The store keeps its own copy of the text, so the c_str() pointer need not outlive this
        // call.
        gtk_list_store_set(store, &iter, kUserIdColumn, user.id, kUserNameColumn, user.name.c_str(),
                           -1);
    }
}

void refresh_documents_list(AdminSession& session) {
    if (session.GetClient() == nullptr) {
        return;
    }
    const std::vector<AdminDocumentInfo> documents =
        fetch_list(session, false, &SyncClientAdmin::ListDocuments, "Error listing documents:");
    GtkListStore* store = list_store(session, "treeview5");
    gtk_list_store_clear(store);
    for (const AdminDocumentInfo& document : documents) {
        GtkTreeIter iter;
        gtk_list_store_append(store, &iter);
        // These values pass through variable arguments without conversion, so each must have
        // exactly the C type of its column. Changing the type of `document.size` means changing
        // the column's type too.
        gtk_list_store_set(store, &iter, kFileIdColumn, document.id, kFileNameColumn,
                           document.name.c_str(), kFileSizeColumn, document.size,
                           kFileModifiedColumn, document.modified.c_str(), kFileUidColumn,
                           document.uid.c_str(), -1);
    }
}

void on_refresh_documents(GtkMenuItem*, gpointer session) {
    refresh_documents_list(session_of(session));
}

void on_delete_documents(GtkMenuItem*, gpointer session) {
    // The question is not translated.
    delete_selected(session_of(session), "treeview5",
                    "Are you sure you want to delete selected document?",
                    &SyncClientAdmin::DeleteDocument, refresh_documents_list);
}

void on_delete_users(GtkMenuItem*, gpointer session) {
    delete_selected(session_of(session), "treeview4",
                    tr("Are you sure you want to delete selected user?"),
                    &SyncClientAdmin::DeleteUser, refresh_users_list);
}

void on_download_document(GtkMenuItem*, gpointer data) {
    AdminSession& session = session_of(data);
    if (session.GetClient() == nullptr) {
        return;
    }
    GtkTreeView* view = list_view(session, "treeview5");
    const int rows = row_count(view);
    for (int row = 0; row < rows; ++row) {
        GtkTreeIter iter;
        // row_selected has to stand first: it fills the `iter` that both cell reads use. The &&
        // also keeps unselected rows from opening a dialog.
        if (row_selected(view, row, iter) &&
            !download_one(session, cell_int(view, iter, kFileIdColumn),
                          cell_text(view, iter, kFileNameColumn))) {
            return;
        }
    }
}

void on_insert_user(GtkMenuItem*, gpointer data) {
    AdminSession& session = session_of(data);
    SyncClientAdmin* client = session.GetClient();
    UserDialog dialog(session.GetWindow());
    dialog.SetUserName("", true);
    // The client is tested before RunModal, so without one the dialog is built but not run.
    if (client == nullptr || dialog.RunModal() != GTK_RESPONSE_OK) {
        return;
    }
    const std::string name = dialog.GetUserName();
    // The name is checked before the password is taken from the dialog, so this exit has nothing
    // to wipe.
    if (name == "admin") {
        show_error(session, tr("Can not add admin user!"));
        return;
    }
    std::string password = dialog.GetPassword();
    std::string error;
    const int id = client->CreateUser(name, password, error);
    // Wiped before the branch, because the refill or the error box may keep this function running
    // for a long time.
    wipe_text(password);
    // CreateUser reports success through the ID: zero and above is a new user, a negative value a
    // failure with its text in `error`.
    if (id >= 0) {
        refresh_users_list(session);
    } else {
        show_error(session, error.c_str());
    }
}

void on_change_password(GtkMenuItem*, gpointer data) {
    AdminSession& session = session_of(data);
    SyncClientAdmin* client = session.GetClient();
    GtkTreeView* view = list_view(session, "treeview4");
    GtkTreeIter iter;
    if (client == nullptr || !first_selected_row(view, iter)) {
        return;
    }
    // ID and name are copied out before the dialog runs. A refill meanwhile would clear the store
    // and leave `iter` pointing at a removed row.
    const int id = cell_int(view, iter, kUserIdColumn);
    const std::string name = cell_text(view, iter, kUserNameColumn);
    UserDialog dialog(session.GetWindow());
    dialog.SetUserName(name.c_str(), false);
    if (dialog.RunModal() != GTK_RESPONSE_OK) {
        return;
    }
    std::string password = dialog.GetPassword();
    std::string error;
    // The result is kept in `ok` so that the password can be wiped before an error box opens.
    const bool ok = client->SetUserPassword(id, name, password, error);
    wipe_text(password);
    if (!ok) {
        show_error(session, error.c_str());
    }
}

void on_start_local_server(GtkButton*, gpointer data) {
    const std::string path = local_server_path();
    // F_OK asks just whether the path exists. Whether the program can be started shows in
    // start_detached_program, whose error goes to the log and not to a box.
    if (g_access(path.c_str(), F_OK) != 0) {
        show_error(session_of(data), tr("QbSyncServer program not found!"));
        return;
    }
    debug_log(5, "Start server process for: %s\n", path.c_str());
    std::string error;
    if (!start_detached_program(path, {"--log_screen", "4"}, get_parent_dir(path.c_str()), error)) {
        debug_log(2, "Failed to start %s: %s\n", path.c_str(), error.c_str());
    }
}

void on_main_window_destroy(GtkWidget*, gpointer) {
    // Ends the innermost gtk_main, which then returns to its caller.
    gtk_main_quit();
}

gboolean on_main_window_delete_event(GtkWidget*, GdkEvent*, gpointer) {
    // FALSE lets GTK carry on with its default, destroying the window, and that brings
    // on_main_window_destroy and the end of the main loop.
    return FALSE;
}
