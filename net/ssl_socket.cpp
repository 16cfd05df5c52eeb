#include "net/ssl_socket.h"

#include <errno.h>
#include <openssl/err.h>
#include <openssl/x509.h>

#include <algorithm>
#include <chrono>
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

int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Text of the oldest queued error, or of the kind when nothing is queued.
std::string queued_or_kind_text(int kind) {
    unsigned long code = ERR_get_error();
    return ssl_error_code_text(code != 0 ? code : static_cast<unsigned long>(kind));
}

}  // namespace

xSSLSocket::~xSSLSocket() {
    Close();
}

int xSSLSocket::InitLibrary() {
    xSocket::Startup();
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    return OPENSSL_init_ssl(0, nullptr);
}

bool xSSLSocket::Create(const char* address, int port) {
    Close();
    return xSocket::Create(address, port);
}

bool xSSLSocket::Handshake(xSSLContext& context, bool asServer) {
    if (ssl_ != nullptr) {
        SSL_free(ssl_);
        ssl_ = nullptr;
    }
    ERR_clear_error();
    ssl_ = context.GetHandle() != nullptr ? SSL_new(context.GetHandle()) : nullptr;
    BIO* bio = ssl_ != nullptr ? new_socket_bio(handle_) : nullptr;
    if (bio == nullptr) {
        debug_log(2, "SSL handshake failed: %s\n", ssl_last_error_text().c_str());
        if (ssl_ != nullptr) {
            SSL_free(ssl_);
            ssl_ = nullptr;
        }
        xSocket::Close();
        return false;
    }
    SSL_set_bio(ssl_, bio, bio);
    if (asServer) {
        SSL_set_accept_state(ssl_);
    } else {
        SSL_set_connect_state(ssl_);
    }
    // With a deadline the handshake runs non-blocking, so every wait for the
    // peer is bounded by what is left of it.
    const bool bounded = handshakeTimeoutMs_ >= 0;
    const int64_t deadline = now_ms() + handshakeTimeoutMs_;
    if (bounded) {
        SetBlocking(false);
    }
    bool ok = false;
    for (;;) {
        ERR_clear_error();
        int r = asServer ? SSL_accept(ssl_) : SSL_connect(ssl_);
        int savedErrno = errno;
        if (r > 0) {
            ok = true;
            break;
        }
        int kind = SSL_get_error(ssl_, r);
        if (kind == SSL_ERROR_NONE) {
            continue;
        }
        if (kind == SSL_ERROR_WANT_READ || kind == SSL_ERROR_WANT_WRITE) {
            int wait = bounded ? static_cast<int>(std::max<int64_t>(0, deadline - now_ms())) : -1;
            int rc = Poll(kind == SSL_ERROR_WANT_WRITE, wait);
            if (rc == 1) {
                continue;
            }
            if (rc == 0) {
                debug_log(4, "SSL handshake timed out after %d msec (socket=%d)\n",
                          handshakeTimeoutMs_, handle_);
                break;
            }
        }
        std::string text = ssl_last_error_text();
        if (kind == SSL_ERROR_SYSCALL) {
            debug_log(2, "SSL handshake IO error: %d, %s\n", wsa_code_from_errno(savedErrno),
                      text.c_str());
        } else {
            debug_log(2, "SSL handshake error: %s\n", text.c_str());
        }
        break;
    }
    if (bounded) {
        SetBlocking(true);
    }
    return ok;
}

