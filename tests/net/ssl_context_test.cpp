/*
 * Checks how xSSLContext is created, which protocol floor and cipher suites it ends up with, and
 * how it loads certificates and keys. Create has to succeed before LoadCertificate can, and a
 * fingerprint exists only once a certificate is loaded. The openssl command line tool serves as an
 * independent reference for fingerprints and makes the encrypted key.
 */
#include "net/ssl_context.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>

#include "net_test_support.h"

namespace {

// Cuts the tool's output after the first "=", drops the line end and lowers the case to match the
// form the context returns. If there is no "=", npos + 1 wraps to 0 and the whole text is kept, so
// the comparison fails visibly.
std::string openssl_fingerprint(const std::string& path, const char* digest) {
    auto result =
        qbtest::run_process({"openssl", "x509", "-in", path, "-noout", "-fingerprint", digest}, "");
    EXPECT_EQ(result.exit_code, 0) << result.err;
    // "sha1 Fingerprint=AB:CD:..." -> "ab:cd:..."
    std::string value = result.out.substr(result.out.find('=') + 1);
    value.erase(value.find_last_not_of("\r\n") + 1);
    for (char& c : value) {
        // tolower is undefined for negative values, hence the cast to unsigned char first.
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return value;
}

TEST(xSSLContext, CreatesOnlyKnownKindsAndVersions) {
    xSSLContext context;
    EXPECT_FALSE(context.Create(7, nullptr, nullptr));
    EXPECT_EQ(context.GetHandle(), nullptr);
    EXPECT_FALSE(context.LoadCertificate("", "", "", SSL_FILETYPE_PEM));
    EXPECT_FALSE(context.Create(xSSLContext::kServer, nullptr, nullptr, SSL3_VERSION));

    ASSERT_TRUE(context.Create(xSSLContext::kServer, nullptr, nullptr));
    // Empty paths load nothing and still count as success, though the same call failed above while
    // there was no context.
    EXPECT_TRUE(context.LoadCertificate("", "", "", SSL_FILETYPE_PEM));
    // Starts non-empty so that the failing call can be seen to clear it.
    std::string fingerprint = "x";
    EXPECT_FALSE(context.GetFingerprint(fingerprint));
    EXPECT_EQ(fingerprint, "");

    // TLS 1.0 needs security level 0; a floor of TLS 1.2 keeps the default.
    EXPECT_EQ(SSL_CTX_get_security_level(context.GetHandle()), 0);
    EXPECT_EQ(SSL_CTX_get_min_proto_version(context.GetHandle()), TLS1_VERSION);
    ASSERT_TRUE(context.Create(xSSLContext::kClient, nullptr, nullptr, TLS1_2_VERSION));
    EXPECT_GE(SSL_CTX_get_security_level(context.GetHandle()), 1);

    // No anonymous, null, export, RC4 or MD5 suite is offered.
    ASSERT_TRUE(context.Create(xSSLContext::kServer, nullptr, nullptr));
    // The list belongs to the context and must not be freed here.
    STACK_OF(SSL_CIPHER)* ciphers = SSL_CTX_get_ciphers(context.GetHandle());
    ASSERT_GT(sk_SSL_CIPHER_num(ciphers), 0);
    for (int i = 0; i < sk_SSL_CIPHER_num(ciphers); ++i) {
        const SSL_CIPHER* cipher = sk_SSL_CIPHER_value(ciphers, i);
        const std::string name = SSL_CIPHER_get_name(cipher);
        EXPECT_NE(SSL_CIPHER_get_auth_nid(cipher), NID_auth_null) << name;
        // OpenSSL reports NID_undef as the cipher of a suite that does not encrypt.
        EXPECT_NE(SSL_CIPHER_get_cipher_nid(cipher), NID_undef) << name;
        EXPECT_EQ(name.find("RC4"), std::string::npos);
        EXPECT_EQ(name.find("MD5"), std::string::npos);
        EXPECT_EQ(name.find("EXP"), std::string::npos);
    }
}

TEST(xSSLContext, FingerprintMatchesOpenssl) {
    const std::string& path = qbtest::TestCertificate::Get().path();
    xSSLContext context;
    ASSERT_TRUE(context.Create(xSSLContext::kServer, nullptr, nullptr));
    ASSERT_TRUE(context.LoadCertificate(path, path, "", SSL_FILETYPE_PEM));
    std::string fingerprint;
    ASSERT_TRUE(context.GetFingerprint(fingerprint));
    // A SHA-1 digest has 20 bytes: 40 hex digits and 19 colons make 59. For SHA-256 below, 32
    // bytes give 64 + 31 = 95.
    EXPECT_EQ(fingerprint.size(), 59u);
    EXPECT_EQ(fingerprint, openssl_fingerprint(path, "-sha1"));

    FILE* file = fopen(path.c_str(), "r");
    ASSERT_NE(file, nullptr);
    // The caller owns the returned certificate, which is why it is freed further down.
    X509* certificate = PEM_read_X509(file, nullptr, nullptr, nullptr);
    fclose(file);
    std::string sha256;
    ASSERT_TRUE(certificate_fingerprint_sha256(certificate, sha256));
    EXPECT_EQ(sha256.size(), 95u);
    EXPECT_EQ(sha256, openssl_fingerprint(path, "-sha256"));
    X509_free(certificate);
    EXPECT_FALSE(certificate_fingerprint(nullptr, sha256));
    // The string still held the SHA-256 text, so a failure must clear the output, not just leave
    // it alone.
    EXPECT_EQ(sha256, "");
}

TEST(xSSLContext, LoadsEncryptedKeysOnlyWithTheirPassword) {
    qbtest::TempDir dir;
    const std::string key = dir.File("key.pem");
    const std::string cert = dir.File("cert.pem");
    auto made = qbtest::run_process(
        {"openssl", "req", "-x509", "-newkey", "rsa:2048", "-keyout", key, "-out", cert, "-days",
         "2", "-subj", "/CN=test", "-passout", "pass:right horse"},
        "");
    ASSERT_EQ(made.exit_code, 0) << made.err;

    const struct {
        const char* password;
        bool loads;
    } cases[] = {{"right horse", true}, {"wrong", false}, {"", false}};
    for (const auto& c : cases) {
        // A new context for each case, so that a key loaded by one cannot influence the next.
        xSSLContext context;
        ASSERT_TRUE(context.Create(xSSLContext::kServer, nullptr, nullptr));
        EXPECT_EQ(context.LoadCertificate(cert, key, c.password, SSL_FILETYPE_PEM), c.loads)
            << c.password;
        if (!c.loads) {
            EXPECT_FALSE(ssl_last_error_text().empty());
        }
    }

    // A key that does not belong to the certificate.
    xSSLContext mismatched;
    ASSERT_TRUE(mismatched.Create(xSSLContext::kServer, nullptr, nullptr));
    const std::string& other = qbtest::TestCertificate::Get().path();
    // Both files are readable and this key needs no password, so only the check of key against
    // certificate can refuse the pair.
    EXPECT_FALSE(mismatched.LoadCertificate(cert, other, "", SSL_FILETYPE_PEM));
    // A path that is given but missing is an error, unlike an empty one.
    EXPECT_FALSE(mismatched.LoadCertificate(dir.File("absent.pem"), "", "", SSL_FILETYPE_PEM));
}

TEST(xSSLContext, PasswordCallbackNeedsRoomForTheTerminator) {
    xSSLContext context;
    ASSERT_TRUE(context.Create(xSSLContext::kServer, nullptr, nullptr));
    // Called only to store the password in the context, where the callback finds it through its
    // last argument.
    context.LoadCertificate("", "", "abcd", SSL_FILETYPE_PEM);
    char buffer[8] = {};
    // "abcd" needs 5 bytes with its terminator. A size of 4 yields 0 instead of a shortened
    // password; a size of 5 yields 4, the length without the terminator.
    EXPECT_EQ(xSSLContext::PasswordCallback(buffer, 4, 0, &context), 0);
    EXPECT_EQ(xSSLContext::PasswordCallback(buffer, 5, 0, &context), 4);
    EXPECT_STREQ(buffer, "abcd");
    EXPECT_EQ(xSSLContext::PasswordCallback(buffer, 8, 0, nullptr), 0);
    EXPECT_TRUE(generate_temp_rsa_key(context));
}

}  // namespace
