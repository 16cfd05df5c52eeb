#pragma once

// RsaKey: generates the server's RSA key with a self-signed X.509 v3
// certificate and writes both as one PEM file (the key as an unencrypted
// PKCS #8 block, then the certificate), which the TLS server loads as both
// certificate file and key file.

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <string>

// Smallest key the generator makes; smaller requests are raised to it.
constexpr int kMinRsaKeyBits = 2048;

class RsaKey {
  public:
    RsaKey() = default;
    ~RsaKey();
    RsaKey(const RsaKey&) = delete;
    RsaKey& operator=(const RsaKey&) = delete;

    void FreeKey();

    // New key of bits bits (at least kMinRsaKeyBits), certificate with serial
    // 0 valid for 365 days, written to path with mode 0600 through
    // write_file_safely (the file appears whole or not at all).
    // The key is written unencrypted whatever password is given. False on
    // any failure, with no file left behind and an existing path untouched.
    bool GenerateCertificateFile(const char* path, const char* password, int bits);

    // OpenSSL's key-password callback: copies at most size bytes of the
    // passphrase (no terminator) and returns the count; 0 when it is empty.
    static int PasswordCallback(char* buffer, int size, int rwflag, void* user_data);

  private:
    EVP_PKEY* key_ = nullptr;
    std::string passphrase_;  // set only while writing
};

// Builds a new RSA key (public exponent 65537) and a self-signed certificate:
// version 3, the given serial, valid from now for days days, subject and
// issuer C=US, CN=Quillbox Pro, the extensions basic constraints
// (critical, CA), key usage (critical, keyCertSign, cRLSign), subject key
// identifier and Netscape certificate type sslCA, signed with SHA-256. A
// certificate or key passed in is filled, else new ones are made; both are
// the caller's to free. Returns 1, or 0 on failure.
int make_self_signed_certificate(X509** certificate, EVP_PKEY** key, int bits, int serial,
                                 int days);

// Appends the extension nid with the configuration-string value; 1 or 0.
int add_x509_extension(X509* certificate, int nid, const char* value);
