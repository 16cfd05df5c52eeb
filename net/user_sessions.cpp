#include "net/user_sessions.h"

#include <ctime>

#include "foundation/debug_log.h"
#include "net/http_message.h"

UserSessions::UserSessions() : clock_([] { return static_cast<int64_t>(std::time(nullptr)); }) {}

void UserSessions::SetClock(Clock clock) {
    std::lock_guard<std::mutex> lock(mutex_);
    clock_ = std::move(clock);
}

void UserSessions::AddSession(const std::string& sessionId, int32_t userId,
                              const std::string& userName, bool isAdmin) {
    std::lock_guard<std::mutex> lock(mutex_);
    const int64_t now = clock_();
    SweepLocked(now);
    auto [it, added] = sessions_.try_emplace(sessionId);
    if (added) {
        it->second.age = byAge_.insert(byAge_.end(), &it->first);
    } else {
        byAge_.splice(byAge_.end(), byAge_, it->second.age);
    }
    it->second.lastAccess = now;
    it->second.userId = userId;
    it->second.userName = userName;
    if (isAdmin) {
        adminSession_ = sessionId;
    }
}

bool UserSessions::CheckSession(const std::string& sessionId, bool adminRequired, bool touch) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = sessions_.find(sessionId);
    if (it == sessions_.end()) {
        if (touch) {
            debug_log(4, "Failed to find session [%s]\n", session_id_for_log(sessionId).c_str());
        }
        return false;
    }
    if (adminRequired && sessionId != adminSession_) {
        debug_log(4, "Session [%s] exists, but not an admin session\n",
                  session_id_for_log(sessionId).c_str());
        return false;
    }
    int64_t now = clock_();
    if (now - it->second.lastAccess <= kSessionLifetimeSeconds) {
        if (touch) {
            it->second.lastAccess = now;
            byAge_.splice(byAge_.end(), byAge_, it->second.age);
        }
        return true;
    }
    RemoveLocked(it);
    debug_log(4, "Session [%s] expired\n", session_id_for_log(sessionId).c_str());
    return false;
}

void UserSessions::RemoveSession(const std::string& sessionId) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = sessions_.find(sessionId);
    if (it != sessions_.end()) {
        RemoveLocked(it);
    }
}

void UserSessions::RemoveLocked(SessionMap::iterator it) {
    if (it->first == adminSession_) {
        adminSession_.clear();
    }
    byAge_.erase(it->second.age);
    sessions_.erase(it);
}

void UserSessions::SweepLocked(int64_t now) {
    int swept = 0;
    while (!byAge_.empty()) {
        auto it = sessions_.find(*byAge_.front());
        if (now - it->second.lastAccess <= kSessionLifetimeSeconds) {
            break;
        }
        RemoveLocked(it);
        ++swept;
    }
    if (swept > 0) {
        debug_log(5, "Removed %d expired sessions\n", swept);
    }
}

void UserSessions::RemoveUserSessions(int32_t userId, const std::string& keepSessionId) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = sessions_.begin(); it != sessions_.end();) {
        auto next = std::next(it);
        if (it->second.userId == userId && it->first != keepSessionId) {
            RemoveLocked(it);
        }
        it = next;
    }
}

size_t UserSessions::Count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return sessions_.size();
}

int32_t UserSessions::GetUserId(const std::string& sessionId) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = sessions_.find(sessionId);
    return it == sessions_.end() ? -1 : static_cast<int32_t>(it->second.userId);
}

std::string UserSessions::GetUserName(const std::string& sessionId) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = sessions_.find(sessionId);
    return it == sessions_.end() ? std::string() : it->second.userName;
}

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

std::string session_id_for_log(const std::string& sessionId) {
    if (sessionId.size() <= 8) {
        return sessionId;
    }
    return sessionId.substr(0, 8) + "...";
}
