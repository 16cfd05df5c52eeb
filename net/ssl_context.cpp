/*
 * Builds and owns an OpenSSL SSL_CTX for one side of TLS, and offers helpers for certificate
 * fingerprints and error texts. Create comes first and LoadCertificate after it, because a new
 * Create drops the old context along with the certificate and key loaded into it. The key password
 * stays in the object, where OpenSSL fetches it through PasswordCallback while a key file is read.
 */
#include "net/ssl_context.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstring>

#include "foundation/debug_log.h"
#include "foundation/hex.h"

namespace {

// Governs the suites of TLS 1.2 and below; OpenSSL configures those of TLS 1.3 separately.
constexpr char kCipherList[] = "DEFAULT:!aNULL:!eNULL:!EXPORT:!RC4:!MD5";

// Clearing out first means every failure leaves it empty. A SHA-1 digest has 20 bytes, so the text
// has 20 * 2 digits and 19 colons, 59 characters.
bool digest_fingerprint(X509* certificate, const char* digest_name, std::string& out) {
    out.clear();
    if (certificate == nullptr) {
        return false;
    }
    const EVP_MD* digest = EVP_get_digestbyname(digest_name);
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (digest == nullptr || X509_digest(certificate, digest, md, &length) != 1) {
        return false;
    }
    out = bytes_to_hex(md, length, ':');
    return true;
}

}  // namespace

xSSLContext::~xSSLContext() {
    Free();
    OPENSSL_cleanse(password_.data(), password_.size());
}

// SSL_CTX is reference-counted: SSL objects made from it hold their own reference, so they outlive
// this call. Clearing the pointer makes a second Free harmless.
void xSSLContext::Free() {
    if (ctx_ != nullptr) {
        SSL_CTX_free(ctx_);
        ctx_ = nullptr;
    }
}

bool xSSLContext::Create(int kind, CertificateVerifyCallback callback, void* argument,
                         int min_version) {
    // The old context goes before the arguments are checked, so a failed Create leaves the object
    // with none.
    Free();
    if ((kind != kClient && kind != kServer) || min_version < TLS1_VERSION ||
        min_version > TLS1_3_VERSION) {
        return false;
    }
    SSL_CTX* ctx = SSL_CTX_new(kind == kServer ? TLS_server_method() : TLS_client_method());
    if (ctx == nullptr) {
        return false;
    }
    if (SSL_CTX_set_min_proto_version(ctx, min_version) != 1 ||
        SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1 ||
        SSL_CTX_set_cipher_list(ctx, kCipherList) != 1) {
        SSL_CTX_free(ctx);
        return false;
    }
    if (min_version < TLS1_2_VERSION) {
        // TLS 1.0 and 1.1 sign their handshake with MD5/SHA-1, which every
        // level above 0 forbids.
        SSL_CTX_set_security_level(ctx, 0);
    }
    // With partial writes a send may report fewer bytes than it was given, and the caller
    // continues from there.
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_AUTO_RETRY);
    // A peer that closes without close_notify reads as a clean end.
    SSL_CTX_set_options(ctx, SSL_OP_ALL | SSL_OP_NO_SSLv3 | SSL_OP_CIPHER_SERVER_PREFERENCE |
                                 SSL_OP_IGNORE_UNEXPECTED_EOF);
    if (kind == kServer) {
        SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
        // An idle connection keeps no record buffers (some 34 KB), and a
        // send that has to wait is retried from wherever the data is.
        SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    } else {
        SSL_CTX_set_cert_verify_callback(
            ctx, callback != nullptr ? callback : accept_any_certificate, argument);
        // SSL_VERIFY_PEER makes the callback's answer count: a client handshake ends when it
        // returns 0.
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    }
    // Stored only once fully configured, so ctx_ is either null or ready for use.
    ctx_ = ctx;
    return true;
}

bool xSSLContext::LoadCertificate(const std::string& certificate_file, const std::string& key_file,
                                  const std::string& password, int type) {
    if (ctx_ == nullptr) {
        return false;
    }
    // Wiped before the assignment, which may release the old buffer with its bytes still in it.
    OPENSSL_cleanse(password_.data(), password_.size());
    password_ = password;
    // Always our callback: the library's default would prompt on a terminal.
    SSL_CTX_set_default_passwd_cb(ctx_, PasswordCallback);
    // OpenSSL keeps this raw pointer, so the object has to stay at its address while keys are
    // loaded.
    SSL_CTX_set_default_passwd_cb_userdata(ctx_, this);
    if (!certificate_file.empty() &&
        SSL_CTX_use_certificate_file(ctx_, certificate_file.c_str(), type) < 1) {
        return false;
    }
    if (!key_file.empty() && SSL_CTX_use_PrivateKey_file(ctx_, key_file.c_str(), type) < 1) {
        return false;
    }
    if (!certificate_file.empty() && !key_file.empty()) {
        return SSL_CTX_check_private_key(ctx_) == 1;
    }
    return true;
}

bool xSSLContext::GetFingerprint(std::string& out) const {
    out.clear();
    if (ctx_ == nullptr) {
        return false;
    }
    // The get0 call lends the certificate without adding a reference, so nothing is freed here.
    return certificate_fingerprint(SSL_CTX_get0_certificate(ctx_), out);
}

int xSSLContext::PasswordCallback(char* buffer, int size, int, void* user_data) {
    if (user_data == nullptr || buffer == nullptr) {
        return 0;
    }
    const std::string& password = static_cast<xSSLContext*>(user_data)->password_;
    int length = static_cast<int>(password.size());
    // Room for the terminating null is required too: a size of 8 takes a password of 7 characters
    // and refuses one of 8. It is refused rather than cut short, as a truncated password would be
    // a wrong one.
    if (size < length + 1) {
        return 0;
    }
    std::memcpy(buffer, password.c_str(), static_cast<size_t>(length) + 1);
    return length;
}

int accept_any_certificate(X509_STORE_CTX*, void*) {
    return 1;
}

bool generate_temp_rsa_key(xSSLContext&) {
    EVP_PKEY* key = EVP_RSA_gen(512);
    EVP_PKEY_free(key);
    return true;
}

bool certificate_fingerprint(X509* certificate, std::string& out) {
    return digest_fingerprint(certificate, "sha1", out);
}

bool certificate_fingerprint_sha256(X509* certificate, std::string& out) {
    return digest_fingerprint(certificate, "sha256", out);
}

std::string ssl_last_error_text() {
    // Takes one entry per call, so a failure that queued several errors needs repeated calls to
    // show them all.
    return ssl_error_code_text(ERR_get_error());
}

std::string ssl_error_code_text(unsigned long code) {
    char text[256] = {};
    // Cuts a long text to fit and always terminates it, so at most 255 characters come back.
    ERR_error_string_n(code, text, sizeof text);
    return text;
}
