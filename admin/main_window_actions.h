#pragma once

// What the main window does for the user once it stands: refill the lists
// from the server, delete and download documents, create and delete users,
// change a password, start a local server. Each action runs synchronously on
// the GTK main thread: it asks what it needs, then calls the REST client once
// per selected row, in row order, and stops at the first failure with the
// client's error text in a message box over the main window. The actions
// work on the main window's AdminSession.

#include <gtk/gtk.h>

#include <string>

class AdminSession;

// Refill one list (nothing before the first login attempt). A failed call
// shows "Error listing users:" / "Error listing documents:" with the error
// and leaves the list empty.
void refresh_users_list(AdminSession& session);
void refresh_documents_list(AdminSession& session);

// Menu and button handlers; user data is the AdminSession.
void on_refresh_documents(GtkMenuItem* item, gpointer session);
void on_delete_documents(GtkMenuItem* item, gpointer session);
void on_download_document(GtkMenuItem* item, gpointer session);
void on_insert_user(GtkMenuItem* item, gpointer session);
void on_delete_users(GtkMenuItem* item, gpointer session);
void on_change_password(GtkMenuItem* item, gpointer session);
void on_start_local_server(GtkButton* button, gpointer session);
// The main window's own signals; their user data is not used.
void on_main_window_destroy(GtkWidget* widget, gpointer window);
gboolean on_main_window_delete_event(GtkWidget* widget, GdkEvent* event, gpointer window);

// The file name a download suggests for a document: the last component of
// the name the server gives (which must not lead the file elsewhere), or
// "document" when that is empty, "." or "..".
std::string suggested_file_name(const std::string& document_name);
