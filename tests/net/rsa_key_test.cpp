#include "net/rsa_key.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <sys/stat.h>

#include <regex>

#include "net/ssl_context.h"
#include "net_test_support.h"

namespace {

size_t count_of(const std::string& text, const std::string& what) {
    size_t count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++count;
    }
    return count;
}

// The generated file is the same for every check, so make it once.
class RsaKeyTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir_ = new qbtest::TempDir();
        path_ = dir_->File("server.pem");
        qbtest::LogCapture log;
        RsaKey key;
        // A password is given and a small size asked for: the key is written
        // unencrypted all the same, and raised to 2048 bits.
        generated_ = key.GenerateCertificateFile(path_.c_str(), "secret", 512);
        log_ = log.Text();
    }
    static void TearDownTestSuite() { delete dir_; }

    static qbtest::TempDir* dir_;
    static std::string path_;
    static bool generated_;
    static std::string log_;
};
std::string RsaKeyTest::log_;
qbtest::TempDir* RsaKeyTest::dir_ = nullptr;
std::string RsaKeyTest::path_;
bool RsaKeyTest::generated_ = false;

TEST_F(RsaKeyTest, WritesKeyThenCertificateAsAPrivateFile) {
    ASSERT_TRUE(generated_);
    const std::string pem = qbtest::read_file(path_);
    EXPECT_EQ(pem.find("-----BEGIN PRIVATE KEY-----"), 0u);
    EXPECT_EQ(count_of(pem, "-----BEGIN "), 2u);
    EXPECT_LT(pem.find("-----END PRIVATE KEY-----"), pem.find("-----BEGIN CERTIFICATE-----"));
    EXPECT_EQ(pem.substr(pem.size() - 26), "-----END CERTIFICATE-----\n");
    EXPECT_EQ(pem.find("ENCRYPTED"), std::string::npos);
    struct stat info {};
    ASSERT_EQ(stat(path_.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_FALSE(std::filesystem::exists(path_ + ".part"));
}

TEST_F(RsaKeyTest, CertificateReadsAsSelfSignedCaWithItsExtensionsInOrder) {
    ASSERT_TRUE(generated_);
    auto text = qbtest::run_process({"openssl", "x509", "-in", path_, "-noout", "-text"}, "");
    ASSERT_EQ(text.exit_code, 0) << text.err;
    const std::string& t = text.out;
    EXPECT_NE(t.find("Version: 3 (0x2)"), std::string::npos);
    EXPECT_NE(t.find("Serial Number: 0 (0x0)"), std::string::npos);
    EXPECT_NE(t.find("Public-Key: (2048 bit)"), std::string::npos);
    EXPECT_NE(log_.find("Certificate key size 512 raised to 2048 bits"), std::string::npos);
    EXPECT_NE(t.find("Exponent: 65537"), std::string::npos);
    EXPECT_NE(t.find("Signature Algorithm: sha256WithRSAEncryption"), std::string::npos);
    EXPECT_NE(t.find("Issuer: C = US, CN = Quillbox Pro"), std::string::npos);
    EXPECT_NE(t.find("Subject: C = US, CN = Quillbox Pro"), std::string::npos);
    const size_t basic = t.find("X509v3 Basic Constraints: critical");
    const size_t usage = t.find("X509v3 Key Usage: critical");
    const size_t key_id = t.find("X509v3 Subject Key Identifier:");
    const size_t netscape = t.find("Netscape Cert Type:");
    ASSERT_NE(netscape, std::string::npos);
    EXPECT_LT(basic, usage);
    EXPECT_LT(usage, key_id);
    EXPECT_LT(key_id, netscape);
    EXPECT_NE(t.find("CA:TRUE"), std::string::npos);
    EXPECT_NE(t.find("Certificate Sign, CRL Sign"), std::string::npos);
    EXPECT_NE(t.find("SSL CA"), std::string::npos);

    auto verify = qbtest::run_process({"openssl", "verify", "-CAfile", path_, path_}, "");
    EXPECT_EQ(verify.exit_code, 0) << verify.out << verify.err;
    EXPECT_NE(verify.out.find(": OK"), std::string::npos);

    // Valid for exactly 365 days from its start.
    FILE* file = fopen(path_.c_str(), "r");
    ASSERT_NE(file, nullptr);
    X509* certificate = PEM_read_X509(file, nullptr, nullptr, nullptr);
    fclose(file);
    ASSERT_NE(certificate, nullptr);
    int days = 0, seconds = 0;
    ASSERT_EQ(ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(certificate),
                             X509_get0_notAfter(certificate)),
              1);
    EXPECT_EQ(days, 365);
    EXPECT_EQ(seconds, 0);
    EXPECT_LE(X509_cmp_current_time(X509_get0_notBefore(certificate)), 0);
    X509_free(certificate);
}

TEST_F(RsaKeyTest, FileLoadsIntoAServerContextWithAnyPassword) {
    ASSERT_TRUE(generated_);
    for (const char* password : {"", "secret", "another"}) {
        xSSLContext context;
        ASSERT_TRUE(context.Create(xSSLContext::kServer, nullptr, nullptr));
        EXPECT_TRUE(context.LoadCertificate(path_, path_, password, SSL_FILETYPE_PEM)) << password;
    }
}

TEST(RsaKey, FailureLeavesNoFile) {
    qbtest::TempDir dir;
    RsaKey key;
    const std::string path = dir.File("missing/server.pem");
    EXPECT_FALSE(key.GenerateCertificateFile(path.c_str(), nullptr, 2048));
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_FALSE(std::filesystem::exists(path + ".part"));
    EXPECT_FALSE(key.GenerateCertificateFile(nullptr, nullptr, 2048));

    char buffer[4];
    RsaKey with_passphrase;
    EXPECT_EQ(RsaKey::PasswordCallback(buffer, sizeof buffer, 0, &with_passphrase), 0);
}

}  // namespace
