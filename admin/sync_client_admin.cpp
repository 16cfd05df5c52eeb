/*
 * Carries each server call over one kept TLS connection. A call first reuses or opens the
 * connection, where a new one must pass the certificate check, then builds the request, sends it
 * and reads the reply. SetServer has to precede Login, which uses up the stored password hash and
 * keeps the server's token in session_; later requests send that token in their Auth header. A
 * failing step returns false with its reason in `error`.
 */
#include "admin/sync_client_admin.h"

#include "admin/admin_json.h"
#include "admin/login_digest.h"
#include "admin/server_trust.h"
#include "foundation/debug_log.h"
#include "net/http_message.h"
#include "net/http_message_reader.h"

namespace {

constexpr int kStatusOk = 200;
// Connection attempts: a second one after the trust prompt, when the server
// gave up on the first while the user read it.
constexpr int kConnectRounds = 2;

}  // namespace

// `prompt` may be null: certificates of unknown servers are then refused without a question.
// `user_data` is handed to it unchanged.
SyncClientAdmin::SyncClientAdmin(ServerTrust& trust, TrustPrompt prompt, void* user_data)
    : user_data_(user_data), trust_(trust), prompt_(prompt) {
    // The handshake takes any certificate; CheckServerCertificate decides
    // before the first byte of a request is sent.
    context_.Create(xSSLContext::kClient, nullptr, this);
}

SyncClientAdmin::~SyncClientAdmin() {
    session_.clear();
    // The connection goes before the context its TLS session was made from.
    connection_.Close();
    context_.Free();
    wipe_text(password_hash_);
}

void SyncClientAdmin::SetServer(const std::string& host, int port, const std::string& user,
                                const std::string& password) {
    host_ = host;
    port_ = port;
    user_ = user;
    // The old hash is wiped first, since a plain assignment could leave its characters behind in
    // memory. The password itself is not stored here, just the hash made from it.
    wipe_text(password_hash_);
    password_hash_ = make_password_hash(user, password);
}

// Asks the socket with two polls that do not wait: nothing may be readable, and it must be
// writable. Bytes the TLS layer has already taken in are invisible to a poll, so GetPendingBytes
// is asked as well.
bool SyncClientAdmin::ConnectionUsable() {
    if (!connection_.IsValid() || !connection_.HasSession()) {
        return false;
    }
    // Between replies the server sends nothing: a readable socket means it
    // closed the connection (or broke the protocol). A closed connection
    // still reads as writable, so writability alone proves nothing.
    return connection_.GetPendingBytes() == 0 && connection_.Poll(false, 0) == 0 &&
           connection_.Poll(true, 0) == 1;
}

bool SyncClientAdmin::EnsureConnected(std::string& error) {
    // A kept connection needs no new certificate check, because Connect closes any connection that
    // did not pass it.
    if (ConnectionUsable()) {
        debug_log(5, "Sync: Keep existing socket\n");
        return true;
    }
    return Connect(error);
}

// kServerWaitMs limits each step by itself: the TCP connect takes it in seconds, hence the
// division by 1000, the handshake and later idle waits in milliseconds. A limit below 1000 would
// come out as 0 seconds.
bool SyncClientAdmin::OpenConnection(std::string& error) {
    connection_.Create(nullptr, 0);
    // xSSLSocket::Connect would wait for the TCP connection without limit.
    if (!connection_.xSocket::Connect(host_.c_str(), port_, kServerWaitMs / 1000)) {
        debug_log(4, "Socket connection failed: %s:%d\n", host_.c_str(), port_);
        error = "Connection failed!";
        connection_.Close();
        return false;
    }
    connection_.SetHandshakeTimeout(kServerWaitMs);
    // Success here says nothing about who the server is; no request may be sent until
    // CheckServerCertificate has agreed.
    if (!connection_.Handshake(context_, false)) {
        error = "SSL handshake failed!";
        connection_.Close();
        return false;
    }
    connection_.SetIdleTimeout(kServerWaitMs);
    return true;
}

