/*
 * Answers requests to list, create, delete and re-key users, plus two traffic requests whose
 * replies carry no figures. Access, and the body where one is needed, are checked before anything
 * else, and whichever step fails also sets the response, so its caller simply returns. The routes
 * that touch users share one server state and work on it under its mutex. Changes go to the
 * storage first and to the in-memory login_users map second, so a storage failure leaves the map
 * as it was. Deleting a user or changing a password drops sessions last, under that same lock.
 */
#include "server/user_routes.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstdint>
#include <mutex>
#include <string>

#include "foundation/debug_log.h"
#include "foundation/handler_turn.h"
#include "net/http_message.h"
#include "net/user_sessions.h"
#include "server/route_support.h"
#include "server/server_state.h"

namespace {

constexpr char kAdminUser[] = "admin";
// Users written between two checkpoints (after the lock is let go).
constexpr int64_t kUsersPerCheckpoint = 256;

// The admin check, the body and its integer member "id" (the user's). False
// once answered.
bool read_user_id(const xHttpRequest& request, xHttpResponse& response, rapidjson::Document& doc,
                  int32_t& id) {
    if (!read_json_request(request, response, kAccessAdmin, doc)) {
        return false;
    }
    // The response is already set on every false return, so callers must leave it alone and just
    // return.
    if (!get_int32_member(doc, "id", id)) {
        reject_parameters(response);
        return false;
    }
    return true;
}

// The first login_users entry (in name order) with |id|; end() after
// answering 400 when there is none (or only the nameless entry).
UserMap::iterator find_login_user(UserMap& users, int64_t id, xHttpResponse& response) {
    // The map is keyed by name, so an id takes a walk over the entries: with "amy" as id 4 and
    // "bob" as id 7, looking for 7 ends at the second entry. The caller must hold the state mutex
    // for as long as it uses the returned iterator.
    for (auto it = users.begin(); it != users.end(); ++it) {
        if (it->second.id == id) {
            if (it->first.empty()) {
                // Stops the search instead of moving on, so a later entry with the same id is not
                // considered and the request is answered as for an unknown user.
                break;
            }
            return it;
        }
    }
    debug_log(2, "unknown user\n");
    response.header.SetStatusCode(kStatusBadRequest);
    return users.end();
}

// Only the id and the hash are filled in. Storing the result over an existing entry therefore puts
// that entry's other fields back to their defaults.
UserInfo login_entry(int64_t id, const std::string& hash) {
    UserInfo user;
    user.id = id;
    user.hash = hash;
    return user;
}

// The common opening of the traffic routes.
void handle_traffic(xHttpRequest& request, xHttpResponse& response, int access_level) {
    // Access comes before parsing, so a refused caller gets 401 whatever its body holds. After
    // that the body must parse and have a "user" string; when it does, the response is left as it
    // came in.
    if (!authenticate_request(request, access_level)) {
        response.header.SetStatusCode(kStatusUnauthorized);
        return;
    }
    rapidjson::Document doc;
    if (!parse_json_body(request, response, doc)) {
        return;
    }
    std::string user;
    if (!get_string_member(doc, "user", user)) {
        reject_parameters(response);
    }
}

}  // namespace

void handle_user_list(xSSLSocket&, xHttpRequest& request, xHttpResponse& response) {
    if (!authenticate_route(request, response, kAccessAdmin)) {
        return;
    }
    // A local copy, filled under the lock and turned into JSON after the lock is released, so a
    // long list does not keep other requests from the state.
    UserMap users;
    {
        ServerState& state = server_state();
        std::lock_guard<std::mutex> lock(state.mutex);
        if (!state.storage.ListUsers(users)) {
            debug_log(2, "failed fetching user list\n");
            response.header.SetStatusCode(kStatusServerError);
            return;
        }
    }
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    writer.StartObject();
    writer.Key("users");
    writer.StartArray();
    CheckpointEvery checkpoints(kUsersPerCheckpoint);
    for (const auto& [name, user] : users) {
        checkpoints.Count();
        writer.StartObject();
        writer.Key("id");
        writer.Int64(user.id);
        writer.Key("name");
        // The length is passed explicitly, so a name containing a zero byte is written whole
        // instead of being cut there.
        writer.String(name.data(), static_cast<rapidjson::SizeType>(name.size()));
        writer.Key("traffic");
        writer.Int64(user.traffic);
        writer.EndObject();
    }
    writer.EndArray();
    writer.EndObject();
    set_json_reply(request, response, std::string(buffer.GetString(), buffer.GetSize()));
}

