/*
 * Logs users in and out over HTTP and keeps their sessions in the shared server state. Login reads
 * four text members and checks the protocol, then looks up the user, compares digests and adds the
 * session under one hold of the state's mutex. Logout and ping first put the request through
 * authenticate_request and answer unauthorized when it fails.
 */
#include "server/session_routes.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cstdint>
#include <mutex>

#include "foundation/debug_log.h"
#include "foundation/hex.h"
#include "foundation/sha256.h"
#include "net/http_message.h"
#include "net/user_sessions.h"
#include "server/route_support.h"
#include "server/server_state.h"

namespace {

constexpr char kProtocolVersion[] = "2";
constexpr char kAdminUser[] = "admin";
constexpr size_t kSessionIdBytes = 32;

}  // namespace

std::string sha256_hex(const std::string& text) {
    Sha256Context sha;
    sha.Update(text.data(), text.size());
    unsigned char digest[kSha256DigestSize];
    if (!sha.Final(digest)) {
        return "";  // never a digest of zeros that a caller could match
    }
    return bytes_to_hex(digest, sizeof digest);
}

bool check_login_digest(const std::string& user, const std::string& nonce, const std::string& auth,
                        const std::string& stored_hash) {
    // For user "ann", stored hash H and nonce "7" the hashed text is "ann:H:7"; the order and the
    // colons must match what the client hashes.
    const std::string expected = sha256_hex(user + ":" + stored_hash + ":" + nonce);
    // A failed hash gives "", which an empty auth would equal, so that case is refused first. The
    // sizes must agree before the compare, because CRYPTO_memcmp reads expected.size() bytes from
    // both buffers.
    return !expected.empty() && auth.size() == expected.size() &&
           CRYPTO_memcmp(auth.data(), expected.data(), expected.size()) == 0;
}

void handle_login(xSSLSocket&, xHttpRequest& request, xHttpResponse& response) {
    rapidjson::Document doc;
    if (!parse_json_body(request, response, doc, BodyMessages::kLogin)) {
        return;
    }
    std::string user, nonce, auth, protocol;
    if (!get_string_member(doc, "user", user) || !get_string_member(doc, "nonce", nonce) ||
        !get_string_member(doc, "auth", auth) || !get_string_member(doc, "protocol", protocol)) {
        reject_parameters(response, BodyMessages::kLogin);
        return;
    }
    if (protocol != kProtocolVersion) {
        debug_log(2, "invalid protocol version\n");
        response.header.SetStatusCode(kStatusBadRequest);
        return;
    }

    ServerState& state = server_state();
    // The session is added under the lock too, so that a user deleted or
    // re-keyed at the same moment cannot keep a session made from its old
    // entry.
    std::lock_guard<std::mutex> lock(state.mutex);
    // The iterator is read again below for the hash and the id, so the mutex must stay held until
    // the session is added.
    auto it = state.login_users.find(user);
    if (it == state.login_users.end()) {
        debug_log(2, "invalid user ID\n");
        response.header.SetStatusCode(kStatusUnauthorized);
        return;
    }
    if (!check_login_digest(user, nonce, auth, it->second.hash)) {
        response.header.SetStatusCode(kStatusUnauthorized);
        return;
    }
    unsigned char random[kSessionIdBytes];
    // RAND_bytes returns 1 only on success; after any other result the buffer must not become an
    // id, so the login ends without a session.
    if (state.sessions == nullptr || RAND_bytes(random, sizeof random) != 1) {
        debug_log(2, "Failed to make a session id\n");
        response.header.SetStatusCode(kStatusServerError);
        return;
    }
    const std::string session_id = bytes_to_hex(random, sizeof random);
    state.sessions->AddSession(session_id, static_cast<int32_t>(it->second.id), user,
                               user == kAdminUser);
    response.header.SetHeader("Auth", "session=" + session_id);
}

void handle_logout(xSSLSocket&, xHttpRequest& request, xHttpResponse& response) {
    if (!authenticate_request(request, kAccessSession)) {
        response.header.SetStatusCode(kStatusUnauthorized);
        return;
    }
    std::string session_id;
    if (get_request_session_id(request, session_id)) {
        server_state().sessions->RemoveSession(session_id);
    }
}

void handle_ping(xSSLSocket&, xHttpRequest& request, xHttpResponse& response) {
    // Success leaves the response as it came in; only a failed check sets a status.
    if (!authenticate_request(request, kAccessSession)) {
        response.header.SetStatusCode(kStatusUnauthorized);
    }
}
