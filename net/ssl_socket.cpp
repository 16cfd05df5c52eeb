/*
 * Runs TLS sessions over a plain socket by giving OpenSSL a BIO that works from wait_: callers set
 * their time limits there, and read back from it whether a wait ran out. StartSession creates the
 * session, HandshakeStep drives it, ReadSome, Write and WriteSome carry data, and CloseForLinger
 * tears it down. Blocking callers wait inside these calls, while an event loop turns waiting off
 * with SetNonBlocking and learns from want_write_ which readiness to wait for. fatal_ and
 * close_notify_ carry the outcome of earlier I/O to the close, where they decide whether a
 * close_notify is still sent and whether the socket lingers.
 */
#include "net/ssl_socket.h"

#include <errno.h>
#include <openssl/err.h>
#include <openssl/x509.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/debug_log.h"
#include "net/http_get.h"
#include "net/socket_bio.h"
#include "net/ssl_context.h"

namespace {

// Bytes handed to one SSL_write: one full TLS record.
constexpr int kWriteChunk = 16384;
// How long Close waits for the peer's close_notify (or its end of stream)
// after sending ours, so unread data of the peer cannot turn our close into
// a reset that destroys the last reply.
constexpr int kCloseLingerMs = 2000;
// Wait between retries of a read that wants data, without an idle limit.
constexpr int kReadRetryWaitMs = 5000;

// Steady time, so a change of the system clock during a close neither cuts the linger short nor
// prolongs it.
int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Text of the oldest queued error, or of the kind when nothing is queued.
std::string queued_or_kind_text(int kind) {
    // ERR_get_error takes the entry off the queue, so a second call would report the next one.
    unsigned long code = ERR_get_error();
    return ssl_error_code_text(code != 0 ? code : static_cast<unsigned long>(kind));
}

}  // namespace

// May block for the linger time when the peer has not answered our close_notify, unless waiting
// was turned off with SetNonBlocking.
xSSLSocket::~xSSLSocket() {
    Close();
}

int xSSLSocket::InitLibrary() {
    xSocket::Startup();
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    return OPENSSL_init_ssl(0, nullptr);
}

// Close resets wait_, so limits and the non-blocking mode set for an earlier connection have to be
// set again after this.
bool xSSLSocket::Create(const char* address, int port) {
    Close();
    if (!xSocket::Create(address, port)) {
        return false;
    }
    wait_.handle = handle_;
    wait_.applied_ms = 0;  // a new socket has no receive time-out
    return true;
}

// Does nothing when a session exists, which lets HandshakeStep call it on every step. On failure
// the socket is closed as well, so the caller has nothing left to retry on.
bool xSSLSocket::StartSession(xSSLContext& context, bool as_server) {
    if (ssl_ != nullptr) {
        return true;
    }
    ERR_clear_error();
    ssl_ = context.GetHandle() != nullptr ? SSL_new(context.GetHandle()) : nullptr;
    wait_.handle = handle_;
    // The BIO works through a pointer to wait_, so later changes of limits reach it without
    // touching the session, and wait_ must stay in place while the session lives.
    BIO* bio = ssl_ != nullptr ? new_socket_bio(&wait_) : nullptr;
    if (bio == nullptr) {
        debug_log(2, "SSL handshake failed: %s\n", ssl_last_error_text().c_str());
        if (ssl_ != nullptr) {
            SSL_free(ssl_);
            ssl_ = nullptr;
        }
        xSocket::Close();
        return false;
    }
    // The session now owns the BIO: with one BIO for both directions a single reference passes to
    // it, and SSL_free releases it.
    SSL_set_bio(ssl_, bio, bio);
    if (as_server) {
        SSL_set_accept_state(ssl_);
        // One recv takes whole records (and what follows them) instead of a
        // record header and then its body.
        SSL_set_read_ahead(ssl_, 1);
    } else {
        SSL_set_connect_state(ssl_);
    }
    return true;
}