bool xSSLSocket::Connect(xSSLContext& context, const char* host, int port, std::string& error) {
    port &= 0xffff;
    if (!proxyHost_.empty()) {
        std::string head;
        std::string data;
        std::vector<std::string> lines;
        SocketHandle tunnel =
            CHttpGet::ConnectProxy(proxyHost_.c_str(), proxyPort_, proxyUser_.c_str(),
                                   proxyPassword_.c_str(), host, port, head, data, lines);
        if (tunnel <= 0) {
            error = "Proxy connection failed!";
            return false;
        }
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

int xSSLSocket::ReadWithTimeout(char* buffer, int length, int) {
    if (!unread_.empty() && ssl_ != nullptr && length > 0) {
        size_t n = std::min(unread_.size(), static_cast<size_t>(length));
        unread_.copy(buffer, n);
        unread_.erase(0, n);
        return static_cast<int>(n);
    }
    int total = 0;
    for (;;) {
        if (ssl_ == nullptr || total >= length) {
            return total;
        }
        if (idleTimeoutMs_ >= 0 && SSL_has_pending(ssl_) == 0 && Poll(false, idleTimeoutMs_) == 0) {
            debug_log(4, "Connection idle for more than %d sec, closing (socket=%d)\n",
                      idleTimeoutMs_ / 1000, handle_);
            Close();
            return total;
        }
        ERR_clear_error();
        const int64_t started = now_ms();
        int r = SSL_read(ssl_, buffer + total, length - total);
        int savedErrno = errno;
        if (r > 0) {
            total += r;
        } else {
            int kind = SSL_get_error(ssl_, r);
            switch (kind) {
                case SSL_ERROR_WANT_READ:
                case SSL_ERROR_WANT_WRITE: {
                    bool forWrite = kind == SSL_ERROR_WANT_WRITE;
                    debug_log(4, forWrite ? "SSL read: SSL_ERROR_WANT_WRITE\n"
                                          : "SSL read: SSL_ERROR_WANT_READ\n");
                    // The receive inside SSL_read may already have waited
                    // out its own time-out (SO_RCVTIMEO): the idle limit
                    // counts from the start of the read, not from here.
                    int wait = kReadRetryWaitMs;
                    if (idleTimeoutMs_ >= 0) {
                        wait = static_cast<int>(
                            std::max<int64_t>(0, idleTimeoutMs_ - (now_ms() - started)));
                    }
                    if (Poll(forWrite, wait) == 0 && idleTimeoutMs_ >= 0) {
                        debug_log(4, "Connection idle for more than %d sec, closing (socket=%d)\n",
                                  idleTimeoutMs_ / 1000, handle_);
                        Close();
                    }
                    continue;
                }
                case SSL_ERROR_NONE:
                    debug_log(3, "SSL read error: none\n");
                    break;
                case SSL_ERROR_SYSCALL: {
                    int code = GetSocketError();
                    if (code == 0 && r < 0) {
                        code = wsa_code_from_errno(savedErrno);
                    }
                    if (code != 0) {
                        debug_log(3, "SSL read TCP error: %d (%s)\n", code,
                                  wsa_error_text(code).c_str());
                    }
                    fatal_ = true;
                    Close();
                    break;
                }
                case SSL_ERROR_ZERO_RETURN:
                    debug_log(5, "SSL read error: SSL_ERROR_ZERO_RETURN\n");
                    Close();
                    break;
                default:
                    debug_log(3, "SSL read error: %d (%s)\n", kind,
                              queued_or_kind_text(kind).c_str());
                    fatal_ = true;
                    Close();
                    break;
            }
        }
        if (ssl_ != nullptr && SSL_pending(ssl_) < 1) {
            return total;
        }
    }
}

int xSSLSocket::Write(const char* buffer, int length) {
    if (!IsValid() || ssl_ == nullptr) {
        return -1;
    }
    ERR_clear_error();
    int written = 0;
    while (length > 0) {
        int r = SSL_write(ssl_, buffer + written, std::min(length, kWriteChunk));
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
                bool forWrite = kind == SSL_ERROR_WANT_WRITE;
                debug_log(4, forWrite ? "SSL_write(): SSL_ERROR_WANT_WRITE\n"
                                      : "SSL_write(): SSL_ERROR_WANT_READ\n");
                if (Poll(forWrite, idleTimeoutMs_) == 0) {
                    debug_log(3, "SSL write error (sent so far %d): %s\n", written,
                              "peer stopped reading");
                    return -1;
                }
                continue;
            }
            case SSL_ERROR_SSL:
                debug_log(3, "SSL_write(): SSL_ERROR_SSL (%s)\n", ssl_last_error_text().c_str());
                fatal_ = true;
                return -1;
            case SSL_ERROR_WANT_X509_LOOKUP:
                debug_log(3, "SSL_write(): SSL_ERROR_WANT_X509_LOOKUP\n");
                return -1;
            case SSL_ERROR_ZERO_RETURN:
                debug_log(4,
                          "SSL_write(): SSL_ERROR_ZERO_RETURN: The SSL connection has been "
                          "closed.\n");
                Close();
                return -1;
            default:
                debug_log(3, "SSL write error (sent so far %d): %s\n", written,
                          ssl_error_code_text(static_cast<unsigned long>(kind)).c_str());
                fatal_ = true;
                return -1;
        }
    }
    return written;
}

void xSSLSocket::Close() {
    if (ssl_ != nullptr) {
        debug_log(5, "Shutdown SSL session (socket=%d)\n", handle_);
        // After a fatal error the session must not send close_notify.
        if (IsValid() && !fatal_ && SSL_is_init_finished(ssl_)) {
            ERR_clear_error();
            if (SSL_shutdown(ssl_) == 0) {
                ShutdownSend();
                SetBlocking(false);
                const int64_t deadline = now_ms() + kCloseLingerMs;
                for (;;) {
                    int r = SSL_shutdown(ssl_);
                    if (r != -1 || SSL_get_error(ssl_, r) != SSL_ERROR_WANT_READ) {
                        break;
                    }
                    int wait = static_cast<int>(std::max<int64_t>(0, deadline - now_ms()));
                    if (Poll(false, wait) != 1) {
                        break;
                    }
                }
            }
            ERR_clear_error();
        }
    }
    xSocket::Close();
    if (ssl_ != nullptr) {
        SSL_free(ssl_);
        ssl_ = nullptr;
    }
    fatal_ = false;
    unread_.clear();
}

int xSSLSocket::GetPendingBytes() const {
    return ssl_ == nullptr ? -1 : SSL_pending(ssl_);
}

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
    X509_NAME_oneline(X509_get_subject_name(certificate), names.subject, sizeof names.subject);
    X509_NAME_oneline(X509_get_issuer_name(certificate), names.issuer, sizeof names.issuer);
    X509_free(certificate);
    return true;
}

std::string xSSLSocket::GetProtocolVersion() const {
    return ssl_ == nullptr ? std::string() : std::string(SSL_get_version(ssl_));
}

void xSSLSocket::SetProxy(const char* host, int port, const char* user, const char* password) {
    proxyHost_ = host != nullptr ? host : "";
    proxyPort_ = port;
    proxyUser_ = user != nullptr ? user : "";
    proxyPassword_ = password != nullptr ? password : "";
}

void xSSLSocket::SetIdleTimeout(int ms) {
    idleTimeoutMs_ = ms;
    // Bounds a recv or send that blocks inside the TLS library too.
    SetIoTimeout(ms > 0 ? ms : 0);
}
