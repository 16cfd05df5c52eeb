/*
 * Keeps login sessions in memory, finds them by id and by user, and ends them by age, by number
 * per user or on request. Each session sits in two lists ordered by last use, one over the whole
 * store and one in its user's entry; both hold pointers to the keys of sessions_, so a session
 * must leave the lists before its map entry goes. Public methods take mutex_ once, and the methods
 * ending in Locked count on it being held. The functions at the end read the session id from a
 * request and shorten ids for the log.
 */
#include "net/user_sessions.h"

#include <ctime>
#include <vector>

#include "foundation/debug_log.h"
#include "foundation/handoff_jitter.h"
#include "net/http_message.h"

UserSessions::UserSessions() : clock_([] { return static_cast<int64_t>(std::time(nullptr)); }) {}

// The clock is called with mutex_ held, so it must not call back into this object. It counts in
// seconds, like the lifetime its values are compared with.
void UserSessions::SetClock(Clock clock) {
    std::lock_guard<std::mutex> lock(mutex_);
    clock_ = std::move(clock);
}

void UserSessions::AddSession(const std::string& session_id, int32_t user_id,
                              const std::string& user_name, bool is_admin) {
    // A login on a worker meets the loops that check sessions.
    QB_HANDOFF("session add");
    std::lock_guard<std::mutex> lock(mutex_);
    const int64_t now = clock_();
    // Sweeping before the lookup means an expired session with this same id is gone by then, and
    // the login starts a new one.
    SweepLocked(now);
    auto [it, added] = sessions_.try_emplace(session_id);
    Session& session = it->second;
    if (added) {
        session.age = by_age_.insert(by_age_.end(), &it->first);
        AttachLocked(it, user_id);
    } else if (session.user_id != user_id) {
        // The same id entered again for another user moves to that user.
        DetachLocked(session);
        AttachLocked(it, user_id);
    }
    session.user_id = user_id;
    session.user_name = user_name;
    // Needs the session attached to its user. It also makes this session the newest in the user's
    // list, so that BoundUserLocked ends older ones and not this one.
    TouchLocked(session, now);
    if (is_admin) {
        // One id is held at a time: a later admin login replaces it, and the earlier session lives
        // on but fails checks that require admin.
        admin_session_ = session_id;
    }
    BoundUserLocked(session.user, now);
}

// With touch false the check does not prolong the session, though one found expired is still
// removed. A session idle for exactly kSessionLifetimeSeconds passes; one second more ends it.
bool UserSessions::CheckSession(const std::string& session_id, bool admin_required, bool touch) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = sessions_.find(session_id);
    if (it == sessions_.end()) {
        if (touch) {
            debug_log(4, "Failed to find session [%s]\n", session_id_for_log(session_id).c_str());
        }
        return false;
    }
    if (admin_required && session_id != admin_session_) {
        debug_log(4, "Session [%s] exists, but not an admin session\n",
                  session_id_for_log(session_id).c_str());
        return false;
    }
    int64_t now = clock_();
    if (now - it->second.last_access <= kSessionLifetimeSeconds) {
        if (touch) {
            TouchLocked(it->second, now);
        }
        return true;
    }
    RemoveLocked(it);
    debug_log(4, "Session [%s] expired\n", session_id_for_log(session_id).c_str());
    return false;
}

void UserSessions::RemoveSession(const std::string& session_id) {
    QB_HANDOFF("session remove");
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = sessions_.find(session_id);
    if (it != sessions_.end()) {
        RemoveLocked(it);
    }
}

// The map entry goes last, because it holds the list positions and the key that both lists point
// to. The iterator is dead afterwards.
void UserSessions::RemoveLocked(SessionMap::iterator it) {
    if (it->first == admin_session_) {
        admin_session_.clear();
    }
    by_age_.erase(it->second.age);
    DetachLocked(it->second);
    sessions_.erase(it);
}

void UserSessions::TouchLocked(Session& session, int64_t now) {
    session.last_access = now;
    // Splicing moves the node itself, so the stored positions age and user_age stay valid.
    by_age_.splice(by_age_.end(), by_age_, session.age);
    AgeList& own = session.user->second.by_age;
    own.splice(own.end(), own, session.user_age);
}

// The session must not be in a user's list at this point, or its old position there would be lost.
void UserSessions::AttachLocked(SessionMap::iterator it, int64_t user_id) {
    auto user = users_.try_emplace(user_id).first;
    it->second.user = user;
    it->second.user_age = user->second.by_age.insert(user->second.by_age.end(), &it->first);
}

void UserSessions::DetachLocked(Session& session) {
    UserEntry& entry = session.user->second;
    entry.by_age.erase(session.user_age);
    if (entry.by_age.empty()) {
        // The user's log counters go with the entry. session.user is dangling from here until
        // AttachLocked sets it again.
        users_.erase(session.user);
    }
}

