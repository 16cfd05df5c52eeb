// The REST client against the real QbSyncServer over real TLS, and against a
// scripted Python TLS peer for the replies a real server does not give.

#include "admin/sync_client_admin.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "admin/login_digest.h"
#include "admin/server_trust.h"
#include "foundation/file64.h"
#include "foundation/ini_file.h"
#include "foundation/progress.h"
#include "net/http_header.h"
#include "tests/admin/test_server.h"
#include "tests/net/net_test_support.h"

namespace {

using qbtest::kAdminPassword;
using qbtest::LogCapture;
using qbtest::TempDir;
using qbtest::TestServer;

struct PromptLog {
    int calls = 0;
    bool answer = true;
    std::string fingerprint;
};

bool record_prompt(const std::string&, int, const std::string& fingerprint, void* data) {
    auto* log = static_cast<PromptLog*>(data);
    ++log->calls;
    log->fingerprint = fingerprint;
    return log->answer;
}

// The server certificate's SHA-256 fingerprint as openssl prints it, in the
// client's form (lower case).
std::string openssl_fingerprint(const std::string& pem) {
    std::string out =
        qbtest::run_command("openssl x509 -noout -fingerprint -sha256 -in '" + pem + "'");
    std::string value = out.substr(out.find('=') + 1);
    value.erase(value.find_last_not_of("\r\n") + 1);
    std::transform(value.begin(), value.end(), value.begin(), ::tolower);
    return value;
}

// Sockets, TLS and the reason phrases, once for the test program.
class NetEnvironment : public ::testing::Environment {
  public:
    void SetUp() override {
        xSSLSocket::InitLibrary();
        xHttpHeader::InitStatusTexts();
    }
};
const auto* const kNetEnvironment = ::testing::AddGlobalTestEnvironment(new NetEnvironment);

// A client with its own settings file, answering the trust prompt from
// `prompt`.
class ClientFixture {
  public:
    ClientFixture() {
        settings_.Load(dir_.File("userdb.ini").c_str());
        client_ = std::make_unique<SyncClientAdmin>(trust_, record_prompt, &prompt_);
    }
    SyncClientAdmin& client() { return *client_; }
    PromptLog& prompt() { return prompt_; }
    IniFile& settings() { return settings_; }
    const TempDir& dir() const { return dir_; }

    bool LoginAs(int port, const std::string& user, const std::string& password,
                 std::string& error) {
        client_->SetServer("127.0.0.1", port, user, password);
        return client_->Login(error);
    }

