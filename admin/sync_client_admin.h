#pragma once

// SyncClientAdmin: the administration tool's REST client of the sync server.
// It keeps one TLS connection, reused from call to call while the server keeps
// it open, and the session the last login received. Every call is
// synchronous: it sends one request and waits for the whole reply. A call
// that fails returns false (or -1) and leaves its error text in `error`; the
// texts are fixed ones or "<status> (<reason phrase>)"; a call that succeeds
// leaves `error` as it was.
//
// The server is identified by its certificate: each new connection's
// certificate must carry the SHA-256 fingerprint kept for the host and port
// (ServerTrust). A server seen for the first time is put to the trust prompt;
// a certificate that differs from the kept one is refused before any request
// is sent. The password is held only as its hash, and only until the next
// login has used it.
//
// Single-threaded: one object is used by one thread, one call at a time.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "admin/admin_records.h"
#include "net/ssl_context.h"
#include "net/ssl_socket.h"

class File64;
class ServerTrust;
class xHttpRequest;
class xHttpResponse;

// Decides whether to trust a server seen for the first time; `fingerprint` is
// the SHA-256 fingerprint of its certificate as "aa:bb:...".
using TrustPrompt = bool (*)(const std::string& host, int port, const std::string& fingerprint,
                             void* user_data);

// The longest wait for the server: to connect, for the handshake, and for
// each piece of a reply. A server that stops answering fails the call.
inline constexpr int kServerWaitMs = 30000;

class SyncClientAdmin {
  public:
    // `prompt` may be null: servers not trusted yet are then refused.
    SyncClientAdmin(ServerTrust& trust, TrustPrompt prompt, void* user_data);
    virtual ~SyncClientAdmin();
    SyncClientAdmin(const SyncClientAdmin&) = delete;
    SyncClientAdmin& operator=(const SyncClientAdmin&) = delete;

    // Keeps the server and the credentials for the next login; the
    // connection is not touched.
    void SetServer(const std::string& host, int port, const std::string& user,
                   const std::string& password);

    // Reuses the connection while it is open at both ends, else Connect.
    bool EnsureConnected(std::string& error);
    // A new connection: TCP, the TLS handshake, then the certificate check.
    bool Connect(std::string& error);
    void Disconnect();

    // Writes the request and reads the reply; true only for status 200.
    bool SendRequest(xHttpRequest& request, xHttpResponse& reply, std::string& error,
                     bool progress);
    bool ReadResponse(xHttpResponse& reply, std::string& error, bool progress);

    // Logs in with the credentials of SetServer and keeps the session. A
    // failed login closes the connection. The credentials are wiped after
    // the attempt.
    bool Login(std::string& error);
    // SHA-1 fingerprint of the certificate on the open connection.
    bool GetServerFingerprint(std::string& out) const;

    bool ListUsers(std::vector<AdminUserInfo>& list, std::string& error);
    // The new user's id; -1 on failure (the error text is set only when the
    // exchange failed: a refused user row comes back as id -1 with status 200).
    int CreateUser(const std::string& name, const std::string& password, std::string& error);
    bool DeleteUser(int id, std::string& error);
    bool SetUserPassword(int id, const std::string& name, const std::string& password,
                         std::string& error);

    bool ListDocuments(std::vector<AdminDocumentInfo>& list, std::string& error);
    bool DeleteDocument(int id, std::string& error);
    // Writes the document (decoded when it came gzip-coded) to `path`
    // through "<path>.part", which replaces `path` only once every byte is
    // on disk: a failed download leaves an existing file as it was.
    bool DownloadDocument(int id, const std::string& path, std::string& error, bool progress);
    int AddDocument(const AdminDocumentInfo& document, std::string& error);
    // Streams the file as the document's content; status 201 is success.
    bool UploadDocument(const std::string& path, int id, std::string& error);
    bool Logout(std::string& error);
    bool Ping(std::string& error);

    // A call is under way; it may be waiting in a nested main loop for the
    // trust prompt, so the owner must not start another one.
    bool IsBusy() const { return busy_ > 0; }
    const std::string& GetSession() const { return session_; }
    int64_t GetBytesSent() const { return bytes_sent_; }
    int64_t GetBytesReceived() const { return bytes_received_; }

  private:
    // Counts a call under way for IsBusy.
    class BusyScope {
      public:
        explicit BusyScope(int& depth) : depth_(depth) { ++depth_; }
        ~BusyScope() { --depth_; }
        BusyScope(const BusyScope&) = delete;
        BusyScope& operator=(const BusyScope&) = delete;

      private:
        int& depth_;
    };

    // Request line and the headers every call sends.
    void BuildRequest(xHttpRequest& request, int method, const std::string& path,
                      const char* content_type, bool keep_alive) const;
    // EnsureConnected, then SendRequest of a request built by BuildRequest
    // with `json` as its body when not null.
    bool Call(int method, const char* path, const std::string* json, const char* content_type,
              bool keep_alive, xHttpResponse& reply, std::string& error, bool progress = false);
    // POSTs {"id": id} to `path`.
    bool PostId(const char* path, int id, xHttpResponse& reply, std::string& error,
                bool progress = false);
    // POSTs the body `make_body` builds around the password hash of `name`
    // and `password`; the hash and the body are wiped after.
    bool PostWithHash(const char* path, const std::string& name, const std::string& password,
                      const std::function<std::string(const std::string&)>& make_body,
                      xHttpResponse& reply, std::string& error);
    // Streams `size` bytes of `file` after a request head that `head_sent`
    // says went out whole. A body that does not go out whole (nothing of it
    // when the head failed) closes the connection, which is then out of
    // step, and sets the error.
    bool SendUploadBody(File64& file, int64_t size, bool head_sent, std::string& error);
    // The connection holds a session and the server has neither closed it
    // nor sent anything unasked.
    bool ConnectionUsable();
    // The certificate check of a new connection; `asked` tells whether the
    // trust prompt ran.
    bool CheckServerCertificate(std::string& error, bool& asked);
    bool OpenConnection(std::string& error);

    void* user_data_;
    int port_ = -1;
    std::string host_;
    std::string user_;
    std::string password_hash_;  // wiped after each login
    xSSLContext context_;
    xSSLSocket connection_;
    std::string session_;  // the login reply's whole Auth value ("session=...")
    bool gzip_ = true;
    int64_t bytes_sent_ = 0;
    int64_t bytes_received_ = 0;
    ServerTrust& trust_;
    TrustPrompt prompt_;
    int busy_ = 0;  // depth of calls under way
};
