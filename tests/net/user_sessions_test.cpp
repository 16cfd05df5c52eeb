#include "net/user_sessions.h"

#include <gtest/gtest.h>

#include "net/http_message.h"
#include "net_test_support.h"

namespace {

const std::string kAdmin = std::string(64, 'a');
const std::string kUser = std::string(64, 'b');

class UserSessionsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        sessions_.SetClock([this] { return now_; });
    }
    int64_t now_ = 1700000000;
    UserSessions sessions_;
    qbtest::LogCapture log_;
};

TEST_F(UserSessionsTest, SessionLivesWhileGapsStayWithin1200Seconds) {
    sessions_.AddSession(kUser, 7, "alice", false);
    now_ += 1200;
    EXPECT_TRUE(sessions_.CheckSession(kUser, false, true));  // refreshed here
    now_ += 1200;
    EXPECT_TRUE(sessions_.CheckSession(kUser, false, false));  // not refreshed
    now_ += 1;
    EXPECT_FALSE(sessions_.CheckSession(kUser, false, false));  // 1201 s since the refresh
    EXPECT_TRUE(log_.Contains("Session [bbbbbbbb...] expired\r\n"));
    EXPECT_FALSE(sessions_.CheckSession(kUser, false, true));
    EXPECT_TRUE(log_.Contains("Failed to find session [bbbbbbbb...]\r\n"));
    EXPECT_EQ(sessions_.GetUserId(kUser), -1);
    EXPECT_EQ(sessions_.GetUserName(kUser), "");
    // Log lines never show a whole session id.
    EXPECT_EQ(log_.Text().find(kUser), std::string::npos);
}

TEST_F(UserSessionsTest, OnlyTheLatestAdminLoginHoldsAdminRights) {
    const std::string second_admin = std::string(64, 'c');
    sessions_.AddSession(kAdmin, 1, "admin", true);
    sessions_.AddSession(kUser, 2, "bob", false);
    EXPECT_TRUE(sessions_.CheckSession(kAdmin, true, true));
    EXPECT_FALSE(sessions_.CheckSession(kUser, true, true));
    EXPECT_TRUE(log_.Contains("Session [bbbbbbbb...] exists, but not an admin session\r\n"));

    sessions_.AddSession(second_admin, 1, "admin", true);
    EXPECT_FALSE(sessions_.CheckSession(kAdmin, true, true));
    EXPECT_TRUE(sessions_.CheckSession(kAdmin, false, true));
    EXPECT_TRUE(sessions_.CheckSession(second_admin, true, true));

    // An expired non-admin session asked for admin rights is refused but
    // stays, as the admin check comes first.
    now_ += 5000;
    EXPECT_FALSE(sessions_.CheckSession(kUser, true, true));
    EXPECT_EQ(sessions_.GetUserName(kUser), "bob");

    sessions_.RemoveSession(second_admin);
    EXPECT_FALSE(sessions_.CheckSession(second_admin, false, true));
    now_ -= 5000;
    EXPECT_FALSE(sessions_.CheckSession(kAdmin, true, true));  // no admin session left
    sessions_.RemoveSession("unknown");
    EXPECT_EQ(sessions_.GetUserId(kAdmin), 1);
}

TEST_F(UserSessionsTest, RemovesEverySessionOfAUserButTheKeptOne) {
    const std::string other = std::string(64, 'd');
    sessions_.AddSession(kAdmin, 1, "admin", true);
    sessions_.AddSession(kUser, 2, "bob", false);
    sessions_.AddSession(other, 2, "bob", false);
    sessions_.RemoveUserSessions(2, other);
    EXPECT_EQ(sessions_.GetUserId(kUser), -1);
    EXPECT_EQ(sessions_.GetUserId(other), 2);
    sessions_.RemoveUserSessions(1);
    EXPECT_EQ(sessions_.GetUserId(kAdmin), -1);
    sessions_.AddSession(kUser, 3, "carol", false);
    EXPECT_FALSE(sessions_.CheckSession(kUser, true, false));
}

// A login flood: without the sweep every session ever made would stay.
TEST_F(UserSessionsTest, LoginsSweepSessionsIdleOverTheLifetime) {
    sessions_.AddSession(kAdmin, 1, "admin", true);
    sessions_.AddSession(kUser, 2, "bob", false);
    int made = 0;
    for (int second = 0; second < 5000; ++second) {
        if (second % 600 == 0) {
            EXPECT_TRUE(sessions_.CheckSession(kUser, false, true));  // kept in use
        }
        for (int i = 0; i < 10; ++i) {
            sessions_.AddSession("flood-" + std::to_string(made++), 3, "eve", false);
        }
        ++now_;
        // Only sessions used within the last 1200 seconds (and this
        // second's) remain.
        ASSERT_LE(sessions_.Count(), 2u + 10u * 1202u) << second;
    }
    EXPECT_EQ(made, 50000);
    EXPECT_EQ(sessions_.GetUserName(kUser), "bob");
    EXPECT_EQ(sessions_.GetUserId("flood-0"), -1);
    EXPECT_EQ(sessions_.GetUserId("flood-49999"), 3);
    // The idle admin session went with the sweep, and its rights with it.
    EXPECT_EQ(sessions_.GetUserId(kAdmin), -1);
    sessions_.AddSession(kAdmin, 1, "admin", false);
    EXPECT_FALSE(sessions_.CheckSession(kAdmin, true, false));

    // A session logged in again under the same id is refreshed, not doubled.
    const size_t before = sessions_.Count();
    sessions_.AddSession(kUser, 2, "bob", false);
    EXPECT_EQ(sessions_.Count(), before);
    now_ += 1201;
    sessions_.AddSession("late", 4, "zoe", false);
    EXPECT_EQ(sessions_.Count(), 1u);
}

TEST(GetRequestSessionId, ReadsTheAuthHeader) {
    const struct {
        const char* head;
        bool found;
        const char* id;
    } cases[] = {
        {"Auth: session=abc123", true, "abc123"},
        {"auth: session=abc123", true, "abc123"},
        {"Auth: session=", true, ""},
        {"Auth: Session=abc", false, "Session=abc"},
        {"Auth: token", false, "token"},
        {"Auth: ", false, ""},
        {"X: y", false, ""},
    };
    for (const auto& c : cases) {
        xHttpRequest request;
        request.Parse(std::string("GET / HTTP/1.1\r\n") + c.head + "\r\n\r\n");
        std::string id;
        EXPECT_EQ(get_request_session_id(request, id), c.found) << c.head;
        EXPECT_EQ(id, c.id) << c.head;
    }

    UserSessions sessions;
    sessions.AddSession("abc123", 4, "dora", false);
    xHttpRequest request;
    request.Parse("GET / HTTP/1.1\r\nAuth: session=abc123\r\n\r\n");
    EXPECT_EQ(get_request_user_name(request, sessions), "dora");
    request.Parse("GET / HTTP/1.1\r\nAuth: abc123\r\n\r\n");
    EXPECT_EQ(get_request_user_name(request, sessions), "");
}

}  // namespace