bool SyncClientAdmin::Connect(std::string& error) {
    // While the user reads the trust prompt the server may give up on the
    // idle connection; the second round then finds the certificate trusted
    // and asks nothing.
    for (int round = 0; round < kConnectRounds; ++round) {
        bool asked = false;
        if (!OpenConnection(error) || !CheckServerCertificate(error, asked)) {
            // After a refused certificate the handshake is already complete, so a connection left
            // open would pass ConnectionUsable and the next call would send its request over it.
            connection_.Close();
            debug_log(4, "Sync: connection failed\n");
            return false;
        }
        // Say round 0 meets an unknown certificate, the user accepts it and the server has hung up
        // meanwhile: `asked` is true, the connection unusable, and the loop goes on. Round 1
        // connects again, finds the certificate trusted, leaves `asked` false and returns true.
        if (!asked || ConnectionUsable()) {
            debug_log(5, "Sync: Connected over new socket\n");
            return true;
        }
    }
    // Reached only when the user was asked in both rounds and the connection was unusable after
    // each.
    connection_.Close();
    error = "Connection failed!";
    debug_log(4, "Sync: connection failed\n");
    return false;
}

bool SyncClientAdmin::CheckServerCertificate(std::string& error, bool& asked) {
    std::string fingerprint;
    if (!connection_.GetPeerFingerprintSha256(fingerprint)) {
        error = "The server sent no certificate!";
        return false;
    }
    std::string expected;
    switch (trust_.Check(host_, port_, fingerprint, &expected)) {
        case TrustState::kTrusted:
            return true;
        // A changed certificate is refused without a prompt, so the user cannot wave it through
        // from here. The error shows both fingerprints for comparison.
        case TrustState::kChanged:
            debug_log(2, "Sync: certificate of %s:%d changed: SHA-256 %s, trusted %s\n",
                      host_.c_str(), port_, fingerprint.c_str(), expected.c_str());
            error = "The certificate of " + host_ + ":" + std::to_string(port_) +
                    " has changed!\nTrusted SHA-256 fingerprint:\n" + expected + "\nPresented:\n" +
                    fingerprint + "\nThe connection was refused.";
            return false;
        case TrustState::kUnknown:
            break;
    }
    // Tells Connect that time may have passed at the prompt and the connection needs another look.
    asked = true;
    if (prompt_ == nullptr || !prompt_(host_, port_, fingerprint, user_data_)) {
        debug_log(3, "Sync: certificate of %s:%d not trusted (SHA-256 %s)\n", host_.c_str(), port_,
                  fingerprint.c_str());
        error = "The server's certificate was not trusted.";
        return false;
    }
    // Failing to keep the fingerprint is only logged: the user has said yes, so this connection
    // goes on.
    if (!trust_.Trust(host_, port_, fingerprint)) {
        debug_log(2, "Sync: failed to keep the certificate's fingerprint in the settings\n");
    }
    return true;
}

void SyncClientAdmin::Disconnect() {
    // session_ is left alone, so the next Call can reconnect and send the same token.
    connection_.Close();
}

void SyncClientAdmin::BuildRequest(xHttpRequest& request, int method, const std::string& path,
                                   const char* content_type, bool keep_alive) const {
    request.header.SetMethod(method);
    request.header.SetUrl(path);
    // A login asks for a new token, so one left from an earlier login is not sent with it.
    if (path != "/login") {
        request.header.SetHeader("Auth", session_);
    }
    if (content_type != nullptr) {
        request.header.SetHeader("Content-Type", content_type);
    }
    if (gzip_) {
        request.header.SetHeader("Accept-Encoding", "gzip");
    }
    if (keep_alive) {
        request.header.SetKeepAlive(true);
    }
}