// The front of by_age_ is the least recently used, so the first session still alive ends the
// sweep, as long as the clock does not run backwards.
void UserSessions::SweepLocked(int64_t now) {
    int swept = 0;
    while (!by_age_.empty()) {
        auto it = sessions_.find(*by_age_.front());
        if (now - it->second.last_access <= kSessionLifetimeSeconds) {
            break;
        }
        RemoveLocked(it);
        ++swept;
    }
    if (swept > 0) {
        debug_log(5, "Removed %d expired sessions\n", swept);
    }
}

void UserSessions::BoundUserLocked(UserMap::iterator user, int64_t now) {
    // With a bound of 0 the loop would remove the last session too, and with it the entry it is
    // still reading.
    static_assert(kMaxSessionsPerUser >= 1);
    UserEntry& entry = user->second;
    // The entry outlives the loop: it keeps kMaxSessionsPerUser sessions.
    while (entry.by_age.size() > kMaxSessionsPerUser) {
        auto oldest = sessions_.find(*entry.by_age.front());
        // Counts this removal as well: after five silent ones, the next that logs sees 6 and
        // reports one session ended and 5 more.
        ++entry.unlogged;
        // No client of a user comes near the bound, so reaching it is a
        // replayed password or a broken client: worth a warning, but one a
        // minute per user, not one a login, however fast the logins come.
        if (now >= entry.next_log_at) {
            const std::string id = session_id_for_log(oldest->first);
            const std::string& name = oldest->second.user_name;
            if (entry.unlogged == 1) {
                debug_log(3,
                          "User [%s] went past %zu sessions: ended its least recently used [%s]\n",
                          name.c_str(), kMaxSessionsPerUser, id.c_str());
            } else {
                debug_log(3,
                          "User [%s] went past %zu sessions: ended its least recently used [%s] "
                          "and %lld more since the last such line\n",
                          name.c_str(), kMaxSessionsPerUser, id.c_str(),
                          static_cast<long long>(entry.unlogged - 1));
            }
            entry.unlogged = 0;
            entry.next_log_at = now + kSessionBoundLogSeconds;
        }
        RemoveLocked(oldest);
    }
}

// A keep_session_id that is not one of this user's sessions spares none of them.
void UserSessions::RemoveUserSessions(int32_t user_id, const std::string& keep_session_id) {
    QB_HANDOFF("session remove");
    std::lock_guard<std::mutex> lock(mutex_);
    auto user = users_.find(user_id);
    if (user == users_.end()) {
        return;
    }
    // Gathered first: removing the user's last session drops its entry.
    std::vector<SessionMap::iterator> ended;
    ended.reserve(user->second.by_age.size());
    for (const std::string* id : user->second.by_age) {
        if (*id != keep_session_id) {
            ended.push_back(sessions_.find(*id));
        }
    }
    for (auto it : ended) {
        RemoveLocked(it);
    }
}

size_t UserSessions::Count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return sessions_.size();
}

// Gives -1 for an unknown or expired session, and neither prolongs nor removes it.
int32_t UserSessions::GetUserId(const std::string& session_id) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = sessions_.find(session_id);
    // An expired session not yet swept counts for no one.
    if (it == sessions_.end() || clock_() - it->second.last_access > kSessionLifetimeSeconds) {
        return -1;
    }
    return static_cast<int32_t>(it->second.user_id);
}

std::string UserSessions::GetUserName(const std::string& session_id) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = sessions_.find(session_id);
    return it == sessions_.end() ? std::string() : it->second.user_name;
}

// True only for a value with the prefix: "session=abc" gives "abc". Without the prefix, id still
// receives the whole value although the result is false; with the header absent or empty, id is
// left untouched.
bool get_request_session_id(const xHttpRequest& request, std::string& id) {
    static const std::string kPrefix = "session=";
    std::string value;
    if (!request.header.GetHeader("Auth", value, false) || value.empty()) {
        return false;
    }
    if (value.compare(0, kPrefix.size(), kPrefix) != 0) {
        id = value;
        return false;
    }
    id = value.substr(kPrefix.size());
    return true;
}

std::string get_request_user_name(const xHttpRequest& request, UserSessions& sessions) {
    std::string id;
    if (!get_request_session_id(request, id)) {
        return std::string();
    }
    return sessions.GetUserName(id);
}

// An id of ten characters, "0123456789", becomes "01234567...".
std::string session_id_for_log(const std::string& session_id) {
    if (session_id.size() <= 8) {
        return session_id;
    }
    return session_id.substr(0, 8) + "...";
}