  private:
    TempDir dir_;
    IniFile settings_;
    ServerTrust trust_{settings_};
    PromptLog prompt_;
    std::unique_ptr<SyncClientAdmin> client_;
};

class SyncClientAdminTest : public qbtest::SharedServerTest {};
const AdminUserInfo* find_user(const std::vector<AdminUserInfo>& users, const std::string& name) {
    for (const AdminUserInfo& user : users) {
        if (user.name == name) {
            return &user;
        }
    }
    return nullptr;
}

const AdminDocumentInfo* find_document(const std::vector<AdminDocumentInfo>& documents, int id) {
    for (const AdminDocumentInfo& document : documents) {
        if (document.id == id) {
            return &document;
        }
    }
    return nullptr;
}

TEST_F(SyncClientAdminTest, UserCallsFollowTheServer) {
    ClientFixture f;
    std::string error;
    ASSERT_TRUE(f.LoginAs(server_->port(), "admin", kAdminPassword, error)) << error;
    EXPECT_EQ(f.client().GetSession().rfind("session=", 0), 0u);
    EXPECT_EQ(f.client().GetSession().size(), 8u + 64u);

    std::vector<AdminUserInfo> users;
    ASSERT_TRUE(f.client().ListUsers(users, error)) << error;
    ASSERT_NE(find_user(users, "admin"), nullptr);

    const int id = f.client().CreateUser("carol", "first password", error);
    ASSERT_GT(id, 0) << error;
    ASSERT_TRUE(f.client().ListUsers(users, error));
    ASSERT_NE(find_user(users, "carol"), nullptr);
    EXPECT_EQ(find_user(users, "carol")->id, id);
    // A second user of that name is refused by the server.
    error.clear();
    EXPECT_EQ(f.client().CreateUser("carol", "x", error), -1);
    EXPECT_EQ(error, "400 (Bad Request)");

    // The new password is the one the server now takes for carol.
    ASSERT_TRUE(f.client().SetUserPassword(id, "carol", "second password", error)) << error;
    ClientFixture carol;
    EXPECT_FALSE(carol.LoginAs(server_->port(), "carol", "first password", error));
    EXPECT_EQ(error, "401 (Unauthorized)");
    EXPECT_TRUE(carol.LoginAs(server_->port(), "carol", "second password", error)) << error;

    ASSERT_TRUE(f.client().DeleteUser(id, error)) << error;
    ASSERT_TRUE(f.client().ListUsers(users, error));
    EXPECT_EQ(find_user(users, "carol"), nullptr);
    EXPECT_TRUE(f.client().Ping(error)) << error;
}

TEST_F(SyncClientAdminTest, DocumentCallsRoundTripAndDownloadsDecodeGzip) {
    ClientFixture f;
    std::string error;
    ASSERT_TRUE(f.LoginAs(server_->port(), "admin", kAdminPassword, error)) << error;

    AdminDocumentInfo info;
    info.name = "notes.qbz";
    info.uid = "{3F2504E0-4F89-11D3-9A0C-0305E82C3301}";
    info.title = "Notes";
    info.modified = "2024.03.05 10:11:12";
    const int id = f.client().AddDocument(info, error);
    ASSERT_GT(id, 0) << error;

    // Compressible content: a gzip-coded reply is much smaller than it.
    std::string content;
    for (int i = 0; i < 20000; ++i) {
        content += "line " + std::to_string(i % 97) + " of the note text\n";
    }
    const std::string source = f.dir().File("upload.qbz");
    qbtest::write_file(source, content);
    ASSERT_TRUE(f.client().UploadDocument(source, id, error)) << error;

    std::vector<AdminDocumentInfo> documents;
    ASSERT_TRUE(f.client().ListDocuments(documents, error)) << error;
    const AdminDocumentInfo* listed = find_document(documents, id);
    ASSERT_NE(listed, nullptr);
    EXPECT_EQ(listed->name, info.name);
    EXPECT_EQ(listed->uid, info.uid);
    EXPECT_EQ(listed->title, info.title);
    EXPECT_EQ(listed->size, static_cast<int>(content.size()));

    const std::string target = f.dir().File("download.qbz");
    qbtest::write_file(target, "previous content");
    const int64_t received_before = f.client().GetBytesReceived();
    ASSERT_TRUE(f.client().DownloadDocument(id, target, error, false)) << error;
    EXPECT_EQ(qbtest::read_file(target), content);
    EXPECT_LT(f.client().GetBytesReceived() - received_before,
              static_cast<int64_t>(content.size()) / 4);
    EXPECT_FALSE(File64::Exists(target + ".part"));

    ASSERT_TRUE(f.client().DeleteDocument(id, error)) << error;
    ASSERT_TRUE(f.client().ListDocuments(documents, error));
    EXPECT_EQ(find_document(documents, id), nullptr);

    // A failed download leaves the file as it was and no ".part" behind.
    EXPECT_FALSE(f.client().DownloadDocument(id, target, error, false));
    EXPECT_EQ(error, "500 (Internal Server Error)");
    EXPECT_EQ(qbtest::read_file(target), content);
    EXPECT_FALSE(File64::Exists(target + ".part"));
}

TEST_F(SyncClientAdminTest, ErrorTextsNameStatusAndReason) {
    ClientFixture f;
    std::string error;
    // A wrong password: 401, and the connection is closed.
    EXPECT_FALSE(f.LoginAs(server_->port(), "admin", "wrong", error));
    EXPECT_EQ(error, "401 (Unauthorized)");
    ASSERT_TRUE(f.LoginAs(server_->port(), "admin", kAdminPassword, error)) << error;

    struct Case {
        const char* what;
        bool (*call)(SyncClientAdmin&, std::string&);
        const char* expected;
    };
    const Case cases[] = {
        {"unknown user", [](SyncClientAdmin& c, std::string& e) { return c.DeleteUser(999999, e); },
         "400 (Bad Request)"},
        {"the admin", [](SyncClientAdmin& c, std::string& e) { return c.DeleteUser(1, e); },
         "401 (Unauthorized)"},
        {"password of unknown user",
         [](SyncClientAdmin& c, std::string& e) { return c.SetUserPassword(999999, "x", "y", e); },
         "400 (Bad Request)"},
    };
    for (const Case& c : cases) {
        error.clear();
        EXPECT_FALSE(c.call(f.client(), error)) << c.what;
        EXPECT_EQ(error, c.expected) << c.what;
    }

    // After a logout the session is gone: every call answers 401.
    EXPECT_TRUE(f.client().Logout(error)) << error;
    std::vector<AdminUserInfo> users = {AdminUserInfo{}};
    EXPECT_FALSE(f.client().ListUsers(users, error));
    EXPECT_EQ(error, "401 (Unauthorized)");
    EXPECT_EQ(users.size(), 1u);  // a failed call leaves the list alone
}

TEST_F(SyncClientAdminTest, KeepsTheConnectionAndNeverLogsPasswords) {
    ClientFixture f;
    LogCapture log(8);
    std::string error;
    ASSERT_TRUE(f.LoginAs(server_->port(), "admin", kAdminPassword, error)) << error;
    std::vector<AdminUserInfo> users;
    ASSERT_TRUE(f.client().ListUsers(users, error)) << error;
    const int id = f.client().CreateUser("dave", "dave's secret", error);
    ASSERT_GT(id, 0) << error;
    ASSERT_TRUE(f.client().SetUserPassword(id, "dave", "dave's new secret", error));
    ASSERT_TRUE(f.client().DeleteUser(id, error));

    const std::string text = log.Text();
    EXPECT_NE(text.find("Sync: Connected over new socket"), std::string::npos);
    EXPECT_NE(text.find("Sync: Keep existing socket"), std::string::npos);
    // One connection carried every call.
    size_t connects = 0;
    for (size_t at = text.find("Connected over new socket"); at != std::string::npos;
         at = text.find("Connected over new socket", at + 1)) {
        ++connects;
    }
    EXPECT_EQ(connects, 1u);
    for (const std::string& secret :
         {std::string(kAdminPassword), std::string("dave's secret"),
          std::string("dave's new secret"), make_password_hash("admin", kAdminPassword),
          make_password_hash("dave", "dave's secret")}) {
        EXPECT_EQ(text.find(secret), std::string::npos) << secret;
    }
}

TEST_F(SyncClientAdminTest, AbortedUploadIsAFailure) {
    ClientFixture f;
    std::string error;
    ASSERT_TRUE(f.LoginAs(server_->port(), "admin", kAdminPassword, error)) << error;
    AdminDocumentInfo info;
    info.name = "aborted.qbd";
    info.uid = "aborted";
    const int id = f.client().AddDocument(info, error);
    ASSERT_GT(id, 0) << error;
    const std::string source = f.dir().File("big.qbd");
    qbtest::write_file(source, std::string(100000, 'x'));
    g_progress_abort = true;
    const bool uploaded = f.client().UploadDocument(source, id, error);
    g_progress_abort = false;
    EXPECT_FALSE(uploaded);
    EXPECT_EQ(error, "Upload aborted!");
    EXPECT_FALSE(f.client().UploadDocument(f.dir().File("missing.qbd"), id, error));
    EXPECT_EQ(error, "Failed to open file for reading!");
    // The next call works on a new connection.
    EXPECT_TRUE(f.client().DeleteDocument(id, error)) << error;
}

TEST(SyncClientAdminRestart, ReconnectsAfterServerRestartAndNeedsANewLogin) {
    TestServer server;
    ASSERT_TRUE(server.Start()) << server.Log();
    const int port = server.port();
    ClientFixture f;
    std::string error;
    ASSERT_TRUE(f.LoginAs(port, "admin", kAdminPassword, error)) << error;
    std::vector<AdminUserInfo> users;
    ASSERT_TRUE(f.client().ListUsers(users, error)) << error;

    server.Stop();
    ASSERT_TRUE(server.Start(port)) << server.Log();
    LogCapture log(8);
    // The old connection is closed at the server's end: the client must not
    // write into it but connect anew, where its old session is unknown.
    EXPECT_FALSE(f.client().ListUsers(users, error));
    EXPECT_EQ(error, "401 (Unauthorized)");
    EXPECT_TRUE(log.Contains("Sync: Connected over new socket"));
    EXPECT_EQ(f.prompt().calls, 1);  // the same certificate: no new question
    ASSERT_TRUE(f.LoginAs(port, "admin", kAdminPassword, error)) << error;
    EXPECT_TRUE(f.client().ListUsers(users, error)) << error;
}

TEST(SyncClientAdminTrust, TrustsOnFirstUseAndRefusesAChangedCertificate) {
    TestServer server;
    ASSERT_TRUE(server.Start()) << server.Log();
    const int port = server.port();
    const std::string first = openssl_fingerprint(server.DataDir() + "server.pem");
    ASSERT_EQ(first.size(), 95u);
    // What the user is asked to compare: the server's start-up log shows it.
    EXPECT_NE(server.Log().find(first), std::string::npos);

    ClientFixture f;
    std::string error;
    // Declined: nothing is sent and nothing kept.
    f.prompt().answer = false;
    EXPECT_FALSE(f.LoginAs(port, "admin", kAdminPassword, error));
    EXPECT_EQ(error, "The server's certificate was not trusted.");
    EXPECT_EQ(f.prompt().fingerprint, first);
    EXPECT_EQ(qbtest::read_file(f.dir().File("userdb.ini")).find(first), std::string::npos);

    // Accepted: kept in the settings file at once, asked no more.
    f.prompt().answer = true;
    ASSERT_TRUE(f.LoginAs(port, "admin", kAdminPassword, error)) << error;
    EXPECT_EQ(f.prompt().calls, 2);
    const std::string saved = qbtest::read_file(f.dir().File("userdb.ini"));
    EXPECT_NE(saved.find("[TrustedServers]\n127.0.0.1:" + std::to_string(port) + "=" + first),
              std::string::npos)
        << saved;
    f.client().Disconnect();
    ASSERT_TRUE(f.LoginAs(port, "admin", kAdminPassword, error)) << error;
    EXPECT_EQ(f.prompt().calls, 2);

    // The same host and port with another certificate: refused, unasked.
    server.Stop();
    server.ForgetCertificate();
    ASSERT_TRUE(server.Start(port)) << server.Log();
    const std::string second = openssl_fingerprint(server.DataDir() + "server.pem");
    ASSERT_NE(second, first);
    LogCapture log(8);
    EXPECT_FALSE(f.LoginAs(port, "admin", kAdminPassword, error));
    EXPECT_NE(error.find("has changed"), std::string::npos) << error;
    EXPECT_NE(error.find(first), std::string::npos);
    EXPECT_NE(error.find(second), std::string::npos);
    EXPECT_EQ(f.prompt().calls, 2);
    EXPECT_FALSE(log.Contains("bytes to socket"));  // no request left the client

    // A client with fresh settings may trust the new one.
    ClientFixture other;
    EXPECT_TRUE(other.LoginAs(port, "admin", kAdminPassword, error)) << error;
    EXPECT_EQ(other.prompt().fingerprint, second);
}

// The scripted peers' certificate and key, made once by openssl.
const std::string& peer_certificate() {
    static TempDir dir;
    static const std::string kPem = [] {
        const std::string path = dir.File("peer.pem");
        qbtest::run_command(
            "(openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=peer "
            "-keyout '" +
            path + "' -out '" + path + ".crt' && cat '" + path + ".crt' >> '" + path +
            "') >/dev/null 2>&1");
        return path;
    }();
    return kPem;
}

// A scripted peer, trusted in advance.
class ScriptedPeer {
  public:
    explicit ScriptedPeer(const std::vector<std::string>& mode) {
        fingerprint_ = openssl_fingerprint(peer_certificate());
        std::vector<std::string> argv = {
            "python3", QB_SOURCE_DIR "/tests/admin/scripted_tls_peer.py", peer_certificate()};
        argv.insert(argv.end(), mode.begin(), mode.end());
        peer_ = std::make_unique<qbtest::ChildProcess>(argv);
        if (peer_->WaitForOutput("\n", 60000)) {
            port_ = std::atoi(peer_->Output().c_str());
        }
    }
    int port() const { return port_; }
    const std::string& fingerprint() const { return fingerprint_; }