bool SyncClientAdmin::Call(int method, const char* path, const std::string* json,
                           const char* content_type, bool keep_alive, xHttpResponse& reply,
                           std::string& error, bool progress) {
    if (!EnsureConnected(error)) {
        return false;
    }
    xHttpRequest request;
    BuildRequest(request, method, path, content_type, keep_alive);
    // Null means a request without a body; an empty text still goes through SetBody.
    if (json != nullptr) {
        request.SetBody(*json);
    }
    return SendRequest(request, reply, error, progress);
}

bool SyncClientAdmin::SendRequest(xHttpRequest& request, xHttpResponse& reply, std::string& error,
                                  bool progress) {
    std::string text = request.Serialize();
    int sent = connection_.WriteString(text);
    debug_log(5, "Write %u bytes to socket: %d (really sent: %d)\n",
              static_cast<unsigned>(text.size()), connection_.GetHandle(), sent);
    // Request bodies carry password hashes and login digests.
    wipe_text(text);
    // Adding just positive results keeps an error value from lowering the count.
    if (sent > 0) {
        bytes_sent_ += sent;
    }
    if (!ReadResponse(reply, error, progress)) {
        return false;
    }
    const int status = reply.header.GetStatusCode();
    debug_log(5, "HTTP response code: %d\n", status);
    if (status == kStatusOk) {
        return true;
    }
    // Any status but 200 is a failure, even 201 or 204. A missing document would read "404 (Not
    // Found)" if the server sends that status text.
    error = std::to_string(status) + " (" + reply.header.GetStatusText() + ")";
    return false;
}

bool SyncClientAdmin::ReadResponse(xHttpResponse& reply, std::string& error, bool progress) {
    std::string text;
    // Each read waits the server's full limit: the socket honours the
    // time-out it is given, and a busy server may take a while to answer.
    if (!read_http_message(connection_, text, progress, kServerWaitMs)) {
        debug_log(2, "Sync: error reading reply\n");
        error = "Read error";
        // Whatever of the reply is still to come must not be read as the
        // next call's.
        connection_.Close();
        return false;
    }
    debug_log(5, "Sync: got %u bytes reply\n", static_cast<unsigned>(text.size()));
    bytes_received_ += static_cast<int64_t>(text.size());
    // A read can succeed and still bring no text; that counts as a failure too, so Parse does not
    // see an empty reply.
    if (text.empty()) {
        debug_log(2, "Sync: got empty reply\n");
        error = "Read error";
        return false;
    }
    reply.Parse(text);
    return true;
}

bool SyncClientAdmin::Login(std::string& error) {
    BusyScope busy(busy_);
    debug_log(5, "Sync::Login\n");
    std::string nonce;
    // Each step runs only if `ok` still holds, instead of returning early, so every path reaches
    // the wipe of the password hash below.
    bool ok = EnsureConnected(error);
    if (ok) {
        debug_log(5, "Sync::Login send request\n");
        ok = make_login_nonce(nonce);
        if (!ok) {
            error = "Failed to make a login nonce!";
        }
    }
    xHttpResponse reply;
    if (ok) {
        // The body gets the user, the nonce and this digest; the password hash itself is not
        // passed to make_login_body.
        std::string auth = make_login_auth_from_hash(user_, password_hash_, nonce);
        std::string body = make_login_body(user_, nonce, auth);
        xHttpRequest request;
        BuildRequest(request, kHttpPost, "/login", "application/json", true);
        request.SetBody(body);
        wipe_text(body);
        ok = SendRequest(request, reply, error, false);
    }
    // The hash serves one attempt, successful or not: another Login needs SetServer first.
    wipe_text(password_hash_);
    if (!ok) {
        // The next attempt then starts on a new connection, certificate check included.
        Disconnect();
        return false;
    }
    // BuildRequest sends this value back as the Auth header of the calls that follow.
    reply.header.GetHeader("Auth", session_, false);
    return true;
}

bool SyncClientAdmin::GetServerFingerprint(std::string& out) const {
    // The trust check does not use this value; it reads its own through GetPeerFingerprintSha256.
    return connection_.GetPeerFingerprint(out);
}