void xSSLSocket::LogHandshakeFailure(int kind, int saved_errno) {
    std::string text = ssl_last_error_text();
    if (kind == SSL_ERROR_SYSCALL) {
        debug_log(2, "SSL handshake IO error: %d, %s\n", wsa_code_from_errno(saved_errno),
                  text.c_str());
    } else {
        debug_log(2, "SSL handshake error: %s\n", text.c_str());
    }
}

// Goes on with the handshake as far as the socket allows. kWaiting keeps the session, and the
// caller calls again once the readiness told by want_write_ is there; kFailed is final for this
// session.
xSSLSocket::HandshakeResult xSSLSocket::HandshakeStep(xSSLContext& context, bool as_server) {
    if (!StartSession(context, as_server)) {
        return HandshakeResult::kFailed;
    }
    for (;;) {
        // SSL_get_error also looks at the thread's error queue, so an entry left by another
        // connection on this thread would turn a plain wait into a failure.
        ERR_clear_error();
        int r = SSL_do_handshake(ssl_);
        // Saved at once, because the calls that follow may overwrite errno before it is logged.
        int saved_errno = errno;
        if (r > 0) {
            return HandshakeResult::kDone;
        }
        int kind = SSL_get_error(ssl_, r);
        if (kind == SSL_ERROR_NONE) {
            continue;
        }
        if (kind == SSL_ERROR_WANT_READ || kind == SSL_ERROR_WANT_WRITE) {
            want_write_ = kind == SSL_ERROR_WANT_WRITE;
            if (wait_.no_wait) {
                return HandshakeResult::kWaiting;
            }
            // Checked before timed_out, so a deadline that has passed is logged here and gives
            // kFailed, and Handshake does not log it a second time. A deadline of 0 means none.
            if (wait_.deadline_ms > 0 && steady_now_ms() >= wait_.deadline_ms) {
                debug_log(4, "SSL handshake timed out after %d msec (socket=%d)\n",
                          handshake_timeout_ms_, handle_);
                return HandshakeResult::kFailed;
            }
            if (wait_.timed_out) {
                return HandshakeResult::kWaiting;
            }
            if (kind == SSL_ERROR_WANT_WRITE && wait_.send_timed_out) {
                LogHandshakeFailure(SSL_ERROR_SYSCALL, EAGAIN);
                return HandshakeResult::kFailed;
            }
            continue;  // an interrupted call: try again
        }
        LogHandshakeFailure(kind, saved_errno);
        return HandshakeResult::kFailed;
    }
}

// Blocking handshake from a fresh session: an existing one is freed first, since StartSession
// would otherwise keep it. After a failure the socket is left for the caller to close, except when
// no session could be made and StartSession has closed it.
bool xSSLSocket::Handshake(xSSLContext& context, bool as_server) {
    if (ssl_ != nullptr) {
        SSL_free(ssl_);
        ssl_ = nullptr;
    }
    // The whole handshake runs under one deadline when there is a limit.
    const int saved_wait = wait_.wait_ms;
    const int64_t saved_deadline = wait_.deadline_ms;
    wait_.wait_ms = 0;
    // A negative limit gives 0, no deadline. With the clock at 50000 a limit of 3000 ends at
    // 53000, and a limit of 0 counts as 1 ms.
    wait_.deadline_ms =
        handshake_timeout_ms_ >= 0 ? steady_now_ms() + std::max(handshake_timeout_ms_, 1) : 0;
    HandshakeResult result = HandshakeStep(context, as_server);
    if (result == HandshakeResult::kWaiting) {
        debug_log(4, "SSL handshake timed out after %d msec (socket=%d)\n", handshake_timeout_ms_,
                  handle_);
    }
    // Without this, later reads would run under the handshake's deadline and give up as soon as it
    // had passed.
    wait_.wait_ms = saved_wait;
    wait_.deadline_ms = saved_deadline;
    return result == HandshakeResult::kDone;
}

