#pragma once

// A fixture for calling route handlers directly: the process-wide server
// state on a database in a folder of the test's own, and a session table
// whose clock the test sets.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "net/http_message.h"
#include "net/server_url_dispatcher.h"
#include "net/ssl_socket.h"
#include "net/user_sessions.h"
#include "server/server_config.h"
#include "server/server_state.h"
#include "tests/server/server_test_util.h"

namespace qbtest {

class RouteTest : public ::testing::Test {
  protected:
    // The password hash of "admin" in these tests.
    static inline const std::string kAdminHash = std::string(64, 'e');

    void SetUp() override {
        xHttpHeader::InitStatusTexts();
        std::filesystem::create_directories(Temp());
        ServerState& state = server_state();
        ASSERT_TRUE(state.storage.Open(Db(), Store()));
        ASSERT_EQ(state.storage.AddUser("admin", kAdminHash), 1);  // as the first start does
        state.login_users.clear();
        ASSERT_TRUE(state.storage.ListUsers(state.login_users));
        state.temp_dir = Temp();
        sessions_.SetClock([this] { return now_; });
        state.sessions = &sessions_;
    }

    void TearDown() override { server_state().sessions = nullptr; }

    std::string Db() const { return dir_.File("SyncServer.db"); }
    std::string Store() const { return dir_.File("sync"); }
    std::string Temp() const { return dir_.File("sync/temp"); }
    std::string Sql(const std::string& sql) const { return sqlite3_cli(Db(), sql); }

    // A session of |user| (id |id|) as a login makes it.
    std::string Session(int32_t id, const std::string& user) {
        std::string session(64, '0');
        std::string number = std::to_string(++issued_);
        session.replace(session.size() - number.size(), number.size(), number);
        sessions_.AddSession(session, id, user, user == "admin");
        return session;
    }

    // Runs |handler| on a request; the reply's status is the result.
    int Call(RequestHandler handler, const std::string& url, const std::string& body,
             const std::string& session = "", xHttpResponse* reply = nullptr) {
        xHttpRequest request;
        request.header.SetUrl(url);
        if (!session.empty()) {
            request.header.SetHeader("Auth", "session=" + session);
        }
        request.SetBody(body);
        xHttpResponse response;
        xSSLSocket socket;
        handler(socket, request, response);
        if (reply != nullptr) {
            *reply = response;
        }
        return response.header.GetStatusCode();
    }

    TempDir dir_;
    UserSessions sessions_;
    int64_t now_ = 1000000;
    int issued_ = 0;
};

}  // namespace qbtest
