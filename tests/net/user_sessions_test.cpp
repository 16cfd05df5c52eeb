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

// A session past its lifetime counts for no one, even before a check or a
// login sweeps it away.
TEST_F(UserSessionsTest, AnExpiredSessionNamesNoUser) {
    sessions_.AddSession(kUser, 7, "alice", false);
    now_ += 1200;
    EXPECT_EQ(sessions_.GetUserId(kUser), 7);
    now_ += 1;
    EXPECT_EQ(sessions_.Count(), 1u);  // not swept yet
    EXPECT_EQ(sessions_.GetUserId(kUser), -1);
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
        for (int i = 0; i < 10; ++i, ++made) {
            // Spread over users that stay below the bound of one user, so
            // that only the sweep keeps the table small.
            sessions_.AddSession("flood-" + std::to_string(made), 3 + made % 16, "eve", false);
        }
        ++now_;
        // Only sessions used within the last 1200 seconds (and this
        // second's) remain.
        ASSERT_LE(sessions_.Count(), 2u + 10u * 1202u) << second;
    }
    EXPECT_EQ(made, 50000);
    EXPECT_EQ(sessions_.GetUserName(kUser), "bob");
    EXPECT_EQ(sessions_.GetUserId("flood-0"), -1);
    EXPECT_EQ(sessions_.GetUserId("flood-49999"), 3 + 49999 % 16);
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

// A session id of the user's n-th login in the tests of the bound: 64
// characters, as the login route makes them.
std::string login_id(char user, size_t n) {
    std::string id = std::to_string(n);
    return std::string(1, user) + std::string(63 - id.size(), '0') + id;
}

size_t occurrences_in(const std::string& text, const std::string& needle) {
    size_t count = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
        ++count;
    }
    return count;
}

// One user's password replayed in a flood of logins: the user keeps its
// kMaxSessionsPerUser most recently used sessions, the others keep theirs.
TEST_F(UserSessionsTest, ALoginPastTheBoundEndsTheUsersLeastRecentlyUsedSession) {
    sessions_.AddSession(kAdmin, 1, "admin", true);
    sessions_.AddSession(kUser, 2, "bob", false);  // older than all of eve's
    for (size_t n = 0; n < kMaxSessionsPerUser; ++n) {
        sessions_.AddSession(login_id('e', n), 3, "eve", false);
    }
    EXPECT_EQ(sessions_.Count(), 2 + kMaxSessionsPerUser);
    EXPECT_FALSE(log_.Contains("went past"));

    // Eve's first session, used again, is no longer her least recently used.
    ++now_;
    EXPECT_TRUE(sessions_.CheckSession(login_id('e', 0), false, true));
    const size_t extra = 500;
    for (size_t n = kMaxSessionsPerUser; n < kMaxSessionsPerUser + extra; ++n) {
        sessions_.AddSession(login_id('e', n), 3, "eve", false);
        ASSERT_EQ(sessions_.Count(), 2 + kMaxSessionsPerUser) << n;
    }
    EXPECT_EQ(sessions_.GetUserId(login_id('e', 0)), 3);
    for (size_t n = 1; n <= extra; ++n) {
        EXPECT_EQ(sessions_.GetUserId(login_id('e', n)), -1) << n;
    }
    for (size_t n = extra + 1; n < kMaxSessionsPerUser + extra; ++n) {
        EXPECT_EQ(sessions_.GetUserId(login_id('e', n)), 3) << n;
    }
    EXPECT_TRUE(sessions_.CheckSession(kUser, false, true));
    EXPECT_TRUE(sessions_.CheckSession(kAdmin, true, true));

    // One warning for the first ended session, then one a minute at most,
    // counting those in between; never a whole session id.
    const std::string first =
        "User [eve] went past 1024 sessions: ended its least recently used [e0000000...]\r\n";
    EXPECT_TRUE(log_.Contains(first)) << log_.Text();
    EXPECT_EQ(occurrences_in(log_.Text(), "went past"), 1u);
    now_ += kSessionBoundLogSeconds;
    sessions_.AddSession(login_id('e', kMaxSessionsPerUser + extra), 3, "eve", false);
    EXPECT_TRUE(
        log_.Contains("ended its least recently used [e0000000...] and 499 more since the "
                      "last such line\r\n"))
        << log_.Text();
    EXPECT_EQ(occurrences_in(log_.Text(), "went past"), 2u);
    EXPECT_EQ(log_.Text().find(login_id('e', 1)), std::string::npos);

    // Ending the user's sessions costs only hers, and leaves the bound's
    // bookkeeping as it found it: a new login of hers starts from one.
    sessions_.RemoveUserSessions(3);
    EXPECT_EQ(sessions_.Count(), 2u);
    sessions_.AddSession(login_id('e', 0), 3, "eve", false);
    EXPECT_EQ(sessions_.Count(), 3u);
}

