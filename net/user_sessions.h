#pragma once

// UserSessions: the server's table of logged-in sessions. A session lives as
// long as no more than 1200 seconds pass between its refreshing checks; of
// all sessions only the latest admin login holds admin rights. Every
// operation holds the table's one lock, so the server's loops and workers
// share it freely. Sessions are kept in order of last use, and every login first
// removes the sessions idle for longer than the lifetime, so the table holds
// only sessions used within it, whatever the rate of logins. No user holds
// more than kMaxSessionsPerUser sessions: a login past that ends the user's
// least recently used session, so a password replayed in a flood of logins
// pins a bounded table however long it runs.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <string>

class xHttpRequest;

// Seconds a session may stay unused and still be alive.
constexpr int64_t kSessionLifetimeSeconds = 1200;
// Live sessions one user may hold: far beyond what its clients ever log in
// within a lifetime, small enough that a flood of its logins stays bounded.
constexpr size_t kMaxSessionsPerUser = 1024;
// Seconds between two log lines about the sessions one user's logins ended;
// the ones between are counted into the next line.
constexpr int64_t kSessionBoundLogSeconds = 60;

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
    // earlier admin session stays as an ordinary one). When the user then
    // holds more than kMaxSessionsPerUser sessions, its least recently used
    // one ends (admin rights with it, when it was the admin session).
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
    // used when a user is deleted or its password changes. Costs the user's
    // own sessions, not the table's.
    void RemoveUserSessions(int32_t user_id, const std::string& keep_session_id = std::string());
    // -1 for an unknown id or an expired session.
    int32_t GetUserId(const std::string& session_id);
    // "" for an unknown id.
    std::string GetUserName(const std::string& session_id);
    // Number of sessions in the table, expired ones not yet removed included.
    size_t Count();

  private:
    // Session ids (the keys of sessions_, which stay in place) from the least
    // to the most recently used.
    using AgeList = std::list<const std::string*>;
    // One user's sessions, and what its log line about ended sessions owes.
    struct UserEntry {
        AgeList by_age;           // this user's sessions, least recently used first
        int64_t next_log_at = 0;  // the earliest time of its next line about ended sessions
        int64_t unlogged = 0;     // sessions ended since its last such line
    };
    using UserMap = std::map<int64_t, UserEntry>;
    struct Session {
        int64_t last_access;
        int64_t user_id;
        std::string user_name;
        AgeList::iterator age;       // this session's place in by_age_
        UserMap::iterator user;      // its user's entry in users_
        AgeList::iterator user_age;  // its place in that entry's by_age
    };
    using SessionMap = std::map<std::string, Session>;

    void RemoveLocked(SessionMap::iterator it);
    // Marks the session as just used: last in both age lists.
    void TouchLocked(Session& session, int64_t now);
    // Links a session into the age list of user_id's entry (made if missing).
    void AttachLocked(SessionMap::iterator it, int64_t user_id);
    // Unlinks a session from its user's age list, dropping an emptied entry.
    void DetachLocked(Session& session);
    // Removes the sessions idle for more than the lifetime at |now|, oldest
    // first, stopping at the first live one.
    void SweepLocked(int64_t now);
    // Ends the least recently used sessions of |user| while it holds more
    // than kMaxSessionsPerUser.
    void BoundUserLocked(UserMap::iterator user, int64_t now);

    // Guards sessions_, by_age_, users_, admin_session_ and clock_.
    std::mutex mutex_;
    SessionMap sessions_;
    AgeList by_age_;  // holds exactly the keys of sessions_
    // Exactly the users that hold a session; their lists together hold
    // exactly the keys of sessions_.
    UserMap users_;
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
