/*
 * Checks the login digests against the system's sha256sum tool, so the expected values do not come
 * from the code under test. The password hash covers "user:password", and the login value covers
 * "user:hash:nonce".
 */
#include "admin/login_digest.h"

#include <gtest/gtest.h>

#include "tests/support/test_support.h"

namespace {

// SHA-256 of the bytes as sha256sum computes it.
std::string sha256sum(const std::string& text) {
    qbtest::TempDir dir;
    qbtest::write_file(dir.File("in"), text);
    // The tool prints 64 hex digits and then the file name, which is cut off here.
    return qbtest::run_command("sha256sum '" + dir.File("in") + "'").substr(0, 64);
}

TEST(LoginDigest, CoversExactlyTheJoinedBytes) {
    const std::string nonce(64, 'a');
    const std::string hash = make_password_hash("admin", "pass word");
    EXPECT_EQ(hash, sha256sum("admin:pass word"));
    EXPECT_EQ(make_login_auth("admin", "pass word", nonce),
              sha256sum("admin:" + hash + ":" + nonce));
    // The stored hash alone gives the same login value, without the password.
    EXPECT_EQ(make_login_auth_from_hash("admin", hash, nonce),
              make_login_auth("admin", "pass word", nonce));
    // Empty parts still keep their colons.
    EXPECT_EQ(make_password_hash("", ""), sha256sum(":"));
}

TEST(LoginDigest, NoncesAreFreshLowerCaseHex) {
    std::string a;
    std::string b;
    ASSERT_TRUE(make_login_nonce(a));
    ASSERT_TRUE(make_login_nonce(b));
    // 64 hex digits stand for 32 bytes.
    EXPECT_EQ(a.size(), 64u);
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(a, b);
}

TEST(LoginDigest, WipeEmptiesTheText) {
    std::string secret = "a secret that does not fit the small buffer";
    wipe_text(secret);
    EXPECT_TRUE(secret.empty());
}

}  // namespace
