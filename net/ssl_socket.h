#pragma once

// xSSLSocket: an xSocket with a TLS session on top. Reads block until the
// TLS layer delivers data or the connection fails (a read never returns -1;
// a closed or broken connection yields the bytes read so far and leaves the
// socket closed). Writes hand the library whole records.
//
// Two limits, both off unless the owner sets them, keep a silent peer from
// holding a connection forever: a handshake deadline and an idle limit on
// every wait for the peer's data (and for room to send).

#include <openssl/ssl.h>

#include <string>

#include "net/socket.h"

class xSSLContext;

// Subject and issuer of a peer certificate in OpenSSL's one-line form.
struct CertificateNames {
    char subject[256];
    char issuer[256];
};

class xSSLSocket : public xSocket {
  public:
    xSSLSocket() = default;
    ~xSSLSocket() override;

    // Starts the socket and TLS libraries; once per process, before other
    // threads exist. Returns 1 on success.
    static int InitLibrary();
    static void CleanupLibrary() { xSocket::Cleanup(); }

    // Close, then xSocket::Create.
    bool Create(const char* address, int port);
    // Takes over an accepted handle; the TLS session is not touched.
    void Attach(SocketHandle handle) { xSocket::Attach(handle); }

    // TLS handshake as server or client on the held connection. On failure
    // the session stays attached and the socket open; Close ends both.
    bool Handshake(xSSLContext& context, bool asServer);
    // TCP connect to host:port (through the proxy when one is set), then the
    // client handshake. error gets "Connection failed!", "Proxy connection
    // failed!" or "Proxy SSL handshake failed!"; a failed direct handshake
    // leaves it unchanged.
    bool Connect(xSSLContext& context, const char* host, int port, std::string& error);

    // ms is not used: the read waits for data (bounded only by the idle
    // limit). Returns the bytes read, 0 or more.
    int ReadWithTimeout(char* buffer, int length, int ms) override;
    // All of buffer, or -1 when the socket or session is gone or the
    // connection fails.
    int Write(const char* buffer, int length) override;
    int WriteString(const std::string& text) {
        return Write(text.data(), static_cast<int>(text.size()));
    }

    // Puts bytes back in front of the stream: the next reads return them
    // first. For a reader that took more than its message.
    void Unread(const std::string& data) { unread_.insert(0, data); }

    // Ends the TLS session (close_notify) and closes the socket.
    void Close();

    // Decrypted bytes waiting (in the TLS layer or put back); -1 without a
    // session.
    int GetPendingBytes() const;
    bool HasSession() const { return ssl_ != nullptr; }

    // Peer certificate fingerprints (SHA-1 and SHA-256, as
    // certificate_fingerprint gives them); false and "" without a
    // connection, session or peer certificate.
    bool GetPeerFingerprint(std::string& out) const;
    bool GetPeerFingerprintSha256(std::string& out) const;
    bool GetPeerCertificateNames(CertificateNames& names) const;
    // Name of the negotiated protocol ("TLSv1", "TLSv1.3", ...); "" without
    // a session.
    std::string GetProtocolVersion() const;

    // Connect goes through this HTTP proxy (CONNECT tunnel) when host is
    // not empty. Null texts count as empty.
    void SetProxy(const char* host, int port, const char* user, const char* password);

    // A handshake that is not done within ms fails (negative: no limit).
    void SetHandshakeTimeout(int ms) { handshakeTimeoutMs_ = ms; }
    // A wait for the peer's data or for room to send that lasts longer than
    // ms closes the connection (negative: no limit).
    void SetIdleTimeout(int ms);

  private:
    bool PeerFingerprint(bool sha256, std::string& out) const;

    SSL* ssl_ = nullptr;
    int proxyPort_ = -1;
    std::string proxyHost_;
    std::string proxyUser_;
    std::string proxyPassword_;
    int handshakeTimeoutMs_ = -1;
    int idleTimeoutMs_ = -1;
    // Set after a fatal TLS error: the session must not send close_notify.
    bool fatal_ = false;
    std::string unread_;  // bytes put back by Unread, returned first
};
