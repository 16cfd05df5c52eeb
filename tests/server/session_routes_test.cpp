/*
 * Checks the login digest, the session that a login opens and how long it lasts. The stored hash
 * is the SHA-256 of "user:password", and a client proves it knows the hash by sending the SHA-256
 * of "user:hash:nonce". A good login returns a session token in the Auth header, which later
 * requests carry back. The expiry test moves the fixture's clock by hand.
 */
#include "server/session_routes.h"

#include <gtest/gtest.h>

#include <string>

#include "server/route_support.h"
#include "tests/server/route_test_support.h"

namespace {

using qbtest::openssl_sha256;
using qbtest::RouteTest;

TEST(CheckLoginDigest, AcceptsExactlyTheLowerCaseDigest) {
    // Computed by the openssl program, so the server's own SHA-256 is checked against an
    // independent one.
    const std::string hash = openssl_sha256("bob:secret");
    const std::string digest = openssl_sha256("bob:" + hash + ":nonce1");
    ASSERT_EQ(digest.size(), 64u);
    EXPECT_EQ(sha256_hex("bob:secret"), hash);

    struct Case {
        const char* label;
        std::string user, nonce, auth;
        bool ok;
    };
    std::string upper = digest;
    for (char& c : upper) {
        // toupper is undefined for negative values, which a plain char can have, hence the cast.
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    const Case cases[] = {
        {"exact", "bob", "nonce1", digest, true},
        {"upper case", "bob", "nonce1", upper, false},
        {"other nonce", "bob", "nonce2", digest, false},
        {"other user", "Bob", "nonce1", digest, false},
        {"one character short", "bob", "nonce1", digest.substr(0, 63), false},
        {"one character more", "bob", "nonce1", digest + "0", false},
        {"empty", "bob", "nonce1", "", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(check_login_digest(c.user, c.nonce, c.auth, hash), c.ok) << c.label;
    }
}

class SessionRoutesTest : public RouteTest {};

TEST_F(SessionRoutesTest, LoginMakesSessionOfTheStoredUserWithAdminRightsForAdminOnly) {
    const std::string hash = sha256_hex("bob:pw");
    ASSERT_EQ(server_state().storage.AddUser("bob", hash), 2);
    // The login_users map of the server state is filled here separately from the storage, with the
    // same id and hash.
    server_state().login_users["bob"].id = 2;
    server_state().login_users["bob"].hash = hash;

    auto login = [&](const std::string& user, const std::string& user_hash) {
        std::string body = "{\"user\":\"" + user + "\",\"nonce\":\"n\",\"auth\":\"" +
                           sha256_hex(user + ":" + user_hash + ":n") + "\",\"protocol\":\"2\"}";
        xHttpResponse reply;
        EXPECT_EQ(Call(handle_login, "/login", body, "", &reply), 200);
        std::string value;
        EXPECT_TRUE(reply.header.GetHeader("Auth", value, true));
        EXPECT_EQ(value.rfind("session=", 0), 0u);
        // Skips the 8 characters of "session=" and keeps the token.
        return value.substr(8);
    };
    const std::string bob = login("bob", hash);
    xHttpRequest request;
    request.header.SetHeader("Auth", "session=" + bob);
    EXPECT_EQ(get_request_user_id(request), 2);
    // The same check passes for the admin below, so it is the user that makes the difference.
    EXPECT_FALSE(sessions_.CheckSession(bob, true, false));
    const std::string admin = login("admin", kAdminHash);
    EXPECT_EQ(sessions_.GetUserId(admin), 1);
    EXPECT_TRUE(sessions_.CheckSession(admin, true, false));
}

TEST_F(SessionRoutesTest, SessionLivesWhileUsedWithin1200Seconds) {
    const std::string session = Session(1, "admin");
    now_ += 1200;
    EXPECT_EQ(Call(handle_ping, "/ping", "", session), 200);  // and is refreshed
    // This is 2400 seconds after the session was made, so it passes only because the first ping
    // restarted the count.
    now_ += 1200;
    EXPECT_EQ(Call(handle_ping, "/ping", "", session), 200);
    now_ += 1201;
    EXPECT_EQ(Call(handle_ping, "/ping", "", session), 401);
    // Back at a time when the session was still good: a mere age test would accept it again.
    now_ -= 1201;  // it is gone, not just stale
    EXPECT_EQ(Call(handle_ping, "/ping", "", session), 401);
}

}  // namespace