bool xSSLSocket::Connect(xSSLContext& context, const char* host, int port, std::string& error) {
    // Keeps the low 16 bits, so 65979 becomes 443.
    port &= 0xffff;
    if (!proxy_host_.empty()) {
        std::string head;
        std::string data;
        std::vector<std::string> lines;
        SocketHandle tunnel =
            CHttpGet::ConnectProxy(proxy_host_.c_str(), proxy_port_, proxy_user_.c_str(),
                                   proxy_password_.c_str(), host, port, head, data, lines);
        if (tunnel <= 0) {
            error = "Proxy connection failed!";
            return false;
        }
        // The old session and socket go before the tunnel is attached; StartSession then copies
        // the new handle into wait_ for the BIO.
        Close();
        Attach(tunnel);
        if (!Handshake(context, false)) {
            error = "Proxy SSL handshake failed!";
            return false;
        }
        return true;
    }
    if (!xSocket::Connect(host, port, 0)) {
        debug_log(4, "Socket connection failed: %s:%d\n", host != nullptr ? host : "", port);
        error = "Connection failed!";
        return false;
    }
    return Handshake(context, false);
}

// A deadline of 0 means none; a wait of 0 leaves each single wait unlimited.
void xSSLSocket::SetReadWait(int wait_ms, int64_t deadline_ms) {
    wait_.wait_ms = wait_ms;
    wait_.deadline_ms = deadline_ms;
}

// A loop has to ask this before it waits for the socket to turn readable: with read-ahead the TLS
// layer may already have taken the bytes off the socket. SSL_has_pending counts records not yet
// decrypted too, so true does not promise that a read yields data.
bool xSSLSocket::HasBufferedInput() const {
    return !unread_.empty() || (ssl_ != nullptr && SSL_has_pending(ssl_) != 0);
}

// Waits for the shorter of ms and the idle limit, and closes the connection only when the idle
// limit was the one that ran out. With an idle limit of 30000, ms 60000 or -1 waits 30000 and then
// closes, while ms 5000 waits 5000 and returns 0 with the socket open.
int xSSLSocket::ReadWithTimeout(char* buffer, int length, int ms) {
    int wait = ms >= 0 ? std::max(ms, 1) : 0;
    const bool idle_bound = idle_timeout_ms_ >= 0 && (wait == 0 || wait > idle_timeout_ms_);
    if (idle_bound) {
        wait = std::max(idle_timeout_ms_, 1);
    }
    const int saved_wait = wait_.wait_ms;
    const int64_t saved_deadline = wait_.deadline_ms;
    SetReadWait(wait, 0);
    int total = ReadSome(buffer, length);
    // Whatever the TLS layer holds already comes with the first data.
    while (total > 0 && total < length && ssl_ != nullptr && SSL_pending(ssl_) > 0) {
        // SSL_pending counts decrypted bytes only, so this read is served from memory and does not
        // wait.
        int more = ReadSome(buffer + total, length - total);
        if (more <= 0) {
            break;
        }
        total += more;
    }
    SetReadWait(saved_wait, saved_deadline);
    // A ReadSome that closed the socket has also reset wait_, so timed_out is still set here only
    // when nothing arrived in time.
    if (total == 0 && wait_.timed_out && idle_bound && ssl_ != nullptr) {
        debug_log(4, "Connection idle for more than %d sec, closing (socket=%d)\n",
                  idle_timeout_ms_ / 1000, handle_);
        Close();
    }
    return total;
}