    // A client of the peer, whose certificate it trusts already.
    SyncClientAdmin& Client() {
        settings_.Load(dir_.File("userdb.ini").c_str());
        trust_.Trust("127.0.0.1", port_, fingerprint_);
        client_ = std::make_unique<SyncClientAdmin>(trust_, nullptr, nullptr);
        client_->SetServer("127.0.0.1", port_, "admin", "x");
        return *client_;
    }

  private:
    TempDir dir_;
    IniFile settings_;
    ServerTrust trust_{settings_};
    std::unique_ptr<SyncClientAdmin> client_;
    std::unique_ptr<qbtest::ChildProcess> peer_;
    std::string fingerprint_;
    int port_ = 0;
};

TEST(SyncClientAdminPeer, ReadsOddRepliesSafely) {
    struct Case {
        const char* status;  // status line
        const char* body;
        int declared;  // Content-Length; -1: the body's length
        bool ok;
        const char* error;
        size_t users;
    };
    const Case cases[] = {
        // A status the reason table lacks: the code and empty brackets.
        {"HTTP/1.1 599 Whatever", "", -1, false, "599 ()", 1},
        // Members of the wrong type read as absent; the call succeeds.
        {"HTTP/1.1 200 OK", "{\"users\":[{\"id\":\"7\",\"name\":3},{\"id\":2}],\"x\":1}", -1, true,
         "", 2},
        // Not JSON (and deeply nested): false, list and error text untouched.
        {"HTTP/1.1 200 OK", "[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[", -1, false, "", 1},
        // A reply cut short by the peer's close.
        {"HTTP/1.1 200 OK", "{\"users\"", 100, false, "Read error", 1},
    };
    for (const Case& c : cases) {
        TempDir dir;
        const std::string body = c.body;
        const int length = c.declared >= 0 ? c.declared : static_cast<int>(body.size());
        qbtest::write_file(dir.File("reply"), std::string(c.status) + "\r\nContent-Length: " +
                                                  std::to_string(length) + "\r\n\r\n" + body);
        ScriptedPeer peer({c.declared >= 0 ? "close" : "reply", dir.File("reply")});
        ASSERT_GT(peer.port(), 0);
        SyncClientAdmin& client = peer.Client();
        std::vector<AdminUserInfo> users(1);
        std::string error;
        EXPECT_EQ(client.ListUsers(users, error), c.ok) << c.status << " " << c.body;
        EXPECT_EQ(error, c.error) << c.status << " " << c.body;
        EXPECT_EQ(users.size(), c.users) << c.status << " " << c.body;
        if (c.ok) {
            EXPECT_EQ(users[0].id, -1);
            EXPECT_EQ(users[0].name, "");
            EXPECT_EQ(users[1].id, 2);
        }
    }
}

TEST(SyncClientAdminPeer, GivesUpOnASilentServer) {
    ScriptedPeer peer({"silent"});
    ASSERT_GT(peer.port(), 0);
    SyncClientAdmin& client = peer.Client();
    std::string error;
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(client.Ping(error));
    auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(error, "Read error");
    // The wait limit once, not the peer's five minutes (nor the limit twice:
    // once inside the TLS library's receive and again around it).
    EXPECT_GE(waited, std::chrono::seconds(kServerWaitMs / 1000 - 1));
    EXPECT_LT(waited, std::chrono::seconds(kServerWaitMs / 1000 + 20));
}

TEST(SyncClientAdminPeer, ConnectionFailuresHaveTexts) {
    TempDir dir;
    IniFile settings;
    settings.Load(dir.File("userdb.ini").c_str());
    ServerTrust trust(settings);
    SyncClientAdmin client(trust, nullptr, nullptr);
    // A port nobody listens on: bound by a socket that does not listen, and
    // kept bound, so another program's server (tests run side by side)
    // cannot take it meanwhile and answer the connect.
    xSocket probe;
    ASSERT_TRUE(probe.Create("127.0.0.1", 0));
    const int port = probe.GetLocalPort();
    client.SetServer("127.0.0.1", port, "admin", "x");
    std::string error;
    EXPECT_FALSE(client.Login(error));
    EXPECT_EQ(error, "Connection failed!");
}

}  // namespace
