#include "net/user_sessions.h"

#include <ctime>

#include "foundation/debug_log.h"
#include "net/http_message.h"

UserSessions::UserSessions() : clock_([] { return static_cast<int64_t>(std::time(nullptr)); }) {}

void UserSessions::SetClock(Clock clock) {
    std::lock_guard<std::mutex> lock(mutex_);
    clock_ = std::move(clock);
}

void UserSessions::AddSession(const std::string& session_id, int32_t user_id,
                              const std::string& user_name, bool is_admin) {
    std::lock_guard<std::mutex> lock(mutex_);
    const int64_t now = clock_();
    SweepLocked(now);
    auto [it, added] = sessions_.try_emplace(session_id);
    if (added) {
        it->second.age = by_age_.insert(by_age_.end(), &it->first);
    } else {
        by_age_.splice(by_age_.end(), by_age_, it->second.age);
    }
    it->second.last_access = now;
    it->second.user_id = user_id;
    it->second.user_name = user_name;
    if (is_admin) {
        admin_session_ = session_id;
    }
}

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
            it->second.last_access = now;
            by_age_.splice(by_age_.end(), by_age_, it->second.age);
        }
        return true;
    }
    RemoveLocked(it);
    debug_log(4, "Session [%s] expired\n", session_id_for_log(session_id).c_str());
    return false;
}

void UserSessions::RemoveSession(const std::string& session_id) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = sessions_.find(session_id);
    if (it != sessions_.end()) {
        RemoveLocked(it);
    }
}

void UserSessions::RemoveLocked(SessionMap::iterator it) {
    if (it->first == admin_session_) {
        admin_session_.clear();
    }
    by_age_.erase(it->second.age);
    sessions_.erase(it);
}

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

void UserSessions::RemoveUserSessions(int32_t user_id, const std::string& keep_session_id) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = sessions_.begin(); it != sessions_.end();) {
        auto next = std::next(it);
        if (it->second.user_id == user_id && it->first != keep_session_id) {
            RemoveLocked(it);
        }
        it = next;
    }
}

size_t UserSessions::Count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return sessions_.size();
}

int32_t UserSessions::GetUserId(const std::string& session_id) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = sessions_.find(session_id);
    return it == sessions_.end() ? -1 : static_cast<int32_t>(it->second.user_id);
}

std::string UserSessions::GetUserName(const std::string& session_id) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = sessions_.find(session_id);
    return it == sessions_.end() ? std::string() : it->second.user_name;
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

std::string session_id_for_log(const std::string& session_id) {
    if (session_id.size() <= 8) {
        return session_id;
    }
    return session_id.substr(0, 8) + "...";
}