// Returns the bytes read, or 0 for everything else. A 0 with wait_.timed_out set means nothing has
// come yet and the socket is still open; after the peer's end or an error the socket has been
// closed.
int xSSLSocket::ReadSome(char* buffer, int length) {
    wait_.timed_out = false;
    if (ssl_ == nullptr || length <= 0) {
        return 0;
    }
    if (!unread_.empty()) {
        // Kept bytes precede whatever TLS still holds, so they go first and alone: with 10 kept
        // and room for 4, the call returns 4, leaves 6 and does not touch the session.
        size_t n = std::min(unread_.size(), static_cast<size_t>(length));
        unread_.copy(buffer, n);
        unread_.erase(0, n);
        return static_cast<int>(n);
    }
    for (;;) {
        ERR_clear_error();
        int r = SSL_read(ssl_, buffer, length);
        int saved_errno = errno;
        if (r > 0) {
            return r;
        }
        int kind = SSL_get_error(ssl_, r);
        switch (kind) {
            case SSL_ERROR_WANT_READ:
            case SSL_ERROR_WANT_WRITE: {
                bool for_write = kind == SSL_ERROR_WANT_WRITE;
                // A read can need to send, for example when TLS answers a key update, so the
                // caller must wait for the readiness named here and not assume it is readability.
                want_write_ = for_write;
                if (wait_.no_wait) {
                    // Nothing more for now: the caller waits for readiness.
                    wait_.timed_out = true;
                    return 0;
                }
                debug_log(4, for_write ? "SSL read: SSL_ERROR_WANT_WRITE\n"
                                       : "SSL read: SSL_ERROR_WANT_READ\n");
                if (wait_.timed_out) {
                    return 0;  // nothing came in time; the socket stays open
                }
                if (for_write && wait_.send_timed_out) {
                    // Set before Close, which would otherwise try to send a close_notify through a
                    // connection that takes no more bytes.
                    fatal_ = true;
                    Close();
                    return 0;
                }
                continue;  // an interrupted call: try again
            }
            case SSL_ERROR_NONE:
                debug_log(3, "SSL read error: none\n");
                return 0;
            case SSL_ERROR_SYSCALL: {
                int code = GetSocketError();
                // errno counts only when the call itself failed and the socket reports no error of
                // its own. If code stays 0, the connection is closed without a log line.
                if (code == 0 && r < 0) {
                    code = wsa_code_from_errno(saved_errno);
                }
                if (code != 0) {
                    debug_log(3, "SSL read TCP error: %d (%s)\n", code,
                              wsa_error_text(code).c_str());
                }
                fatal_ = true;
                Close();
                return 0;
            }
            case SSL_ERROR_ZERO_RETURN:
                debug_log(5, "SSL read error: SSL_ERROR_ZERO_RETURN\n");
                // The peer's close_notify is an orderly end, so fatal_ stays unset and Close
                // answers with ours. Both are then exchanged, and the socket does not linger.
                Close();
                return 0;
            default:
                debug_log(3, "SSL read error: %d (%s)\n", kind, queued_or_kind_text(kind).c_str());
                fatal_ = true;
                Close();
                return 0;
        }
    }
}

