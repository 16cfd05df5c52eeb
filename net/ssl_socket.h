#pragma once

// xSSLSocket: an xSocket with a TLS session on top. A read waits for the TLS
// layer's data no longer than its caller allows and never returns -1: a
// closed or broken connection yields the bytes read so far and leaves the
// socket closed, a wait that runs out yields them with the socket open.
// Writes hand the library whole records.
//
// Limits, all off unless the owner sets them, keep a silent peer from holding
// a connection forever: a handshake deadline, an idle limit on every wait for
// the peer's data (and for room to send), and a wait rule with a deadline
// (SetReadWait) for the server's worker that reads a streamed body.

#include <openssl/ssl.h>

#include <string>

#include "net/socket.h"
#include "net/socket_bio.h"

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

    // Close, then xSocket::Create.
    bool Create(const char* address, int port);
    // Takes over an accepted handle; the TLS session is not touched.
    void Attach(SocketHandle handle) { xSocket::Attach(handle); }

    // TLS handshake as server or client on the held connection, within the
    // handshake limit. On failure the session stays attached and the socket
    // open; Close ends both.
    bool Handshake(xSSLContext& context, bool as_server);
    // One step of a handshake that may wait under the SetReadWait rule: done,
    // failed (logged as Handshake logs), or waiting for the peer once the
    // wait ran out (the next step goes on where this one stopped; a passed
    // deadline is a failure).
    enum class HandshakeResult { kDone, kFailed, kWaiting };
    HandshakeResult HandshakeStep(xSSLContext& context, bool as_server);
    // TCP connect to host:port (through the proxy when one is set), then the
    // client handshake. error gets "Connection failed!", "Proxy connection
    // failed!" or "Proxy SSL handshake failed!"; a failed direct handshake
    // leaves it unchanged.
    bool Connect(xSSLContext& context, const char* host, int port, std::string& error);

    // Waits at most ms (negative: no limit of its own) for the first data,
    // then takes what the TLS layer holds, up to length. Returns the bytes
    // read, 0 or more: 0 with the socket open when nothing came within ms
    // (TimedOut() then tells so). With an idle limit set, a wait is never
    // longer than it, and one that runs out closes the connection.
    int ReadWithTimeout(char* buffer, int length, int ms) override;
    // One read under the rule of SetReadWait: the bytes read; 0 with
    // TimedOut() when the wait or the deadline ran out (the socket stays
    // open); 0 with the socket closed when the connection ended or failed.
    int ReadSome(char* buffer, int length);
    // The rule for ReadSome and HandshakeStep: each wait for data lasts at
    // most wait_ms (<= 0: no bound), and none reaches past deadline_ms
    // (steady_now_ms; 0: none).
    void SetReadWait(int wait_ms, int64_t deadline_ms);
    bool TimedOut() const { return wait_.timed_out; }
    // All of buffer, or -1 when the socket or session is gone or the
    // connection fails.
    int Write(const char* buffer, int length) override;
    // One TLS record at most of buffer, for a caller that waits for the
    // handle's readiness itself: the bytes taken (> 0); 0 when the call would
    // wait (WantsWrite tells for which direction); -1, logged as Write logs,
    // when the socket or session is gone or the connection failed.
    int WriteSome(const char* buffer, int length);
    // After a read, write, handshake step or flush that would have waited:
    // whether it waits for room to send (else for data to read). Gathered
    // bytes not yet sent always wait for room.
    bool WantsWrite() const { return want_write_ || pending_gathered_output(wait_) > 0; }
    // Bytes written that the peer has not taken yet: gathered here, or in
    // the socket's send queue (TLS records, so a little more than the
    // plain bytes they carry); -1 when the socket cannot tell.
    int64_t UnsentBytes() const {
        const int64_t queued = QueuedBytes();
        return queued < 0 ? -1 : queued + static_cast<int64_t>(pending_gathered_output(wait_));
    }
    // Gathered bytes not sent yet, and the memory they hold.
    size_t GatheredBytes() const { return pending_gathered_output(wait_); }
    size_t GatheredMemory() const { return gathered_output_memory(wait_); }
    // Sends the gathered bytes: 1 all out, 0 the socket takes no more now
    // (WantsWrite then tells), -1, logged as Write logs, when the socket or
    // session is gone or the connection failed. Waits for room as WriteSome
    // does.
    int Flush();
    // Gathers our close_notify (once) for the next Flush, so it travels with
    // the last reply; Close and CloseForLinger then send no other.
    void SendCloseNotify();

    // The handle is non-blocking (the server's connections): reads and sends
    // that would block wait in poll() under the wait rules, unless no_wait is
    // set, which makes them give up at once (a read returns 0 with
    // TimedOut(), a handshake step kWaiting, WriteSome 0) without logging.
    // send_wait_ms bounds a wait for room to send (<= 0: no bound). Writes
    // are gathered from then on (see the file comment).
    void SetNonBlocking(bool no_wait, int send_wait_ms);
    void SetNoWait(bool no_wait) { wait_.no_wait = no_wait; }
    int WriteString(const std::string& text) {
        return Write(text.data(), static_cast<int>(text.size()));
    }

    // Puts bytes back in front of the stream: the next reads return them
    // first. For a reader that took more than its message.
    void Unread(const std::string& data) { unread_.insert(0, data); }

    // Ends the TLS session (close_notify) and closes the socket, after
    // waiting (at most 2 s) for the peer to close its side.
    void Close();
    // Close without the wait for the peer's close: sends close_notify and
    // ends the sending direction, then gives up the handle when the peer's
    // close is still to come, so an owner of lingering sockets can drain it
    // until the peer closes (and then close it); kInvalidSocket when the
    // socket was closed here.
    SocketHandle CloseForLinger();

    // Decrypted bytes waiting (in the TLS layer or put back); -1 without a
    // session.
    int GetPendingBytes() const;
    // True when a read would find data without waiting for the peer (bytes
    // put back, or records the TLS layer has already taken in).
    bool HasBufferedInput() const;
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
    void SetHandshakeTimeout(int ms) { handshake_timeout_ms_ = ms; }
    // A wait for the peer's data or for room to send that lasts longer than
    // ms closes the connection (negative: no limit).
    void SetIdleTimeout(int ms);

  private:
    bool PeerFingerprint(bool sha256, std::string& out) const;
    // Makes the session and its transport when there is none.
    bool StartSession(xSSLContext& context, bool as_server);
    void LogHandshakeFailure(int kind, int saved_errno);
    // Logs a failed write of error kind (after written bytes; saved_errno:
    // errno just after it); -1.
    int WriteFailed(int kind, int written, int saved_errno);

    SSL* ssl_ = nullptr;
    int proxy_port_ = -1;
    std::string proxy_host_;
    std::string proxy_user_;
    std::string proxy_password_;
    int handshake_timeout_ms_ = -1;
    int idle_timeout_ms_ = -1;
    SocketWaitState wait_;
    // Set after a fatal TLS error: the session must not send close_notify.
    bool fatal_ = false;
    // SSL_shutdown's result once SendCloseNotify has gathered our
    // close_notify: 0 the peer's is still to come, 1 it came; -1 not sent.
    int close_notify_ = -1;
    bool want_write_ = false;
    std::string unread_;  // bytes put back by Unread, returned first
};
