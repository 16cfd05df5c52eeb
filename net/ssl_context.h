#pragma once

// xSSLContext: one TLS context, server or client, with its certificate, key
// and key password, shared by every connection of its owner.
//
// Contexts negotiate TLS 1.0 up to TLS 1.3. The lowest version is a
// parameter; OpenSSL refuses TLS 1.0 and 1.1 above security level 0, so the
// level is lowered to 0 only when the lowest version is below TLS 1.2.
// Anonymous, null, export, RC4 and MD5 suites are never offered. A server
// context asks clients for no certificate. A client context takes any server
// certificate in the handshake (the server's is self-signed); the caller
// establishes the server's identity afterwards by pinning its SHA-256
// fingerprint (xSSLSocket::GetPeerFingerprintSha256).

#include <openssl/ssl.h>

#include <string>

// Certificate check run in place of the chain check: 1 accepts.
using CertificateVerifyCallback = int (*)(X509_STORE_CTX* store, void* argument);

class xSSLContext {
  public:
    static constexpr int kClient = 5;
    static constexpr int kServer = 6;
    // Lowest protocol version unless the owner asks for another.
    static constexpr int kDefaultMinVersion = TLS1_VERSION;

    xSSLContext() = default;
    virtual ~xSSLContext();
    xSSLContext(const xSSLContext&) = delete;
    xSSLContext& operator=(const xSSLContext&) = delete;

    // Makes a new context (freeing the old one) of kind kClient or kServer
    // accepting TLS min_version (an OpenSSL version constant, TLS1_VERSION ..
    // TLS1_3_VERSION) up to TLS 1.3. callback, when not null, replaces the
    // client's certificate check. False for another kind or version.
    bool Create(int kind, CertificateVerifyCallback callback, void* argument,
                int min_version = kDefaultMinVersion);
    void Free();

    // Loads certificate and key (each skipped when its path is empty), type
    // 1 PEM or 2 DER, and checks that they belong together. An encrypted key
    // is read with password; with an empty password it does not load (there
    // is no terminal to ask). False on any failure; ssl_last_error_text then
    // tells why.
    bool LoadCertificate(const std::string& certificate_file, const std::string& key_file,
                         const std::string& password, int type);

    // "aa:bb:..." fingerprint of the context's own certificate (SHA-1,
    // 59 characters); false and "" without one.
    bool GetFingerprint(std::string& out) const;

    // OpenSSL's key-password callback; user_data is the context.
    static int PasswordCallback(char* buffer, int size, int rwflag, void* user_data);

    SSL_CTX* GetHandle() const { return ctx_; }

  private:
    std::string password_;  // wiped when the object ends
    SSL_CTX* ctx_ = nullptr;
};

// The default certificate check of client contexts: accepts every
// certificate (identity is checked by pinning after the handshake).
int accept_any_certificate(X509_STORE_CTX* store, void* argument);

// Generates a 512-bit RSA key and discards it; the context gets nothing.
bool generate_temp_rsa_key(xSSLContext& context);

// Fingerprint of a certificate's DER encoding as lower-case hexadecimal
// pairs joined by ":": SHA-1 (59 characters) and SHA-256 (95 characters).
// False and "" for a null certificate.
bool certificate_fingerprint(X509* certificate, std::string& out);
bool certificate_fingerprint_sha256(X509* certificate, std::string& out);

// Text of the oldest TLS error queued on this thread, which is taken off the
// queue (the library's text for code 0 when the queue is empty).
std::string ssl_last_error_text();
std::string ssl_error_code_text(unsigned long code);