// Sends the whole buffer or returns -1, even if part of it has gone out, so a caller cannot resume
// after a failure. 40000 bytes go as 16384, 16384 and 7232.
int xSSLSocket::Write(const char* buffer, int length) {
    if (!IsValid() || ssl_ == nullptr) {
        return -1;
    }
    ERR_clear_error();
    int written = 0;
    while (length > 0) {
        // After a wait OpenSSL demands the same write again; written and length change only on
        // success, so the retry repeats the same pointer and size.
        int r = SSL_write(ssl_, buffer + written, std::min(length, kWriteChunk));
        const int saved_errno = errno;
        if (r > 0) {
            length -= r;
            written += r;
            continue;
        }
        int kind = SSL_get_error(ssl_, r);
        switch (kind) {
            case SSL_ERROR_NONE:
                debug_log(3, "SSL_write(): SSL_ERROR_NONE\n");
                continue;
            case SSL_ERROR_WANT_READ:
            case SSL_ERROR_WANT_WRITE: {
                bool for_write = kind == SSL_ERROR_WANT_WRITE;
                debug_log(4, for_write ? "SSL_write(): SSL_ERROR_WANT_WRITE\n"
                                       : "SSL_write(): SSL_ERROR_WANT_READ\n");
                // A blocking socket reports this only when its time-out ran
                // out; a non-blocking one waits here.
                if (wait_.send_timed_out || wait_.timed_out ||
                    Poll(for_write, idle_timeout_ms_) == 0) {
                    debug_log(3, "SSL write error (sent so far %d): %s\n", written,
                              "peer stopped reading");
                    return -1;
                }
                continue;
            }
            default:
                return WriteFailed(kind, written, saved_errno);
        }
    }
    // Gathered bytes go out before the caller waits for an answer.
    while (pending_gathered_output(wait_) > 0) {
        const int flushed = Flush();
        if (flushed < 0) {
            return -1;
        }
        // 0 from Flush means the socket is full: wait until it takes more, for the idle limit at
        // most, then flush again.
        if (flushed == 0 && (wait_.send_timed_out || Poll(true, idle_timeout_ms_) == 0)) {
            debug_log(3, "SSL write error (sent so far %d): %s\n", written, "peer stopped reading");
            return -1;
        }
    }
    return written;
}

// Returns 1 when nothing is left to send, 0 when the socket took only part, and -1 when there is
// no session or the send failed.
int xSSLSocket::Flush() {
    want_write_ = false;
    if (pending_gathered_output(wait_) == 0) {
        return IsValid() && ssl_ != nullptr ? 1 : -1;
    }
    if (!IsValid() || ssl_ == nullptr) {
        return -1;
    }
    const int flushed = flush_gathered_output(wait_);
    if (flushed < 0) {
        // As a send that fails inside the TLS layer reports it.
        return WriteFailed(SSL_ERROR_SYSCALL, 0, errno);
    }
    // Tells a loop to wait for writability and then call Flush again.
    want_write_ = flushed == 0;
    return flushed;
}

// Sends our close_notify ahead of the close, leaving the socket open. It is skipped before the
// handshake is done or after a fatal error, when the session may not send one.
void xSSLSocket::SendCloseNotify() {
    if (close_notify_ >= 0 || ssl_ == nullptr || !IsValid() || fatal_ ||
        !SSL_is_init_finished(ssl_)) {
        return;
    }
    ERR_clear_error();
    const int r = SSL_shutdown(ssl_);
    ERR_clear_error();
    if (r >= 0) {
        // 0 means ours is out and the peer's has not been seen, 1 that both are exchanged. A
        // failure leaves -1, so CloseForLinger tries once more.
        close_notify_ = r;
    }
}

// Common end of Write, WriteSome and Flush. Unlike a failed read it mostly leaves the socket open
// and just sets fatal_, so the caller still has to close it; only the peer's close_notify closes
// it here.
int xSSLSocket::WriteFailed(int kind, int written, int saved_errno) {
    switch (kind) {
        case SSL_ERROR_SYSCALL: {
            // The send failed (a reset, a peer gone): its code is the
            // socket's, not a TLS one.
            const int code = GetSocketError();
            // The socket's own error comes first, then the errno saved right after the call; with
            // neither, the peer is taken to have closed.
            const std::string text = code != 0          ? wsa_error_text(code)
                                     : saved_errno != 0 ? std::strerror(saved_errno)
                                                        : "the peer closed the connection";
            debug_log(3, "SSL write error (sent so far %d): %s\n", written, text.c_str());
            fatal_ = true;
            break;
        }
        case SSL_ERROR_SSL:
            debug_log(3, "SSL_write(): SSL_ERROR_SSL (%s)\n", ssl_last_error_text().c_str());
            fatal_ = true;
            break;
        case SSL_ERROR_WANT_X509_LOOKUP:
            debug_log(3, "SSL_write(): SSL_ERROR_WANT_X509_LOOKUP\n");
            break;
        case SSL_ERROR_ZERO_RETURN:
            debug_log(4,
                      "SSL_write(): SSL_ERROR_ZERO_RETURN: The SSL connection has been "
                      "closed.\n");
            Close();
            break;
        default:
            debug_log(3, "SSL write error (sent so far %d): %s\n", written,
                      queued_or_kind_text(kind).c_str());
            fatal_ = true;
            break;
    }
    return -1;
}

