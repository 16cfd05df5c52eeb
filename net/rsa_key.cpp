/*
 * Generates an RSA key and a certificate signed with that same key, then writes both to one PEM
 * file. The class method drives the work: the free function builds the pair, the PEM text is
 * assembled in memory, and the file is written only once that text is complete. The key sits in a
 * member between those steps and is freed before the file is written, so the object holds no key
 * after a call.
 */
#include "net/rsa_key.h"

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "foundation/debug_log.h"
#include "foundation/safe_file.h"

namespace {

constexpr int kCertificateSerial = 0;
constexpr int kCertificateDays = 365;

}  // namespace

// The certificate is passed as both issuer and subject, which suits a self-signed one. The value
// "hash" is computed from the subject's public key, so the key must be set on the certificate
// before this runs.
int add_x509_extension(X509* certificate, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, certificate, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (extension == nullptr) {
        return 0;
    }
    // Position -1 appends. The certificate stores its own copy, so the extension is freed here
    // whether or not adding it worked.
    int ok = X509_add_ext(certificate, extension, -1);
    X509_EXTENSION_free(extension);
    return ok == 1 ? 1 : 0;
}

// On failure neither output pointer changes, though a certificate passed in may already be partly
// filled. On success a key passed in is freed and replaced, so other pointers to it become
// invalid.
int make_self_signed_certificate(X509** certificate, EVP_PKEY** key, int bits, int serial,
                                 int days) {
    if (certificate == nullptr || key == nullptr) {
        return 0;
    }
    if (bits < kMinRsaKeyBits) {
        debug_log(4, "Certificate key size %d raised to %d bits\n", bits, kMinRsaKeyBits);
        bits = kMinRsaKeyBits;
    }
    EVP_PKEY* new_key = EVP_RSA_gen(static_cast<unsigned int>(bits));
    if (new_key == nullptr) {
        return 0;
    }
    X509* cert = *certificate != nullptr ? *certificate : X509_new();
    if (cert == nullptr) {
        EVP_PKEY_free(new_key);
        return 0;
    }
    // This points into the certificate, so the entries added below change its subject directly.
    // The issuer is copied from it last, once both entries are there.
    X509_NAME* name = X509_get_subject_name(cert);
    bool ok =
        X509_set_version(cert, 2) == 1 &&
        ASN1_INTEGER_set(X509_get_serialNumber(cert), serial) == 1 &&
        X509_gmtime_adj(X509_getm_notBefore(cert), 0) != nullptr &&
        X509_gmtime_adj(X509_getm_notAfter(cert), static_cast<long>(days) * 86400) != nullptr &&
        X509_set_pubkey(cert, new_key) == 1 &&
        X509_NAME_add_entry_by_txt(name, "C", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("US"), -1, -1, 0) == 1 &&
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("Quillbox Pro"), -1, -1,
                                   0) == 1 &&
        X509_set_issuer_name(cert, name) == 1;
    if (ok) {
        // An extension that cannot be made is left out; generation goes on.
        add_x509_extension(cert, NID_basic_constraints, "critical,CA:TRUE");
        add_x509_extension(cert, NID_key_usage, "critical,keyCertSign,cRLSign");
        add_x509_extension(cert, NID_subject_key_identifier, "hash");
        add_x509_extension(cert, NID_netscape_cert_type, "sslCA");
        // Signing comes last because the signature covers all the fields and extensions set above.
        ok = X509_sign(cert, new_key, EVP_sha256()) > 0;
    }
    if (!ok) {
        if (cert != *certificate) {
            X509_free(cert);
        }
        EVP_PKEY_free(new_key);
        return 0;
    }
    if (*key != nullptr) {
        EVP_PKEY_free(*key);
    }
    *key = new_key;
    *certificate = cert;
    return 1;
}

RsaKey::~RsaKey() {
    FreeKey();
}

void RsaKey::FreeKey() {
    if (key_ != nullptr) {
        EVP_PKEY_free(key_);
        key_ = nullptr;
    }
}

int RsaKey::PasswordCallback(char* buffer, int size, int, void* user_data) {
    if (user_data == nullptr || buffer == nullptr || size < 1) {
        return 0;
    }
    const std::string& passphrase = static_cast<RsaKey*>(user_data)->passphrase_;
    int count = std::min(size, static_cast<int>(passphrase.size()));
    std::memcpy(buffer, passphrase.data(), static_cast<size_t>(count));
    return count;
}

bool RsaKey::GenerateCertificateFile(const char* path, const char* password, int bits) {
    if (path == nullptr || *path == '\0') {
        return false;
    }
    FreeKey();
    X509* certificate = nullptr;
    if (make_self_signed_certificate(&certificate, &key_, bits, kCertificateSerial,
                                     kCertificateDays) != 1) {
        return false;
    }
    if (password != nullptr) {
        passphrase_ = password;
    }
    // Secure memory is wiped when it is freed, so the key leaves no copy.
    BIO* pem = BIO_new(BIO_s_secmem());
    bool ok = pem != nullptr &&
              PEM_write_bio_PrivateKey(pem, key_, nullptr, nullptr, 0,
                                       password != nullptr ? PasswordCallback : nullptr,
                                       password != nullptr ? this : nullptr) == 1 &&
              PEM_write_bio_X509(pem, certificate) == 1;
    // Runs on success and failure alike; clear() alone would leave the characters in the string's
    // buffer.
    OPENSSL_cleanse(passphrase_.data(), passphrase_.size());
    passphrase_.clear();
    X509_free(certificate);
    FreeKey();
    if (ok) {
        char* data = nullptr;
        // data points into the BIO's own buffer, so the BIO must outlive the file write.
        long length = BIO_get_mem_data(pem, &data);
        ok = length > 0 && write_file_safely(path, data, static_cast<size_t>(length), 0600);
    }
    BIO_free(pem);
    return ok;
}