// Admin rights follow the latest admin login through the bound, and go with
// the admin session when it is the one ended.
TEST_F(UserSessionsTest, TheBoundKeepsTheAdminSessionRule) {
    for (size_t n = 0; n < kMaxSessionsPerUser + 10; ++n) {
        sessions_.AddSession(login_id('a', n), 1, "admin", true);
    }
    const std::string latest = login_id('a', kMaxSessionsPerUser + 9);
    EXPECT_TRUE(sessions_.CheckSession(latest, true, true));
    EXPECT_FALSE(sessions_.CheckSession(login_id('a', 10), true, true));  // lost its rights
    EXPECT_TRUE(sessions_.CheckSession(login_id('a', 10), false, true));
    EXPECT_EQ(sessions_.GetUserId(login_id('a', 9)), -1);

    // The admin session, left the least recently used, is ended by the bound
    // and takes the admin rights with it.
    sessions_.RemoveUserSessions(1, latest);
    for (size_t n = 0; n < kMaxSessionsPerUser; ++n) {
        sessions_.AddSession(login_id('b', n), 1, "admin", false);
    }
    EXPECT_EQ(sessions_.GetUserId(latest), -1);
    EXPECT_EQ(sessions_.Count(), kMaxSessionsPerUser);
    for (const std::string& id :
         {latest, login_id('b', 0), login_id('b', kMaxSessionsPerUser - 1)}) {
        EXPECT_FALSE(sessions_.CheckSession(id, true, false)) << id;
    }
}

// A session id entered again (the same login replayed) is one session, not
// two: it counts once against the bound and ends no other session; entered
// for another user, it moves to that user.
TEST_F(UserSessionsTest, AnIdEnteredAgainCountsOnceAgainstTheBound) {
    sessions_.AddSession(kUser, 2, "bob", false);
    for (size_t n = 0; n < kMaxSessionsPerUser - 1; ++n) {
        sessions_.AddSession(login_id('e', n), 3, "eve", false);
    }
    for (int i = 0; i < 3000; ++i) {
        sessions_.AddSession(login_id('e', 7), 3, "eve", false);
    }
    sessions_.AddSession(kAdmin, 3, "eve", false);  // eve's 1024th
    EXPECT_EQ(sessions_.Count(), 1 + kMaxSessionsPerUser);
    EXPECT_EQ(sessions_.GetUserId(login_id('e', 0)), 3);
    EXPECT_FALSE(log_.Contains("went past"));

    // Bob's id entered for eve: overwritten, bob holds no session, and
    // eve's least recently used one ends.
    sessions_.AddSession(kUser, 3, "eve", false);
    EXPECT_EQ(sessions_.GetUserName(kUser), "eve");
    EXPECT_EQ(sessions_.GetUserId(login_id('e', 0)), -1);
    EXPECT_EQ(sessions_.GetUserId(login_id('e', 7)), 3);
    sessions_.RemoveUserSessions(2);
    EXPECT_EQ(sessions_.GetUserId(kUser), 3);
    EXPECT_EQ(sessions_.Count(), kMaxSessionsPerUser);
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
