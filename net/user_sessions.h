#pragma once

// UserSessions: the server's table of logged-in sessions. A session lives as
// long as no more than 1200 seconds pass between its refreshing checks; of
// all sessions only the latest admin login holds admin rights. Every
// operation holds the table's one lock, so the server's loops and workers
// share it freely. Sessions are kept in order of last use, and every login first
// removes the sessions idle for longer than the lifetime, so the table holds
// only sessions used within it, whatever the rate of logins.

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <string>

class xHttpRequest;

// Seconds a session may stay unused and still be alive.
constexpr int64_t kSessionLifetimeSeconds = 1200;

class UserSessions {
  public:
    // Current time in whole seconds since 1970.
    using Clock = std::function<int64_t()>;

    UserSessions();
    virtual ~UserSessions() = default;
    UserSessions(const UserSessions&) = delete;
    UserSessions& operator=(const UserSessions&) = delete;

    // Replaces the wall clock (tests step time with it).
    void SetClock(Clock clock);

    // Removes the sessions idle for more than the lifetime, then enters or
    // overwrites the session; with is_admin it becomes the admin session (an
    // earlier admin session stays as an ordinary one).
    void AddSession(const std::string& session_id, int32_t user_id, const std::string& user_name,
                    bool is_admin);
    // True for a live session (and, with admin_required, the admin session);
    // with touch its last access becomes now. A session found idle for more
    // than 1200 seconds is removed. An admin check that fails leaves the
    // session as it is, expired or not.
    bool CheckSession(const std::string& session_id, bool admin_required, bool touch);
    // Removes the session; clears the admin id when it was the admin session.
    void RemoveSession(const std::string& session_id);
    // Ends every session of user_id except keep_session_id (when not empty);
    // used when a user is deleted or its password changes.
    void RemoveUserSessions(int32_t user_id, const std::string& keep_session_id = std::string());
    // -1 for an unknown id.
    int32_t GetUserId(const std::string& session_id);
    // "" for an unknown id.
    std::string GetUserName(const std::string& session_id);
    // Number of sessions in the table, expired ones not yet removed included.
    size_t Count();

  private:
    // Session ids (the keys of sessions_, which stay in place) from the least
    // to the most recently used.
    using AgeList = std::list<const std::string*>;
    struct Session {
        int64_t last_access;
        int64_t user_id;
        std::string user_name;
        AgeList::iterator age;  // this session's place in by_age_
    };
    using SessionMap = std::map<std::string, Session>;

    void RemoveLocked(SessionMap::iterator it);
    // Removes the sessions idle for more than the lifetime at |now|, oldest
    // first, stopping at the first live one.
    void SweepLocked(int64_t now);

    // Guards sessions_, by_age_, admin_session_ and clock_.
    std::mutex mutex_;
    SessionMap sessions_;
    AgeList by_age_;  // holds exactly the keys of sessions_
    std::string admin_session_;
    Clock clock_;
};

// Takes the session id from the request's "Auth" header ("session=" + id).
// False when the header is absent or empty (id untouched), or when the value
// lacks the "session=" prefix (id = the whole value); otherwise id = the rest
// after the prefix and true.
bool get_request_session_id(const xHttpRequest& request, std::string& id);

// The user name of the request's session in sessions; "" without one.
std::string get_request_user_name(const xHttpRequest& request, UserSessions& sessions);

// A session id as log lines show it: its first 8 characters only, since the
// id is a bearer secret.
std::string session_id_for_log(const std::string& session_id);