void handle_user_create(xSSLSocket&, xHttpRequest& request, xHttpResponse& response) {
    rapidjson::Document doc;
    if (!read_json_request(request, response, kAccessAdmin, doc)) {
        return;
    }
    std::string name, hash;
    if (!get_string_member(doc, "user", name) || !get_string_member(doc, "hash", hash)) {
        reject_parameters(response);
        return;
    }
    // Decided by name before the map is consulted, so the answer is 401 whether or not an admin
    // entry exists.
    if (name == kAdminUser) {
        debug_log(2, "can not recreate admin user\n");
        response.header.SetStatusCode(kStatusUnauthorized);
        return;
    }
    // No name, or no password hash: an empty hash is a password anyone can
    // compute the login digest of.
    if (name.empty() || hash.empty()) {
        reject_parameters(response);
        return;
    }
    // Lives outside the locked block because the reply is built after the lock is gone. The
    // starting -1 cannot reach the reply: a negative id from the storage returns early.
    int64_t id = -1;
    {
        ServerState& state = server_state();
        std::lock_guard<std::mutex> lock(state.mutex);
        // This check and the insertion below happen under one lock. Of two simultaneous requests
        // for the same name, the second finds the first one's entry and gets 400.
        if (state.login_users.count(name) != 0) {
            debug_log(2, "user already exists\n");
            response.header.SetStatusCode(kStatusBadRequest);
            return;
        }
        id = state.storage.AddUser(name, hash);
        if (id < 0) {
            debug_log(2, "failed adding user\n");
            response.header.SetStatusCode(kStatusServerError);
            return;
        }
        state.login_users[name] = login_entry(id, hash);
    }
    set_json_reply(request, response, "{\"id\":" + std::to_string(id) + "}");
}

void handle_user_delete(xSSLSocket&, xHttpRequest& request, xHttpResponse& response) {
    rapidjson::Document doc;
    int32_t id = 0;
    if (!read_user_id(request, response, doc, id)) {
        return;
    }
    ServerState& state = server_state();
    std::lock_guard<std::mutex> lock(state.mutex);
    auto it = find_login_user(state.login_users, id, response);
    if (it == state.login_users.end()) {
        return;
    }
    // The request carries only an id, so the admin entry can be recognised only once the lookup
    // has given its name.
    if (it->first == kAdminUser) {
        debug_log(2, "can note delete admin user\n");
        response.header.SetStatusCode(kStatusUnauthorized);
        return;
    }
    if (!state.storage.DeleteUser(id)) {
        debug_log(2, "failed deleting user\n");
        response.header.SetStatusCode(kStatusServerError);
        return;
    }
    // Erasing invalidates the iterator, so it comes after the last use of it, and the sessions are
    // removed by the id from the request.
    state.login_users.erase(it);
    state.sessions->RemoveUserSessions(id);
}

void handle_user_password(xSSLSocket&, xHttpRequest& request, xHttpResponse& response) {
    rapidjson::Document doc;
    int32_t id = 0;
    if (!read_user_id(request, response, doc, id)) {
        return;
    }
    std::string hash;
    if (!get_string_member(doc, "hash", hash) || hash.empty()) {
        reject_parameters(response);
        return;
    }
    std::string caller_session;
    // Needs only the request, so it is done before the lock is taken.
    get_request_session_id(request, caller_session);

    ServerState& state = server_state();
    std::lock_guard<std::mutex> lock(state.mutex);
    auto it = find_login_user(state.login_users, id, response);
    if (it == state.login_users.end()) {
        return;
    }
    if (!state.storage.SetUserHash(id, hash)) {
        debug_log(2, "failed storing the password\n");
        response.header.SetStatusCode(kStatusServerError);
        return;
    }
    it->second = login_entry(id, hash);
    // Sessions opened with the old password end; the caller keeps its own.
    state.sessions->RemoveUserSessions(id, caller_session);
}

void handle_user_stats_traffic(xSSLSocket&, xHttpRequest& request, xHttpResponse& response) {
    handle_traffic(request, response, kAccessSession);
}

void handle_user_stats_traffic_reset(xSSLSocket&, xHttpRequest& request, xHttpResponse& response) {
    handle_traffic(request, response, kAccessAdmin);
}