// Hands over one record at most and does not loop. A positive result means that the TLS layer took
// the bytes, which may stay gathered until Flush; after 0 the caller must offer the same bytes
// again once the socket is ready.
int xSSLSocket::WriteSome(const char* buffer, int length) {
    want_write_ = false;
    if (!IsValid() || ssl_ == nullptr) {
        return -1;
    }
    ERR_clear_error();
    int r = SSL_write(ssl_, buffer, std::min(length, kWriteChunk));
    const int saved_errno = errno;
    if (r > 0) {
        return r;
    }
    int kind = SSL_get_error(ssl_, r);
    switch (kind) {
        case SSL_ERROR_WANT_WRITE:
        case SSL_ERROR_WANT_READ:
            want_write_ = kind == SSL_ERROR_WANT_WRITE;
            return 0;
        default:
            return WriteFailed(kind, 0, saved_errno);
    }
}

// Call once the socket exists, since the handle is copied here, and again after each Close, which
// resets wait_. This sets only how the BIO behaves, not the mode of the handle itself. As writes
// are gathered from now on, a caller of WriteSome must also call Flush.
void xSSLSocket::SetNonBlocking(bool no_wait, int send_wait_ms) {
    wait_.handle = handle_;
    wait_.non_blocking = true;
    wait_.gather_writes = true;
    wait_.no_wait = no_wait;
    wait_.send_wait_ms = send_wait_ms;
}

void xSSLSocket::Close() {
    // Read first, because CloseForLinger resets wait_.
    const bool no_wait = wait_.no_wait;
    SocketHandle lingering = CloseForLinger();
    if (lingering == kInvalidSocket) {
        return;
    }
    if (no_wait) {
        close_socket_handle(lingering);  // the caller may not wait
        return;
    }
    // Our close_notify is out; whatever the peer still sends is read and
    // dropped until it closes too (or the linger time ends), so unread data
    // cannot turn the close into a reset that destroys the last reply.
    xSocket socket;
    socket.Attach(lingering);
    const int64_t deadline = now_ms() + kCloseLingerMs;
    while (!socket.DiscardArrived()) {
        // The time left of one fixed deadline: 500 ms into the linger 1500 remain, and past the
        // end the wait is 0, not negative.
        int wait = static_cast<int>(std::max<int64_t>(0, deadline - now_ms()));
        if (socket.Poll(false, wait) != 1) {
            break;
        }
    }
}

// Ends the session and resets the object for another connection. A returned handle no longer
// belongs to this object, and the caller must close it; kInvalidSocket means that nothing is left
// to linger on.
SocketHandle xSSLSocket::CloseForLinger() {
    SocketHandle lingering = kInvalidSocket;
    if (ssl_ != nullptr) {
        debug_log(5, "Shutdown SSL session (socket=%d)\n", handle_);
        // After a fatal error the session must not send close_notify.
        if (IsValid() && !fatal_ && SSL_is_init_finished(ssl_)) {
            ERR_clear_error();
            // A close_notify sent earlier is not repeated: a second SSL_shutdown would try to read
            // the peer's answer instead.
            const int shutdown = close_notify_ >= 0 ? close_notify_ : SSL_shutdown(ssl_);
            // Gathered bytes (the close_notify among them) go out before the
            // close; when the socket cannot take them now they are lost, as
            // a close_notify that finds no room is.
            const bool sent = flush_gathered_output(wait_) == 1;
            // Lingering makes sense only while the peer's close_notify is outstanding and ours has
            // left completely; with 1 both sides are done. ShutdownSend ends our direction, yet
            // what the peer sends can still be read.
            if (shutdown == 0 && sent) {
                ShutdownSend();
                // Takes the handle out of this object, so that the xSocket::Close below does not
                // close it.
                lingering = Detach();
            }
            ERR_clear_error();
        } else if (IsValid()) {
            // An alert the library wrote about a failure still goes out.
            flush_gathered_output(wait_);
        }
        // Freed before wait_ is replaced, because the BIO points to it.
        SSL_free(ssl_);
        ssl_ = nullptr;
    }
    xSocket::Close();
    // A flag left over from this connection would keep the next one from sending its close_notify.
    fatal_ = false;
    close_notify_ = -1;
    unread_.clear();
    wait_ = SocketWaitState();
    return lingering;
}

