/*
 * Checks how prepare_admin_password gives a new or reset server its "admin" user, and how
 * make_random_password draws. The fixture opens a fresh database in a temporary folder; a test
 * then calls prepare_admin_password as a server start would and compares three places: the USERS
 * table read by the sqlite3 command line, the password file and the captured log. An empty hash
 * argument asks for a random password, a non-empty one is stored as given. Calls build on each
 * other within a test, since a second call on the same storage stands for a later start.
 */
#include "server/admin_password.h"

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <map>
#include <set>
#include <string>

#include "server/server_storage.h"
#include "tests/server/server_test_util.h"

namespace {

namespace fs = std::filesystem;
using qbtest::LogCapture;
using qbtest::read_file;
using qbtest::sqlite3_cli;
using qbtest::TempDir;

// The stored hash covers the user name too: SHA-256 over "admin:" followed by the password.
std::string admin_hash_of(const std::string& password) {
    return qbtest::openssl_sha256("admin:" + password);
}

TEST(AdminPassword, RandomPasswordsAreTwentyUniformLettersAndDigits) {
    std::map<char, int> counts;
    std::set<std::string> seen;
    constexpr int kPasswords = 5000;
    for (int i = 0; i < kPasswords; ++i) {
        std::string password;
        ASSERT_TRUE(make_random_password(password));
        ASSERT_EQ(password.size(), 20u);
        for (char c : password) {
            // The cast matters because std::isalnum has undefined behaviour for a negative char.
            ASSERT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << password;
            ++counts[c];
        }
        seen.insert(password);
    }
    // With 62 characters in 20 places a repeat among 5000 draws is practically impossible, so one
    // would point to a badly seeded generator.
    EXPECT_EQ(seen.size(), static_cast<size_t>(kPasswords));
    // 100000 characters over 62: about 1613 each (standard deviation 40),
    // bounds at 5 deviations; a biased draw (byte % 62 without rejection)
    // would give the first 8 characters about 1953.
    EXPECT_EQ(counts.size(), 62u);
    for (const auto& [c, n] : counts) {
        EXPECT_GT(n, 1413) << c;
        EXPECT_LT(n, 1813) << c;
    }
}

// Members are destroyed in reverse order, so storage_ goes before the folder that holds its
// database.
class AdminPasswordTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(storage_.Open(Db(), dir_.File("sync"))); }

    std::string Db() const { return dir_.File("SyncServer.db"); }
    std::string DataDir() const { return dir_.path() + "/"; }
    std::string PasswordFile() const { return dir_.File("initial_admin_password"); }
    // Goes round storage_ to the database file itself, so a change made only in the cache would
    // not pass. Rows read "1|admin|<hash>" with a line end; no users give "".
    std::string Users() const { return sqlite3_cli(Db(), "SELECT ID, NAME, HASH FROM USERS"); }

    // The password in the file, checked for its form.
    std::string FilePassword() const {
        // The 21 bytes are the 20 characters of the password and a line end, which is cut off
        // before hashing. Mode 0600 lets only the owner read it.
        std::string text = read_file(PasswordFile());
        EXPECT_EQ(text.size(), 21u);
        EXPECT_EQ(text.back(), '\n');
        EXPECT_EQ(qbtest::file_mode(PasswordFile()), 0600u);
        return text.substr(0, 20);
    }

    TempDir dir_;
    ServerStorage storage_;
};

TEST_F(AdminPasswordTest, FirstStartMakesARandomPasswordAndShowsItOnce) {
    LogCapture log;
    ASSERT_TRUE(prepare_admin_password(storage_, "", false, DataDir()));
    const std::string password = FilePassword();
    EXPECT_EQ(Users(), "1|admin|" + admin_hash_of(password) + "\n");
    EXPECT_TRUE(log.Contains("> The user \"admin\" has a new password: " + password + "\r\n"));
    EXPECT_TRUE(log.Contains(PasswordFile()));

    // Later starts change nothing and show nothing.
    LogCapture later;
    // Same arguments as the first start; only the admin already in the table makes the difference.
    ASSERT_TRUE(prepare_admin_password(storage_, "", false, DataDir()));
    EXPECT_EQ(FilePassword(), password);
    EXPECT_EQ(Users(), "1|admin|" + admin_hash_of(password) + "\n");
    EXPECT_FALSE(later.Contains(password));
}

TEST_F(AdminPasswordTest, ConfiguredHashIsUsedAndNoPasswordFileWritten) {
    const std::string configured(64, 'd');
    // First start and a reset asked for at once: "admin" is made once.
    ASSERT_TRUE(prepare_admin_password(storage_, configured, true, DataDir()));
    EXPECT_EQ(Users(), "1|admin|" + configured + "\n");
    EXPECT_FALSE(fs::exists(PasswordFile()));

    // Puts another hash in place first, as the table already holds the configured one and a reset
    // that did nothing would go unnoticed.
    ASSERT_EQ(storage_.SetUserHash(1, std::string(64, '1')), true);
    LogCapture log;
    ASSERT_TRUE(prepare_admin_password(storage_, configured, true, DataDir()));
    EXPECT_TRUE(log.Contains("Reset admin password to default one\r\n"));
    EXPECT_EQ(Users(), "1|admin|" + configured + "\n");
    EXPECT_FALSE(fs::exists(PasswordFile()));
}

TEST_F(AdminPasswordTest, ResetWithoutHashMakesANewPasswordForUserOne) {
    ASSERT_TRUE(prepare_admin_password(storage_, "", false, DataDir()));
    const std::string first = FilePassword();
    // A second user shows that the reset rewrites the row of user 1 alone.
    ASSERT_EQ(storage_.AddUser("bob", std::string(64, 'b')), 2);

    LogCapture log;
    ASSERT_TRUE(prepare_admin_password(storage_, "", true, DataDir()));
    const std::string second = FilePassword();
    EXPECT_NE(second, first);
    EXPECT_TRUE(log.Contains("Reset admin password to a new random one\r\n"));
    EXPECT_EQ(Users(),
              "1|admin|" + admin_hash_of(second) + "\n2|bob|" + std::string(64, 'b') + "\n");
    UserMap users;
    ASSERT_TRUE(storage_.ListUsers(users));
    EXPECT_EQ(users["admin"].hash, admin_hash_of(second));  // the cache follows

    // Without user 1 nothing is reset and no password file is written.
    ASSERT_TRUE(storage_.DeleteUser(1));
    // The file of the earlier reset must go, or the check below could not tell it from a newly
    // written one.
    fs::remove(PasswordFile());
    ASSERT_TRUE(prepare_admin_password(storage_, "", true, DataDir()));
    EXPECT_TRUE(log.Contains("There is no user with ID 1: no admin password was reset\r\n"));
    EXPECT_FALSE(fs::exists(PasswordFile()));
}

// The password file comes first: when it cannot be written no admin is made,
// so the next start tries again instead of leaving an unknown password.
TEST_F(AdminPasswordTest, UnwritablePasswordFileStopsTheStartWithoutAnAdmin) {
    LogCapture log;
    // The folder "missing" was never created, so the file in it cannot be opened for writing.
    EXPECT_FALSE(prepare_admin_password(storage_, "", false, dir_.File("missing") + "/"));
    EXPECT_EQ(Users(), "");
    EXPECT_TRUE(log.Contains("Failed to write the admin password to "));
    ASSERT_TRUE(prepare_admin_password(storage_, "", false, DataDir()));
    EXPECT_EQ(Users(), "1|admin|" + admin_hash_of(FilePassword()) + "\n");
}

}  // namespace
