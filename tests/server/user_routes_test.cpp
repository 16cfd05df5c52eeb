/*
 * Calls the user-management route handlers directly, against a test database, and compares three
 * views of the users: the USERS table, the login cache in the server state, and the open sessions.
 * Changes go through the handlers, so each test can tell whether the views still agree. The base
 * fixture provides the database and the calls; an admin session opened during setup authorises
 * them.
 */
#include "server/user_routes.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/server/route_test_support.h"

namespace {

using qbtest::RouteTest;

// Two different 64-character values, so an unchanged hash can be told from a replaced one.
const std::string kHashA(64, 'a');
const std::string kHashB(64, 'b');

class UserRoutesTest : public RouteTest {
  protected:
    void SetUp() override {
        // The base setup comes first because Session needs what it prepares.
        RouteTest::SetUp();
        admin_ = Session(1, "admin");
    }

    std::string admin_;
};

TEST_F(UserRoutesTest, DatabaseFailuresAnswer500AndChangeNoLoginOrSession) {
    xHttpResponse reply;
    ASSERT_EQ(Call(handle_user_create, "/user/create",
                   "{\"user\":\"bob\",\"hash\":\"" + kHashA + "\"}", admin_, &reply),
              200);
    EXPECT_EQ(reply.GetBody(), "{\"id\":2}");
    // Opened before the triggers exist, so the check below shows that the failed delete and
    // password change left a live session alone.
    const std::string bob = Session(2, "bob");

    // Triggers make every write fail inside SQLite, as a full disk would.
    ASSERT_EQ(Sql("CREATE TRIGGER no_ins BEFORE INSERT ON USERS BEGIN SELECT RAISE(ABORT, 'x'); "
                  "END; CREATE TRIGGER no_del BEFORE DELETE ON USERS BEGIN SELECT RAISE(ABORT, "
                  "'x'); END; CREATE TRIGGER no_upd BEFORE UPDATE ON USERS BEGIN SELECT "
                  "RAISE(ABORT, 'x'); END;"),
              "");
    EXPECT_EQ(Call(handle_user_create, "/user/create",
                   "{\"user\":\"carol\",\"hash\":\"" + kHashA + "\"}", admin_),
              500);
    EXPECT_EQ(Call(handle_user_delete, "/user/delete", "{\"id\":2}", admin_), 500);
    EXPECT_EQ(Call(handle_user_password, "/user/password", "{\"id\":2,\"hash\":\"" + kHashB + "\"}",
                   admin_),
              500);

    // The cache must change only after the database write succeeds: carol never appears, and bob
    // keeps ID 2 and his first hash.
    const UserMap& users = server_state().login_users;
    EXPECT_EQ(users.count("carol"), 0u);
    ASSERT_EQ(users.count("bob"), 1u);
    EXPECT_EQ(users.at("bob").id, 2);
    EXPECT_EQ(users.at("bob").hash, kHashA);
    EXPECT_TRUE(sessions_.CheckSession(bob, false, false));
    EXPECT_EQ(Sql("SELECT ID, NAME, HASH FROM USERS ORDER BY ID"),
              "1|admin|" + kAdminHash + "\n2|bob|" + kHashA + "\n");
}

TEST_F(UserRoutesTest, ListFollowsTheUsersCacheInNameOrder) {
    // With admin as 1, these get IDs 2, 3 and 4. Deleting 2 removes "zed" but not "Zed", as names
    // differ by case. The list sorts by byte value: "Z" comes before "a", and "admin" before
    // "amy".
    for (const char* name : {"zed", "Zed", "amy"}) {
        ASSERT_EQ(
            Call(handle_user_create, "/user/create",
                 std::string("{\"user\":\"") + name + "\",\"hash\":\"" + kHashA + "\"}", admin_),
            200);
    }
    ASSERT_EQ(Call(handle_user_delete, "/user/delete", "{\"id\":2}", admin_), 200);
    xHttpResponse reply;
    ASSERT_EQ(Call(handle_user_list, "/user/list", "", admin_, &reply), 200);
    EXPECT_EQ(reply.GetBody(),
              "{\"users\":[{\"id\":3,\"name\":\"Zed\",\"traffic\":0},"
              "{\"id\":1,\"name\":\"admin\",\"traffic\":0},"
              "{\"id\":4,\"name\":\"amy\",\"traffic\":0}]}");
    std::string type;
    EXPECT_TRUE(reply.header.GetHeader("Content-Type", type, true));
    EXPECT_EQ(type, "application/json");
}

}  // namespace