// Counts decrypted bytes alone: 0 can go with records still undecrypted or bytes in unread_, which
// HasBufferedInput covers. -1 means no session.
int xSSLSocket::GetPendingBytes() const {
    return ssl_ == nullptr ? -1 : SSL_pending(ssl_);
}

// Returns false with out empty when there is no connection or the peer presented no certificate.
bool xSSLSocket::PeerFingerprint(bool sha256, std::string& out) const {
    out.clear();
    if (!IsValid() || ssl_ == nullptr) {
        return false;
    }
    X509* certificate = SSL_get1_peer_certificate(ssl_);
    if (certificate == nullptr) {
        return false;
    }
    bool ok = sha256 ? certificate_fingerprint_sha256(certificate, out)
                     : certificate_fingerprint(certificate, out);
    // SSL_get1_peer_certificate added a reference, which has to be given back whether or not the
    // fingerprint worked.
    X509_free(certificate);
    return ok;
}

bool xSSLSocket::GetPeerFingerprint(std::string& out) const {
    return PeerFingerprint(false, out);
}

bool xSSLSocket::GetPeerFingerprintSha256(std::string& out) const {
    return PeerFingerprint(true, out);
}

bool xSSLSocket::GetPeerCertificateNames(CertificateNames& names) const {
    if (ssl_ == nullptr) {
        return false;
    }
    X509* certificate = SSL_get1_peer_certificate(ssl_);
    if (certificate == nullptr) {
        return false;
    }
    // Each name is cut to its array and ends with a zero byte. The sizeof relies on subject and
    // issuer being arrays; with pointers it would give the wrong size.
    X509_NAME_oneline(X509_get_subject_name(certificate), names.subject, sizeof names.subject);
    X509_NAME_oneline(X509_get_issuer_name(certificate), names.issuer, sizeof names.issuer);
    X509_free(certificate);
    return true;
}

std::string xSSLSocket::GetProtocolVersion() const {
    return ssl_ == nullptr ? std::string() : std::string(SSL_get_version(ssl_));
}

// Takes effect at the next Connect. A null or empty host turns the proxy off, since Connect goes
// by proxy_host_ alone.
void xSSLSocket::SetProxy(const char* host, int port, const char* user, const char* password) {
    proxy_host_ = host != nullptr ? host : "";
    proxy_port_ = port;
    proxy_user_ = user != nullptr ? user : "";
    proxy_password_ = password != nullptr ? password : "";
}

// A negative value means no idle limit, while ReadWithTimeout counts 0 as 1 ms. The socket's own
// time-out is set only for positive values and cleared otherwise.
void xSSLSocket::SetIdleTimeout(int ms) {
    idle_timeout_ms_ = ms;
    // Bounds a send that blocks inside the TLS library too.
    SetIoTimeout(ms > 0 ? ms : 0);
    // Keeps the record in step with the time-out the socket now has, as Create does for a new
    // socket.
    wait_.applied_ms = ms > 0 ? ms : 0;
}
