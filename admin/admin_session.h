#pragma once

// AdminSession: what the main window's actions work on. The top-level window
// (its lists are found under it by name, and it is the parent of every box
// the actions show), the REST client of the logins with the trust store
// behind it, and when each list was last filled. The MainWindow owns it and
// hands it to the action handlers as their user data, so the actions need
// nothing of the window's own code.
//
// Everything runs on the GTK main thread.

#include <gtk/gtk.h>

#include <ctime>
#include <memory>

class ServerTrust;
class SyncClientAdmin;

class AdminSession {
  public:
    AdminSession();
    ~AdminSession();
    AdminSession(const AdminSession&) = delete;
    AdminSession& operator=(const AdminSession&) = delete;

    // The main window; null until it is built.
    GtkWidget* GetWindow() const { return window_; }
    void SetWindow(GtkWidget* window) { window_ = window; }

    // The REST client: null until a login attempt passed the entry checks.
    SyncClientAdmin* GetClient() const { return client_.get(); }
    // The client, made at the first call (its trust prompt parented by the
    // window) and reused for every later login and action.
    SyncClientAdmin& MakeClient();

    // Bookkeeping of the list refills: a refill runs between BeginRefresh
    // and EndRefresh, its error box included.
    void BeginRefresh() { ++refreshing_; }
    void EndRefresh(bool users, time_t now);
    // A refill under way (or its error box still open), or a client call
    // waiting in the trust prompt.
    bool IsBusy() const;
    // When the Users (`users`) or the Files list was last filled; 0 = never.
    time_t LastRefresh(bool users) const {
        return users ? users_refresh_time_ : documents_refresh_time_;
    }

  private:
    GtkWidget* window_ = nullptr;
    std::unique_ptr<ServerTrust> trust_;
    std::unique_ptr<SyncClientAdmin> client_;
    time_t users_refresh_time_ = 0;
    time_t documents_refresh_time_ = 0;
    int refreshing_ = 0;  // refills under way
};
