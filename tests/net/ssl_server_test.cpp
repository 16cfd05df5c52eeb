#include "net/ssl_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <new>
#include <stdexcept>
#include <thread>

#include "net/gzip_coder.h"
#include "net/http_request_reader.h"

#include "foundation/handler_turn.h"
#include "net/http_message.h"
#include "net/request_body_file.h"
#include "net/sync_server.h"
#include "net/thread_pool.h"
#include "net_test_support.h"
#include "python_tls_client.h"

namespace {

using qbtest::from_hex;
using qbtest::lines_with;
using qbtest::to_hex;
// The server the tests run: every request counts as naming a session (the
// check from the head has a test of its own), and a request for "/boom"
// fails after its reply, outside any route handler.
class TestServer : public SyncServer {
  public:
    explicit TestServer(xServerUrlDispatcher* dispatcher) : SyncServer(dispatcher) {
        SetTempDir(temp_.path());
    }
    bool HasSession(const xHttpRequest&) override { return true; }
    using SyncServer::BodyBytesHeld;
    // Turns the loops have made so far.
    std::atomic<int64_t> turns{0};
    void OnLoopTurn(int) override { ++turns; }
    void OnRequestDone(xHttpRequest& request, size_t) override {
        if (request.header.GetUrl() == "/boom") {
            throw std::bad_alloc();
        }
    }
    // The files in the temporary folder.
    std::vector<std::string> TempFiles() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(temp_.path())) {
            names.push_back(entry.path().filename().string());
        }
        return names;
    }

  private:
    qbtest::TempDir temp_;
};
using Server = qbtest::RunningServer<TestServer>;

void ping(xSSLSocket&, xHttpRequest&, xHttpResponse& reply) {
    reply.header.AddContentType("text/plain");
    reply.SetBody("pong");
}

void echo(xSSLSocket&, xHttpRequest& request, xHttpResponse& reply) {
    bool ok = false;
    const std::string& body = request.GetBody(&ok);
    if (!ok) {
        reply.header.SetStatusCode(400);
        return;
    }
    std::string accept;
    request.header.GetHeader("Accept-Encoding", accept, false);
    reply.SetEncodedBody(body, accept);
}

void thrower(xSSLSocket&, xHttpRequest&, xHttpResponse&) {
    throw std::runtime_error("boom");
}

void big(xSSLSocket&, xHttpRequest&, xHttpResponse& reply) {
    reply.SetBody(std::string(32 * 1024 * 1024, 'L'));
}

void slow(xSSLSocket&, xHttpRequest&, xHttpResponse& reply) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    reply.SetBody("slow");
}

// Holds its worker for 3 s, waiting (its token back meanwhile, as a
// handler that waits for something else gives it).
void hold(xSSLSocket&, xHttpRequest&, xHttpResponse& reply) {
    HandlerWait waits;
    std::this_thread::sleep_for(std::chrono::seconds(3));
    reply.SetBody("held");
}

// Answers the body the server wrote into a file, after taking the file
// twice (as a handler that runs again does). A file whose name is not 16
// lower-case hexadecimal digits in the temporary folder answers 500.
void stream(xSSLSocket&, xHttpRequest& request, xHttpResponse& reply) {
    RequestBodyFile* body = request.GetBodyFile();
    if (body == nullptr || !body->Take() || !body->Take()) {
        reply.header.SetStatusCode(500);
        return;
    }
    const std::string name = std::filesystem::path(body->Path()).filename().string();
    if (name.size() != kBodyFileNameLength ||
        name.find_first_not_of("0123456789abcdef") != std::string::npos ||
        body->Size() != static_cast<int64_t>(std::filesystem::file_size(body->Path()))) {
        reply.header.SetStatusCode(500);
        return;
    }
    reply.SetBody(qbtest::read_file(body->Path()));
}

// Tells how the server's check on arrival found the JSON body:
// "check=<JsonBodyCheck> size=<body bytes> decoded=<0|1>".
void json(xSSLSocket&, xHttpRequest& request, xHttpResponse& reply) {
    bool ok = false;
    const std::string& body = request.GetBody(&ok);
    reply.SetBody("check=" + std::to_string(static_cast<int>(request.GetJsonCheck())) +
                  " size=" + std::to_string(body.size()) + " decoded=" + (ok ? "1" : "0"));
}

// The routes every test server answers.
struct Routes {
    Routes() {
        dispatcher.AddRoute(ping, "/ping", kHttpGet);
        dispatcher.AddRoute(echo, "/echo", kHttpPost);
        dispatcher.AddRoute(thrower, "/throw", kHttpPost);
        dispatcher.AddRoute(big, "/big", kHttpGet);
        dispatcher.AddRoute(slow, "/slow", kHttpGet);
        dispatcher.AddRoute(hold, "/hold", kHttpGet);
        dispatcher.AddRoute(ping, "/boom", kHttpGet);
        dispatcher.AddRoute(echo, "/open", kHttpPost, kRouteOpen);
        dispatcher.AddRoute(stream, "/stream", kHttpPut, kRouteNeedsSession | kRouteStreamsBody);
        dispatcher.AddRoute(json, "/json", kHttpPost, kRouteNeedsSession | kRouteJsonBody);
    }
    xServerUrlDispatcher dispatcher;
};

bool temp_folder_empties(TestServer& server);

// Runs the Python client; requests are sent in order, each followed by
// reading one reply.
qbtest::ProcessResult python(int port, const char* tls, const std::vector<std::string>& scenario,
                             const std::vector<std::string>& requests = {}) {
    std::vector<std::string> argv = {"python3", "-c", qbtest::kPythonTlsClient,
                                     std::to_string(port), tls};
    argv.insert(argv.end(), scenario.begin(), scenario.end());
    std::string input;
    for (const std::string& request : requests) {
        input += "1 " + to_hex(request) + "\n";
    }
    return qbtest::run_process(argv, input, 120000);
}

std::vector<std::string> replies(const qbtest::ProcessResult& result) {
    std::vector<std::string> out;
    for (const std::string& hex : lines_with(result.out, "REPLY ")) {
        out.push_back(from_hex(hex));
    }
    return out;
}

TEST(xSSLServer, AnswersSeveralRequestsPerConnectionOverTls10AndTls13) {
    Routes routes;
    Server server(&routes.dispatcher);
    qbtest::LogCapture log;
    const std::string big(3 * 1024 * 1024 + 17, 'B');
    const std::vector<std::string> requests = {
        "GET /nowhere HTTP/1.1\r\nConnection: Keep-Alive\r\n\r\n",
        "POST /nowhere HTTP/1.0\r\nConnection: keep-alive\r\nContent-Length: 0\r\n\r\n",
        "POST /echo HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello",
        "PATCH /echo HTTP/1.1\r\nContent-Length: 2\r\n\r\nhi",  // dispatched as POST
        "POST /echo HTTP/1.1\r\nContent-Length: " + std::to_string(big.size()) + "\r\n\r\n" + big,
    };
    const std::vector<std::string> expected = {
        "HTTP/1.1 404 Not Found\r\nConnection: Keep-Alive\r\nContent-Length: 18\r\n\r\n"
        "Error, invalid URL",
        "HTTP/1.1 404 Not Found\r\nContent-Length: 18\r\n\r\nError, invalid URL",
        "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello",
        "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi",
        "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(big.size()) + "\r\n\r\n" + big,
    };
    for (const char* tls : {"1.0", "1.3"}) {
        auto result = python(server.port(), tls, {"requests", "0.5"}, requests);
        ASSERT_EQ(result.exit_code, 0) << result.err;
        EXPECT_EQ(lines_with(result.out, "VERSION "),
                  std::vector<std::string>{std::string(tls) == "1.0" ? "TLSv1" : "TLSv1.3"});
        EXPECT_EQ(replies(result), expected) << tls;
        EXPECT_EQ(lines_with(result.out, "EOF "), std::vector<std::string>{"0"});
    }
    EXPECT_TRUE(log.Contains("Unhandled request: [GET /nowhere]\r\n"));
    EXPECT_TRUE(log.Contains("POST /echo\r\n"));
    EXPECT_TRUE(log.Contains("200 OK\r\n"));
}

TEST(xSSLServer, PipelinedRequestsAreAnsweredInOrder) {
    Routes routes;
    Server server(&routes.dispatcher);
    const std::string two =
        "POST /echo HTTP/1.1\r\nContent-Length: 3\r\n\r\none"
        "POST /echo HTTP/1.1\r\nContent-Length: 3\r\n\r\ntwo";
    std::vector<std::string> argv = {
        "python3",  "-c", qbtest::kPythonTlsClient, std::to_string(server.port()), "1.3",
        "requests", "0.3"};
    auto result = qbtest::run_process(argv, "2 " + to_hex(two) + "\n", 60000);
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(replies(result),
              (std::vector<std::string>{"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\none",
                                        "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\ntwo"}));
}

TEST(xSSLServer, ConnectionCloseEndsTheConnectionAfterTheReply) {
    Routes routes;
    Server server(&routes.dispatcher);
    const struct {
        const char* value;
        bool closes;
    } cases[] = {
        {"close", true},  {"Close", true},       {"TE, close", true},
        {"CLOSE", false}, {"Keep-Alive", false},
    };
    for (const auto& c : cases) {
        auto result =
            python(server.port(), "any", {"requests", c.closes ? "20" : "0.5"},
                   {std::string("GET /ping HTTP/1.1\r\nConnection: ") + c.value + "\r\n\r\n"});
        ASSERT_EQ(result.exit_code, 0) << result.err;
        auto got = replies(result);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].substr(got[0].size() - 4), "pong") << c.value;
        EXPECT_EQ(lines_with(result.out, "EOF "), std::vector<std::string>{c.closes ? "1" : "0"})
            << c.value;
    }
}

TEST(xSSLServer, GzipBodiesBothWaysWithPythonHttpClient) {
    Routes routes;
    Server server(&routes.dispatcher);
    auto result = python(server.port(), "any", {"gzip"});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(lines_with(result.out, "STATUS "), std::vector<std::string>{"200"});
    EXPECT_EQ(lines_with(result.out, "ENCODING "), std::vector<std::string>{"gzip"});
    EXPECT_EQ(lines_with(result.out, "SAME "), std::vector<std::string>{"1"});
    EXPECT_EQ(lines_with(result.out, "BROKEN "), std::vector<std::string>{"400"});
}

TEST(xSSLServer, ServesCurlAndOpensslClients) {
    Routes routes;
    Server server(&routes.dispatcher);
    const std::string url = "https://127.0.0.1:" + std::to_string(server.port()) + "/ping";
    for (const char* version : {"--tlsv1.2", "--tlsv1.3"}) {
        auto curl = qbtest::run_process({"curl", "-sk", version, url}, "");
        EXPECT_EQ(curl.exit_code, 0) << curl.err;
        EXPECT_EQ(curl.out, "pong") << version;
    }
    auto posted = qbtest::run_process(
        {"curl", "-sk", "--data-binary", "@-", "-H",
         "Content-Type:", "https://127.0.0.1:" + std::to_string(server.port()) + "/echo"},
        "posted by curl");
    EXPECT_EQ(posted.out, "posted by curl");

    const std::string address = "127.0.0.1:" + std::to_string(server.port());
    const struct {
        std::vector<std::string> args;
        const char* protocol;
    } clients[] = {
        {{"-tls1", "-cipher", "DEFAULT:@SECLEVEL=0"}, "TLSv1"},
        {{"-tls1_3"}, "TLSv1.3"},
    };
    for (const auto& c : clients) {
        std::vector<std::string> argv = {"openssl", "s_client", "-connect", address, "-ign_eof"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        auto result =
            qbtest::run_process(argv, "GET /ping HTTP/1.1\r\nConnection: close\r\n\r\n", 60000);
        EXPECT_NE(result.out.find("Protocol  : " + std::string(c.protocol)), std::string::npos)
            << result.out;
        EXPECT_NE(result.out.find("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n"
                                  "Content-Length: 4\r\n\r\npong"),
                  std::string::npos)
            << result.out;
    }
}

TEST(xSSLServer, MinimumVersionRefusesOlderClients) {
    Routes routes;
    Server server(&routes.dispatcher, TLS1_2_VERSION);
    qbtest::LogCapture log;
    auto old = python(server.port(), "1.0", {"requests", "1"});
    EXPECT_NE(old.exit_code, 0);
    EXPECT_TRUE(log.WaitFor("SSL handshake failed from 127.0.0.1:"));
    auto current =
        python(server.port(), "1.3", {"requests", "0.1"}, {"GET /ping HTTP/1.1\r\n\r\n"});
    EXPECT_EQ(current.exit_code, 0) << current.err;
    EXPECT_EQ(replies(current).size(), 1u);
}

TEST(xSSLServer, IdleConnectionsGiveUpTheirPlacesAndNewOnesWait) {
    Routes routes;
    Server server(&routes.dispatcher);
    // Fifteen kept-alive connections idle, yet a sixteenth is served at once
    // and the fifteen still answer afterwards.
    auto result = python(server.port(), "any", {"pool"});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(lines_with(result.out, "OPEN "), std::vector<std::string>{"15"});
    EXPECT_EQ(lines_with(result.out, "SIXTEENTH "), std::vector<std::string>{"served"});
    ASSERT_EQ(lines_with(result.out, "WAITED ").size(), 1u);
    EXPECT_LT(std::stod(lines_with(result.out, "WAITED ")[0]), 3.0);
    EXPECT_EQ(lines_with(result.out, "AGAIN "), std::vector<std::string>{"15"});

    // More clients at once than places, each held 0.5 s by its handler:
    // they wait for a place, none is refused.
    auto crowd = python(server.port(), "any", {"concurrent", "40", "/slow"});
    ASSERT_EQ(crowd.exit_code, 0) << crowd.err;
    EXPECT_EQ(lines_with(crowd.out, "OK "), std::vector<std::string>{"40"});
    EXPECT_EQ(lines_with(crowd.out, "REFUSED "), std::vector<std::string>{"0"});
}

// A new client is answered at once beside fifteen kept-alive connections,
// idle or sending requests back to back: no connection holds a worker
// between its requests.
TEST(xSSLServer, NewcomerIsServedAtOnceBesideIdleAndBusyConnections) {
    Routes routes;
    Server server(&routes.dispatcher);
    auto result = python(server.port(), "any", {"newcomer"});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    ASSERT_EQ(lines_with(result.out, "IDLE ").size(), 1u) << result.out;
    ASSERT_EQ(lines_with(result.out, "BUSY ").size(), 1u) << result.out;
    EXPECT_LT(std::stod(lines_with(result.out, "IDLE ")[0]), 1.5);
    EXPECT_LT(std::stod(lines_with(result.out, "BUSY ")[0]), 1.5);
    ASSERT_EQ(lines_with(result.out, "BUSY_DONE ").size(), 1u);
    EXPECT_GT(std::stoi(lines_with(result.out, "BUSY_DONE ")[0]), 15);
    EXPECT_EQ(lines_with(result.out, "FAILED "), std::vector<std::string>{"0"});
}

TEST(xSSLServer, TlsSessionsAreResumed) {
    Routes routes;
    Server server(&routes.dispatcher);
    for (const char* tls : {"1.2", "1.3"}) {
        auto result = python(server.port(), tls, {"resume"});
        ASSERT_EQ(result.exit_code, 0) << result.err;
        EXPECT_EQ(lines_with(result.out, "REUSED "), std::vector<std::string>{"1"}) << tls;
        auto got = replies(result);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].substr(got[0].size() - 4), "pong");
    }
}

// The body of a JSON route is checked as it arrives, inflated first when
// gzip-coded: one that cannot be JSON is read no further, and its handler
// gets what came up to the fault, marked, with the connection ending after
// the reply when bytes of the body were left unread.
TEST(xSSLServer, JsonBodiesAreCheckedAsTheyArrive) {
    Routes routes;
    Server server(&routes.dispatcher);
    auto gzip = [](const std::string& text) {
        std::string coded;
        GzipCoder().Compress(text, coded, 6, GzipCoder::kGzip);
        return coded;
    };
    auto post = [](const std::string& body, bool coded) {
        return "POST /json HTTP/1.1\r\n" + std::string(coded ? "Content-Encoding: gzip\r\n" : "") +
               "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    };
    auto answer = [](const std::string& text) {
        return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(text.size()) + "\r\n\r\n" +
               text;
    };
    auto closing = [](const std::string& text) {
        return "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: " +
               std::to_string(text.size()) + "\r\n\r\n" + text;
    };
    const std::string valid = R"({"id":7,"notes":[{"t":"\u00e9"},[1,2.5e3]]})";
    const std::string bomb = gzip(std::string(16 << 20, '['));  // 16 MiB of "[" in 16 KB
    const struct {
        std::string request;
        std::string reply;
        const char* eof;
    } cases[] = {
        {post(valid, false), answer("check=1 size=" + std::to_string(valid.size()) + " decoded=1"),
         "0"},
        {post(gzip(valid), true),
         answer("check=1 size=" + std::to_string(valid.size()) + " decoded=1"), "0"},
        // Whole, but no JSON: the handler gets it up to the fault, and the
        // connection goes on.
        {post("{\"a\" 1}", false), answer("check=3 size=6 decoded=1"), "0"},
        {post(gzip("   "), true), answer("check=3 size=3 decoded=1"), "0"},
        // Refused at the first bad byte of 1 MB: the rest stays unread.
        {post("x" + std::string(1 << 20, ' '), false), closing("check=3 size=1 decoded=1"), "1"},
        // 64 levels pass, the 65th is one too many.
        {post(std::string(64, '[') + std::string(64, ']'), false),
         answer("check=1 size=128 decoded=1"), "0"},
        {post(bomb, true), closing("check=2 size=65 decoded=1"), "1"},
        // A gzip body that does not inflate.
        {post("no gzip at all", true), closing("check=0 size=0 decoded=0"), "1"},
    };
    for (const auto& c : cases) {
        // A connection that goes on is watched briefly: no close must come.
        auto result =
            python(server.port(), "any", {"requests", c.eof[0] == '1' ? "20" : "0.3"}, {c.request});
        ASSERT_EQ(result.exit_code, 0) << result.err;
        EXPECT_EQ(replies(result), std::vector<std::string>{c.reply}) << c.request.substr(0, 60);
        EXPECT_EQ(lines_with(result.out, "EOF "), std::vector<std::string>{c.eof})
            << c.request.substr(0, 60);
    }
}

// A body beyond the memory buffer goes on into a scratch file as it
// arrives. With room in the temporary folder for one body only, a body that
// arrives while another is held waits unread until the first is done,
// instead of both being held; one larger than the whole budget is taken
// alone.
TEST(xSSLServer, BodiesBeyondTheBudgetWaitUnread) {
    Routes routes;
    Server server(&routes.dispatcher);
    server.server().SetFileBodyBudget(1 << 20);
    qbtest::LogCapture log;
    auto client = [&server](const std::string& input) {
        auto child = std::make_unique<qbtest::ChildProcess>(
            std::vector<std::string>{"python3", "-c", qbtest::kPythonTlsClient,
                                     std::to_string(server.port()), "any", "requests", "0.1"});
        child->Write(input);
        return child;
    };
    auto post = [](size_t size) {
        return "POST /echo HTTP/1.1\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n";
    };
    // The first body stops short, holding its room, until the second waits
    // for room (the client reads its input line by line).
    const std::string first(900 * 1024, 'a');
    auto holder = client("0 " + to_hex(post(first.size()) + first.substr(0, 800 * 1024)) + "\n");
    ASSERT_TRUE(log.WaitFor("HTTP body holds " + std::to_string(first.size()) +
                                " bytes of room in the temporary folder",
                            60000));
    const std::string second(700 * 1024, 'b');
    auto waiter = client("1 " + to_hex(post(second.size()) + second) + "\n");
    ASSERT_TRUE(log.WaitFor("HTTP body waits for room in the temporary folder", 60000));
    holder->Write("1 " + to_hex(first.substr(800 * 1024)) + "\n");
    for (auto* child : {holder.get(), waiter.get()}) {
        auto result = child->Finish(120000);
        ASSERT_EQ(result.exit_code, 0) << result.err;
        auto got = replies(result);
        ASSERT_EQ(got.size(), 1u);
        const std::string& body = child == holder.get() ? first : second;
        EXPECT_EQ(got[0], "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                              "\r\n\r\n" + body);
    }
    const std::string large(3 << 20, 'L');
    auto alone = python(server.port(), "any", {"requests", "0.1"}, {post(large.size()) + large});
    ASSERT_EQ(alone.exit_code, 0) << alone.err;
    EXPECT_EQ(replies(alone), std::vector<std::string>{
                                  "HTTP/1.1 200 OK\r\nContent-Length: 3145728\r\n\r\n" + large});
}

// A head trickled a byte every 0.3 s is cut: by the handshake's time for
// the first head, by the head's own time from its first byte, and by its
// pace (it brings fewer bytes a window than the minimum rate asks), each
// well before the 20 s the client would go on for.
TEST(xSSLServer, SlowHeadsAreCutByTheirDeadlinesAndTheirPace) {
    struct Case {
        int handshake_ms;
        int head_ms;
        int pace_ms;
        const char* logged;
    };
    const Case cases[] = {
        {1500, 600000, 600000, "HTTP head not complete in time, closing connection"},
        {600000, 1500, 600000, "HTTP head not complete in time, closing connection"},
        {600000, 600000, 1000, "HTTP head slower than 1024 bytes/sec, closing connection"},
    };
    Routes routes;
    for (const Case& test : cases) {
        SCOPED_TRACE(test.logged);
        ServerTimeouts timeouts;
        timeouts.handshake_ms = test.handshake_ms;
        timeouts.head_ms = test.head_ms;
        timeouts.head_pace_ms = test.pace_ms;
        Server server(&routes.dispatcher, timeouts);
        qbtest::LogCapture log;
        auto result = python(server.port(), "any", {"slowhead", "0.3"});
        ASSERT_EQ(result.exit_code, 0) << result.err;
        auto eof = lines_with(result.out, "EOF ");
        ASSERT_EQ(eof.size(), 1u);
        ASSERT_NE(eof[0], "never");
        EXPECT_LT(std::stod(eof[0]), 15.0);
        EXPECT_TRUE(log.WaitFor(test.logged));
    }
}

TEST(xSSLServer, RequestWaitingBeyondTheQueueLimitIsAnswered503) {
    Routes routes;
    ServerTimeouts timeouts;
    timeouts.queue_wait_ms = 1000;
    Server server(&routes.dispatcher, timeouts);
    qbtest::LogCapture log;
    // Fifteen clients take every worker for 3 s; the sixteenth waits longer
    // than the queue's limit and is answered 503, not closed unanswered.
    // Each comes from an address of its own: one address's requests past
    // its cap would be held, untimed, instead.
    auto crowd = python(server.port(), "any", {"concurrent", "16", "/hold", "16"});
    ASSERT_EQ(crowd.exit_code, 0) << crowd.err;
    EXPECT_EQ(lines_with(crowd.out, "OK "), std::vector<std::string>{"15"});
    EXPECT_EQ(lines_with(crowd.out, "REFUSED "), std::vector<std::string>{"1"});
    EXPECT_EQ(lines_with(crowd.out, "UNAVAILABLE "), std::vector<std::string>{"1"});
    EXPECT_TRUE(log.WaitFor("Request waited more than 1 sec for a worker, answering 503"));
}

// The slowbody scenario's result: bytes sent, seconds until the answer or
// close, and the reply.
struct SlowBody {
    int sent = -1;
    double after = -1;
    std::string reply;
};

SlowBody slow_body(int port, const char* method, const char* path, int length, double gap) {
    auto result = python(port, "any",
                         {"slowbody", method, path, std::to_string(length), std::to_string(gap)});
    SlowBody out;
    EXPECT_EQ(result.exit_code, 0) << result.err;
    auto sent = lines_with(result.out, "SENT ");
    auto after = lines_with(result.out, "AFTER ");
    auto reply = lines_with(result.out, "REPLY ");
    if (sent.size() == 1 && after.size() == 1 && reply.size() == 1) {
        out.sent = std::stoi(sent[0]);
        out.after = std::stod(after[0]);
        out.reply = from_hex(reply[0]);
    }
    return out;
}

TEST(xSSLServer, BodiesMustKeepArrivingAndOpenOnesEndInTime) {
    Routes routes;
    ServerTimeouts timeouts;
    // Trickles of a byte every 0.3 s keep a gap of 2 s however loaded the
    // machine.
    timeouts.body_gap_ms = 2000;
    timeouts.open_body_ms = 4000;
    timeouts.min_body_rate = 2;  // 4 bytes a window: the trickles below keep it
    Server server(&routes.dispatcher, timeouts);
    qbtest::LogCapture log;

    // A pause longer than the gap: 408, and the connection ends.
    SlowBody stalled = slow_body(server.port(), "POST", "/echo", 10, 6.0);
    EXPECT_EQ(stalled.sent, 0);
    EXPECT_EQ(stalled.reply,
              "HTTP/1.1 408 Request Time-out\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
    EXPECT_TRUE(log.Contains("HTTP body stalled for more than 2000 msec, closing connection"));

    // A body of a route that needs no session, one byte every 0.3 s: each
    // pause is within the gap, but the body is cut 4 s after the head,
    // unanswered, as a late head is.
    SlowBody open = slow_body(server.port(), "POST", "/open", 20, 0.3);
    EXPECT_EQ(open.reply, "");
    EXPECT_GE(open.sent, 2);
    EXPECT_LT(open.sent, 20);
    EXPECT_GE(open.after, 3.9);
    EXPECT_LT(open.after, 30.0);
    EXPECT_TRUE(log.WaitFor("HTTP body not complete in time, closing connection"));
    // So is a body for a path without a route.
    SlowBody unrouted = slow_body(server.port(), "POST", "/nowhere", 20, 0.3);
    EXPECT_EQ(unrouted.reply, "");
    EXPECT_LT(unrouted.sent, 20);

    // A session's body that keeps the gap rule and the rate: 3 s of
    // trickling is taken.
    SlowBody session = slow_body(server.port(), "POST", "/echo", 10, 0.3);
    EXPECT_EQ(session.sent, 10);
    EXPECT_EQ(session.reply, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nxxxxxxxxxx");
}

// A body must bring the minimum rate over each gap window, whatever its
// gaps: one below it is cut as a stalled one is, read into memory or into a
// file; one at the rate is taken over several windows.
TEST(xSSLServer, BodiesBelowTheMinimumRateAreCut) {
    Routes routes;
    ServerTimeouts timeouts;
    timeouts.body_gap_ms = 2000;
    timeouts.min_body_rate = 10;  // 20 bytes a window
    Server server(&routes.dispatcher, timeouts);
    qbtest::LogCapture log;
    const std::string timed_out =
        "HTTP/1.1 408 Request Time-out\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
    const struct {
        const char* method;
        const char* path;
        int length;
        double gap;
        bool taken;
    } cases[] = {
        {"POST", "/echo", 20, 0.3, false},  // about 7 bytes a window
        {"PUT", "/stream", 20, 0.3, false},
        {"POST", "/echo", 100, 0.02, true},  // about 100 bytes a window, 2 s long
        {"PUT", "/stream", 100, 0.02, true},
    };
    for (const auto& c : cases) {
        SlowBody body = slow_body(server.port(), c.method, c.path, c.length, c.gap);
        if (c.taken) {
            EXPECT_EQ(body.sent, c.length) << c.path;
            EXPECT_EQ(body.reply, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(c.length) +
                                      "\r\n\r\n" + std::string(c.length, 'x'))
                << c.path;
        } else {
            EXPECT_LT(body.sent, c.length) << c.path;
            EXPECT_GE(body.after, 1.9) << c.path;
            EXPECT_EQ(body.reply, timed_out) << c.path;
        }
        EXPECT_TRUE(temp_folder_empties(server.server())) << c.path;
    }
    EXPECT_TRUE(log.Contains("HTTP body slower than 10 bytes/sec, closing connection"));
}

// A reply the client takes nothing of for longer than the gap is cut, and
// the connection with it.
TEST(xSSLServer, RepliesNotTakenWithinTheGapAreCut) {
    Routes routes;
    ServerTimeouts timeouts;
    timeouts.body_gap_ms = 700;
    Server server(&routes.dispatcher, timeouts);
    qbtest::LogCapture log;
    auto result = python(server.port(), "any", {"stall", "/big", "4"});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    ASSERT_EQ(lines_with(result.out, "GOT ").size(), 1u);
    EXPECT_LT(std::stoll(lines_with(result.out, "GOT ")[0]), 32 * 1024 * 1024);
    EXPECT_TRUE(log.WaitFor("peer stopped reading"));
    EXPECT_TRUE(log.WaitFor("SSL error: sent only "));
}

TEST(xSSLServer, StreamingRouteWithoutBodyFramingIsAnswered411) {
    Routes routes;
    Server server(&routes.dispatcher);
    const std::string length_required =
        "HTTP/1.1 411 Length Required\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
    const struct {
        std::string request;
        std::string reply;
        const char* eof;
    } cases[] = {
        // Neither a length nor a coding: the streaming route refuses, and
        // what follows is not read as a request.
        {"PUT /stream HTTP/1.1\r\n\r\nGET /ping HTTP/1.1\r\n\r\n", length_required, "1"},
        {"PUT /stream/7 HTTP/1.1\r\nContent-Type: text/plain\r\n\r\n", length_required, "1"},
        // An empty body said so is taken.
        {"PUT /stream HTTP/1.1\r\nContent-Length: 0\r\n\r\n",
         "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", "0"},
        {"PUT /stream HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
         "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", "0"},
        // Other routes keep HTTP/1.1's rule: no framing, no body.
        {"POST /echo HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", "0"},
    };
    for (const auto& c : cases) {
        auto result = python(server.port(), "any", {"requests", "1"}, {c.request});
        ASSERT_EQ(result.exit_code, 0) << result.err;
        EXPECT_EQ(replies(result), std::vector<std::string>{c.reply}) << c.request;
        EXPECT_EQ(lines_with(result.out, "EOF "), std::vector<std::string>{c.eof}) << c.request;
    }
}

TEST(xSSLServer, ChunkedBodiesAreDecodedOtherCodingsRefused) {
    Routes routes;
    Server server(&routes.dispatcher);
    server.server().SetMaxBodySize(1000);
    const struct {
        std::string request;
        std::string reply;
        const char* eof;
    } cases[] = {
        {"POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
         "5\r\nhello\r\n6;name=x\r\n world\r\n0\r\nTrailer: t\r\n\r\n",
         "HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\nhello world", "0"},
        {"POST /echo HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
         "HTTP/1.1 501 Not Implemented\r\nConnection: close\r\nContent-Length: 0\r\n\r\n", "1"},
        {"POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n",
         "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n", "1"},
        {"POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
         "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n", "1"},
        // The size limit holds for chunked bodies too.
        {"POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3e9\r\n" +
             std::string(1001, 'x') + "\r\n0\r\n\r\n",
         "HTTP/1.1 413 Request Entity Too Large\r\nConnection: close\r\nContent-Length: 0\r\n"
         "\r\n",
         "1"},
    };
    for (const auto& c : cases) {
        auto result = python(server.port(), "any", {"requests", "5"}, {c.request});
        ASSERT_EQ(result.exit_code, 0) << result.err;
        EXPECT_EQ(replies(result), std::vector<std::string>{c.reply}) << c.request;
        EXPECT_EQ(lines_with(result.out, "EOF "), std::vector<std::string>{c.eof}) << c.request;
    }
}

TEST(xSSLServer, StreamedBodiesAreInflatedMemberByMember) {
    Routes routes;
    Server server(&routes.dispatcher);
    std::string first;
    std::string second;
    ASSERT_TRUE(GzipCoder().Compress("first member, ", first, 6, GzipCoder::kGzip));
    ASSERT_TRUE(GzipCoder().Compress("second member", second, 6, GzipCoder::kGzip));
    const std::string both = first + second;
    const std::string head = "PUT /stream HTTP/1.1\r\nContent-Encoding: gzip\r\nContent-Length: ";
    auto result = python(server.port(), "any", {"requests", "0.3"},
                         {head + std::to_string(both.size()) + "\r\n\r\n" + both,
                          head + std::to_string(first.size() + 4) + "\r\n\r\n" + first + "junk"});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(replies(result),
              (std::vector<std::string>{
                  "HTTP/1.1 200 OK\r\nContent-Length: 27\r\n\r\nfirst member, second member",
                  "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n"}));
}

// Whether the server's temporary folder is empty, once the requests that
// ended have let go of their files.
bool temp_folder_empties(TestServer& server) {
    for (int i = 0; i < 1000 && !server.TempFiles().empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return server.TempFiles().empty();
}

// The body of a route that streams it is written into a file, which the
// handler takes once the body is whole; a body that fails is answered by the
// loop. Either way the file goes when the request ends.
TEST(xSSLServer, StreamedBodiesGoIntoFilesThatEndWithTheirRequests) {
    Routes routes;
    Server server(&routes.dispatcher);
    server.server().SetMaxBodySize(4 << 20);
    qbtest::LogCapture log;
    const std::string large(1024 * 1024 + 17, 'U');
    std::string bomb;  // 5 MiB of zeros
    ASSERT_TRUE(GzipCoder().Compress(std::string(5 << 20, '\0'), bomb, 9, GzipCoder::kGzip));
    auto put = [](const std::string& framing, const std::string& body) {
        return "PUT /stream HTTP/1.1\r\n" + framing + "\r\n" + body;
    };
    auto length = [](const std::string& body) {
        return "Content-Length: " + std::to_string(body.size()) + "\r\n";
    };
    auto refused = [](const char* status) {
        return std::string("HTTP/1.1 ") + status +
               "\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
    };
    const struct {
        std::string request;
        std::string reply;
    } cases[] = {
        {put(length(large), large),
         "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(large.size()) + "\r\n\r\n" + large},
        {put("Transfer-Encoding: chunked\r\n", "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n"),
         "HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\nhello world"},
        {put("Transfer-Encoding: chunked\r\n", "5\r\nhello\r\nzz\r\n"), refused("400 Bad Request")},
        {put("Content-Length: 5242880\r\n", ""), refused("413 Request Entity Too Large")},
        {put("Content-Encoding: gzip\r\n" + length(bomb), bomb),
         refused("413 Request Entity Too Large")},
        {put("Content-Encoding: gzip\r\nContent-Length: 9\r\n", "not gzip!"),
         refused("400 Bad Request")},
    };
    for (const auto& c : cases) {
        auto result = python(server.port(), "any", {"requests", "0.1"}, {c.request});
        ASSERT_EQ(result.exit_code, 0) << result.err;
        EXPECT_EQ(replies(result), std::vector<std::string>{c.reply}) << c.request.substr(0, 60);
        EXPECT_TRUE(temp_folder_empties(server.server())) << c.request.substr(0, 60);
    }
    EXPECT_TRUE(log.Contains("failed decoding the gzip request body"));
    // A client that leaves in the middle of its body leaves no file either.
    auto gone = qbtest::run_process({"python3", "-c", qbtest::kPythonTlsClient,
                                     std::to_string(server.port()), "any", "requests", "0"},
                                    "0 " + to_hex(put("Content-Length: 100\r\n", "half")) + "\n");
    ASSERT_EQ(gone.exit_code, 0) << gone.err;
    EXPECT_TRUE(log.WaitFor("Request failed\r\n"));
    EXPECT_TRUE(temp_folder_empties(server.server()));
}

// Refuses the body it was given as a file, with a long answer.
void refuse_upload(xSSLSocket&, xHttpRequest&, xHttpResponse& reply) {
    reply.header.SetStatusCode(400);
    reply.SetBody(std::string(16 << 20, 'R'));
}

// Sends "PUT /refuse" with a body, reads the first bytes of the answer and
// prints "FIRST", then reads the rest once a line comes on stdin and prints
// "GOT <bytes of the answer's body>".
constexpr char kSlowReader[] = R"PY(
import socket, ssl, sys
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
ctx.check_hostname = False
ctx.verify_mode = ssl.CERT_NONE
s = ctx.wrap_socket(socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=60))
s.sendall(b"PUT /refuse HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello")
data = bytearray(s.recv(1))
print("FIRST", flush=True)
sys.stdin.readline()
while b"\r\n\r\n" not in data:
    data += s.recv(65536)
head, _, body = data.partition(b"\r\n\r\n")
length = int(head.split(b"Content-Length: ")[1].split(b"\r\n")[0])
while len(body) < length:
    piece = s.recv(1 << 20)
    if not piece:
        break
    body += piece
print("GOT", len(body), flush=True)
)PY";

// A refused upload's body file is gone before its answer begins: a client
// that reads the answer finds nothing left of its body.
TEST(xSSLServer, RefusedBodyFileIsGoneBeforeTheAnswer) {
    Routes routes;
    routes.dispatcher.AddRoute(refuse_upload, "/refuse", kHttpPut,
                               kRouteNeedsSession | kRouteStreamsBody);
    Server server(&routes.dispatcher);
    qbtest::ChildProcess client({"python3", "-c", kSlowReader, std::to_string(server.port())});
    ASSERT_TRUE(client.WaitForOutput("FIRST", 60000)) << client.Output();
    // The answer is on its way (most of it waits for the client to read).
    EXPECT_EQ(server.server().TempFiles(), std::vector<std::string>{});
    client.Write("go\n");
    const qbtest::ProcessResult result = client.Finish(60000);
    EXPECT_EQ(lines_with(result.out, "GOT "), std::vector<std::string>{"16777216"}) << result.err;
}

TEST(xSSLServer, BodiesAreReadOnlyForRequestsTheirRouteTakes) {
    Routes routes;
    qbtest::RunningServer<SyncServer> server(&routes.dispatcher);
    qbtest::LogCapture log;
    // A route that needs a session, no session named: the handler runs on
    // the head alone and the connection ends after the reply, the body
    // unread.
    auto refused = python(server.port(), "any", {"requests", "5"},
                          {"POST /echo HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello"});
    ASSERT_EQ(refused.exit_code, 0) << refused.err;
    EXPECT_EQ(replies(refused), std::vector<std::string>{"HTTP/1.1 200 OK\r\nConnection: close\r\n"
                                                         "Content-Length: 0\r\n\r\n"});
    EXPECT_EQ(lines_with(refused.out, "EOF "), std::vector<std::string>{"1"});
    // A named session makes the body count.
    server.server().GetSessions().AddSession("s1", 1, "u", false);
    auto taken =
        python(server.port(), "any", {"requests", "0.3"},
               {"POST /echo HTTP/1.1\r\nAuth: session=s1\r\nContent-Length: 5\r\n\r\nhello"});
    EXPECT_EQ(replies(taken),
              std::vector<std::string>{"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"});
    // A route without a session takes 64 KiB at most.
    const std::string fits(kMaxSessionlessBodySize, 'o');
    auto open = python(server.port(), "any", {"requests", "5"},
                       {"POST /open HTTP/1.1\r\nContent-Length: 65536\r\n\r\n" + fits,
                        "POST /open HTTP/1.1\r\nContent-Length: 65537\r\n\r\n"});
    ASSERT_EQ(open.exit_code, 0) << open.err;
    auto got = replies(open);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], "HTTP/1.1 200 OK\r\nContent-Length: 65536\r\n\r\n" + fits);
    EXPECT_EQ(got[1],
              "HTTP/1.1 413 Request Entity Too Large\r\nConnection: close\r\n"
              "Content-Length: 0\r\n\r\n");
    EXPECT_TRUE(log.Contains("Refusing HTTP body of 65537 bytes (limit 65536)"));
}

TEST(xSSLServer, FailureOutsideTheHandlerEndsOnlyItsConnection) {
    Routes routes;
    Server server(&routes.dispatcher);
    qbtest::LogCapture log;
    auto result = python(server.port(), "any", {"requests", "5"}, {"GET /boom HTTP/1.1\r\n\r\n"});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(lines_with(result.out, "EOF "), std::vector<std::string>{"1"});
    EXPECT_TRUE(log.WaitFor("Connection thread failed on socket"));
    // Every place still serves.
    auto crowd = python(server.port(), "any", {"concurrent", "30", "/ping"});
    EXPECT_EQ(lines_with(crowd.out, "OK "), std::vector<std::string>{"30"});
}

TEST(xSSLServer, StopLetsRequestsInProgressFinish) {
    Routes routes;
    Server server(&routes.dispatcher);
    std::vector<std::string> argv = {"python3",
                                     "-c",
                                     qbtest::kPythonTlsClient,
                                     std::to_string(server.port()),
                                     "any",
                                     "concurrent",
                                     "5",
                                     "/slow"};
    qbtest::LogCapture log;
    qbtest::ChildProcess clients(argv);
    // Stopped while all five handlers run.
    for (int i = 0; i < 1000; ++i) {
        const std::string text = log.Text();
        size_t count = 0;
        for (size_t at = text.find("GET /slow"); at != std::string::npos;
             at = text.find("GET /slow", at + 1)) {
            ++count;
        }
        if (count == 5) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    server.Stop();
    auto result = clients.Finish(60000);
    EXPECT_EQ(lines_with(result.out, "OK "), std::vector<std::string>{"5"}) << result.out;
}

// Holds its worker until the test lets it go, then answers.
std::atomic<bool> out_running{false};
std::atomic<bool> out_release{false};
void held_out(xSSLSocket&, xHttpRequest&, xHttpResponse& reply) {
    out_running = true;
    for (int i = 0; i < 12000 && !out_release.load(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    reply.SetBody("late");
}

// Routes "GET /out" to held_out, neither running nor let go yet.
void route_held_out(Routes& routes) {
    routes.dispatcher.AddRoute(held_out, "/out", kHttpGet);
    out_running = false;
    out_release = false;
}

// True once held_out runs; bounded, so a failing test still ends.
bool held_out_running() {
    for (int i = 0; i < 12000 && !out_running.load(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return out_running.load();
}

// Sends one request and leaves: "told" once stdin gives a line (after
// printing SENT), with a reset; "begun" once the reply's first byte came
// (after printing GOT 1), with the rest unread.
constexpr char kRequestAndLeave[] = R"PY(
import socket, ssl, struct, sys
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
ctx.check_hostname = False
ctx.verify_mode = ssl.CERT_NONE
s = ctx.wrap_socket(socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=60))
s.sendall(sys.argv[2].encode() + b" HTTP/1.1\r\n\r\n")
if sys.argv[3] == "told":
    print("SENT", flush=True)
    sys.stdin.readline()
    # It leaves: a reset, not a half-close (after which it could still read).
    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
else:
    print("GOT", len(s.recv(1)), flush=True)
s.close()
)PY";
// A peer that leaves (resets) while its request is with a worker is seen
// by its loop at once, which ends the connection; the handler's reply, when
// it comes, finds nothing to go to, and the server goes on.
TEST(xSSLServer, PeerLeavingWhileItsRequestIsOutIsSeenAtOnce) {
    Routes routes;
    route_held_out(routes);
    Server server(&routes.dispatcher);
    qbtest::LogCapture log;
    qbtest::ChildProcess client(
        {"python3", "-c", kRequestAndLeave, std::to_string(server.port()), "GET /out", "told"});
    ASSERT_TRUE(client.WaitForOutput("SENT", 60000));
    ASSERT_TRUE(held_out_running());
    client.Write("\n");
    client.Finish(60000);
    // Seen while the handler still runs.
    bool seen = false;
    for (int i = 0; i < 6000 && !seen; ++i) {
        seen = log.Contains("Connection closed by client (socket=") ||
               log.Contains("Closing connection from 127.0.0.1:");
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    out_release = true;
    EXPECT_TRUE(seen) << log.Text();
    auto after = python(server.port(), "any", {"requests", "0.1"}, {"GET /ping HTTP/1.1\r\n\r\n"});
    ASSERT_EQ(replies(after).size(), 1u);
    EXPECT_EQ(replies(after)[0].substr(replies(after)[0].size() - 4), "pong");
    EXPECT_FALSE(log.Contains("== Request [/out] done"));
    EXPECT_FALSE(log.Contains("SSL error: sent only"));
}

// Opens connections on stdin's orders and keeps them. "open <source
// address> <kind>" makes the n-th from that address and prints "OPEN<n>
// <address>:<port>" once it is in the state its kind names: "silent" (TCP,
// the first byte of a TLS hello), "partial" (TLS, a part of a request head),
// "anon" (TLS, a request to "/open" answered: idle without a session),
// "session" (TLS, "/ping" answered, naming the session given after the
// kind). "check" prints "ALIVE <address:port> 0|1" for each (whether
// the server has not closed it), then "CHECKED<n>".
constexpr char kPeers[] = R"PY(
import select, socket, ssl, sys
port = int(sys.argv[1])
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
ctx.check_hostname = False
ctx.verify_mode = ssl.CERT_NONE
conns = []
def reply(s):
    data = bytearray()
    while b"\r\n\r\n" not in data:
        piece = s.recv(65536)
        if not piece:
            raise ConnectionError("closed")
        data += piece
for line in sys.stdin:
    words = line.split()
    if words[0] == "open":
        raw = socket.socket()
        raw.bind((words[1], 0))
        raw.settimeout(60)
        raw.connect(("127.0.0.1", port))
        name = "%s:%d" % raw.getsockname()
        if words[2] == "silent":
            raw.sendall(b"\x16")
            s = raw
        else:
            s = ctx.wrap_socket(raw)
            if words[2] == "partial":
                s.sendall(b"POST /login HTTP/1.1\r\n")
            elif words[2] == "anon":
                s.sendall(b"POST /open HTTP/1.1\r\nContent-Length: 1\r\n\r\nx")
                reply(s)
            else:
                s.sendall(b"GET /ping HTTP/1.1\r\nAuth: session=" + words[3].encode() +
                          b"\r\n\r\n")
                reply(s)
        conns.append((name, s))
        print("OPEN%d %s" % (len(conns), name), flush=True)
    elif words[0] == "check":
        for name, s in conns:
            alive = 1
            if select.select([s], [], [], 0)[0]:
                try:
                    s.setblocking(False)
                    alive = 1 if s.recv(1) else 0
                except (ssl.SSLWantReadError, BlockingIOError):
                    alive = 1
                except (ConnectionError, ssl.SSLError, OSError):
                    alive = 0
            print("ALIVE", name, alive, flush=True)
        print("CHECKED%d" % len(conns), flush=True)
)PY";

// The peers' process, driven by its orders.
class Peers {
  public:
    explicit Peers(int port) : process_({"python3", "-c", kPeers, std::to_string(port)}) {}
    // The new connection's "address:port"; empty when it failed.
    std::string Open(const char* address, const char* kind) {
        process_.Write(std::string("open ") + address + " " + kind + "\n");
        const std::string marker = "OPEN" + std::to_string(++opened_) + " ";
        if (!process_.WaitForOutput(marker, 60000)) {
            return std::string();
        }
        return lines_with(process_.Output(), marker).at(0);
    }
    // The connections the server has closed.
    std::vector<std::string> Closed() {
        process_.Write("check\n");
        std::vector<std::string> closed;
        if (!process_.WaitForOutput("CHECKED" + std::to_string(opened_), 60000)) {
            return closed;
        }
        for (const std::string& line : lines_with(process_.Output(), "ALIVE ")) {
            if (line.size() > 2 && line.substr(line.size() - 2) == " 0") {
                closed.push_back(line.substr(0, line.size() - 2));
            }
        }
        return closed;
    }

  private:
    qbtest::ChildProcess process_;
    int opened_ = 0;
};

// With the table full, a newcomer takes the place of a connection of the
// principal holding the most places, its oldest whatever its state: an
// address for its anonymous connections (a partial head, then one idle),
// even when another address holds an older one, so a flood from one address
// pushes out its own; a logged-in user for all of its connections, from
// whatever address, so a user cannot spread over addresses to keep others
// out.
TEST(xSSLServer, NewcomersTakeThePlacesOfThePrincipalHoldingTheMost) {
    struct Step {
        const char* address;
        const char* kind;
        int goes;         // the index of the connection whose place it takes, -1 none
        const char* how;  // as the log names it
    };
    struct Case {
        size_t table;
        std::vector<Step> steps;  // the first `table` fill it
    };
    const std::vector<Case> cases = {
        {4,
         {{"127.0.0.3", "silent", -1, ""},
          {"127.0.0.2", "partial", -1, ""},
          {"127.0.0.2", "anon", -1, ""},
          {"127.0.0.2", "silent", -1, ""},
          {"127.0.0.1", "anon", 1, "with a request arriving"},
          {"127.0.0.1", "anon", 2, "idle"},
          {"127.0.0.1", "anon", 4, "idle"}}},
        {3,
         {{"127.0.0.2", "session first", -1, ""},
          {"127.0.0.3", "session first", -1, ""},
          {"127.0.0.4", "anon", -1, ""},
          {"127.0.0.1", "session second", 0, "idle of a logged-in user"},
          {"127.0.0.1", "anon", 1, "idle of a logged-in user"},
          {"127.0.0.5", "anon", 2, "idle"}}},
    };
    Routes routes;
    for (const Case& test : cases) {
        SCOPED_TRACE(test.table);
        qbtest::RunningServer<TestServer> server(&routes.dispatcher, ServerTimeouts{}, TLS1_VERSION,
                                                 2);
        server.server().SetMaxConnections(test.table);
        server.server().GetSessions().AddSession("first", 1, "one", false);
        server.server().GetSessions().AddSession("second", 2, "two", false);
        qbtest::LogCapture log;
        Peers peers(server.port());
        std::vector<std::string> names;
        std::vector<std::string> gone;
        size_t answered = 0;
        for (const Step& step : test.steps) {
            names.push_back(peers.Open(step.address, step.kind));
            ASSERT_FALSE(names.back().empty()) << step.address << " " << step.kind;
            // In the table before the next arrives, and idle once answered:
            // the client may see its answer before the server has ended the
            // request.
            ASSERT_TRUE(log.WaitFor("Connection from " + names.back() + " ", 60000));
            if (std::string(step.kind) != "silent" && std::string(step.kind) != "partial") {
                ++answered;
                for (int i = 0;
                     i < 6000 && qbtest::occurrences(log.Text(), "== Request [") < answered; ++i) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                }
            }
            if (step.goes < 0) {
                continue;
            }
            const std::string& victim = names[static_cast<size_t>(step.goes)];
            EXPECT_TRUE(log.WaitFor("Connection table full: closing a connection " +
                                        std::string(step.how) + " (" + victim + ",",
                                    60000))
                << victim;
            gone.push_back(victim);
        }
        std::vector<std::string> closed = peers.Closed();
        std::sort(closed.begin(), closed.end());
        std::sort(gone.begin(), gone.end());
        EXPECT_EQ(closed, gone);
    }
}

// Answers where it ran ("loop" or "worker"); on a loop, a body "pass"
// passes the request on, after setting an answer that must be dropped.
void where(xSSLSocket&, xHttpRequest& request, xHttpResponse& reply) {
    bool ok = false;
    if (request.OnLoop() && request.GetBody(&ok) == "pass") {
        reply.header.SetStatusCode(500);
        reply.SetBody("dropped");
        request.PassToWorker();
        return;
    }
    reply.SetBody(request.OnLoop() ? "loop" : "worker");
}

// A loop-first route's handler runs on the loop that read the request, and
// answers there, unless it passes the request on: then a worker runs it
// afresh, and only the worker's answer goes out, the request named once.
TEST(xSSLServer, LoopFirstRoutesAnswerOnTheLoopOrPassOnToAWorker) {
    Routes routes;
    routes.dispatcher.AddRoute(where, "/where", kHttpPost, kRouteNeedsSession | kRouteLoopFirst);
    routes.dispatcher.AddRoute(where, "/worker", kHttpPost, kRouteNeedsSession);
    Server server(&routes.dispatcher);
    qbtest::LogCapture log;
    auto post = [](const char* path, const std::string& body) {
        return std::string("POST ") + path +
               " HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    };
    auto result = python(server.port(), "any", {"requests", "0.3"},
                         {post("/where", "stay"), post("/where", "pass"), post("/worker", "pass"),
                          post("/where", "stay")});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    std::vector<std::string> bodies;
    for (const std::string& reply : replies(result)) {
        bodies.push_back(reply.substr(reply.find("\r\n\r\n") + 4));
        EXPECT_EQ(reply.substr(0, 15), "HTTP/1.1 200 OK") << reply;
    }
    EXPECT_EQ(bodies, (std::vector<std::string>{"loop", "worker", "worker", "loop"}));
    EXPECT_TRUE(log.WaitFor("== Request [/where] done"));
    size_t named = 0;
    for (const std::string& line : lines_with(log.Text(), "")) {
        named += line.find("POST /where") != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(named, 3u) << "each request once";
}

TEST(xSSLServer, ThrowingHandlerAnswers500AndTheConnectionGoesOn) {
    Routes routes;
    Server server(&routes.dispatcher);
    qbtest::LogCapture log;
    auto result = python(
        server.port(), "any", {"requests", "0.3"},
        {"POST /throw HTTP/1.1\r\nConnection: Keep-Alive\r\n\r\n", "GET /ping HTTP/1.1\r\n\r\n"});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    auto got = replies(result);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0],
              "HTTP/1.1 500 Internal Server Error\r\nConnection: Keep-Alive\r\n"
              "Content-Length: 0\r\n\r\n");
    EXPECT_EQ(got[1].substr(got[1].size() - 4), "pong");
    EXPECT_TRUE(log.Contains("Route handler of POST /throw failed: boom"));
}

TEST(xSSLServer, ClientLeavingDuringTheReplyDoesNotHurtTheServer) {
    Routes routes;
    Server server(&routes.dispatcher);
    qbtest::LogCapture log;
    // The client asks for a large reply and leaves once it begins: the
    // server's writes fail (no SIGPIPE ends the process) and it goes on.
    auto gone = qbtest::run_process(
        {"python3", "-c", kRequestAndLeave, std::to_string(server.port()), "GET /big", "begun"},
        "");
    ASSERT_EQ(lines_with(gone.out, "GOT "), std::vector<std::string>{"1"}) << gone.err;
    EXPECT_TRUE(log.WaitFor("SSL error: sent only ", 60000));
    auto after = python(server.port(), "any", {"requests", "0.1"}, {"GET /ping HTTP/1.1\r\n\r\n"});
    ASSERT_EQ(replies(after).size(), 1u);
    EXPECT_EQ(replies(after)[0].substr(replies(after)[0].size() - 4), "pong");
}

TEST(xSSLServer, SessionsAreCheckedWithoutRefreshAfterEachRequest) {
    Routes routes;
    Server server(&routes.dispatcher);
    qbtest::LogCapture log;
    std::atomic<int64_t> now{100000};  // read by the connection threads
    UserSessions& sessions = server.server().GetSessions();
    sessions.SetClock([&now] { return now.load(); });
    const std::string stale(64, 'e');
    const std::string live(64, 'f');
    sessions.AddSession(stale, 3, "old", false);
    now += 1000;
    sessions.AddSession(live, 4, "alice", false);
    now += 201;  // stale idle 1201 s, live 201 s

    auto result = python(server.port(), "any", {"requests", "0.1"},
                         {"GET /nowhere HTTP/1.1\r\nAuth: session=" + stale + "\r\n\r\n",
                          "GET /ping HTTP/1.1\r\nAuth: session=" + live + "\r\n\r\n"});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    ASSERT_EQ(replies(result).size(), 2u);
    EXPECT_EQ(sessions.GetUserId(stale), -1);
    EXPECT_EQ(sessions.GetUserId(live), 4);
    EXPECT_TRUE(log.Contains("GET /ping (alice)\r\n"));
    // The request did not refresh the live session: 1201 s after its login
    // it is gone.
    now += 1000;
    EXPECT_FALSE(sessions.CheckSession(live, false, false));
}

// count header lines as short as they come.
std::string short_lines(int count) {
    std::string lines;
    for (int i = 0; i < count; ++i) {
        lines += "X:\r\n";
    }
    return lines;
}

TEST(xSSLServer, RefusesOversizedHeadsAndBodiesWithAnAnswer) {
    Routes routes;
    Server server(&routes.dispatcher);
    server.server().SetMaxBodySize(100);
    qbtest::LogCapture log;
    const std::string too_large =
        "HTTP/1.1 413 Request Entity Too Large\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
    const std::string bad =
        "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
    const std::string too_many =
        "HTTP/1.1 431 Request Header Fields Too Large\r\nConnection: close\r\n"
        "Content-Length: 0\r\n\r\n";
    const struct {
        std::string request;
        std::string reply;
    } cases[] = {
        {"POST /echo HTTP/1.1\r\nContent-Length: 101\r\n\r\n", too_large},
        {"GET /ping HTTP/1.1\r\n" + short_lines(257) + "\r\n", too_many},
        {"POST /echo HTTP/1.1\r\nContent-Length: -1\r\n\r\n", bad},
        {"POST /echo HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n\r\n", bad},
        {"POST /echo HTTP/1.1\r\nContent-Length: 9223372036854775807\r\n\r\n", bad},
        {"POST /echo HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n", bad},
        {"GET /ping HTTP/1.1\r\nX-Long: " + std::string(70000, 'h') + "\r\n\r\n", too_many},
    };
    for (const auto& c : cases) {
        auto result = python(server.port(), "any", {"requests", "20"}, {c.request});
        ASSERT_EQ(result.exit_code, 0) << result.err;
        EXPECT_EQ(replies(result), std::vector<std::string>{c.reply}) << c.request.substr(0, 60);
        EXPECT_EQ(lines_with(result.out, "EOF "), std::vector<std::string>{"1"});
    }
    auto fits =
        python(server.port(), "any", {"requests", "0.1"},
               {"POST /echo HTTP/1.1\r\nContent-Length: 100\r\n\r\n" + std::string(100, 'x')});
    EXPECT_EQ(replies(fits).size(), 1u);
    auto lined = python(server.port(), "any", {"requests", "0.1"},
                        {"GET /ping HTTP/1.1\r\n" + short_lines(256) + "\r\n"});
    ASSERT_EQ(replies(lined).size(), 1u);
    EXPECT_NE(replies(lined)[0].find("HTTP/1.1 200"), std::string::npos);
    EXPECT_TRUE(log.Contains("Refusing HTTP body of 101 bytes (limit 100)"));

    // With no limit a length close to the largest number overflows nothing.
    server.server().SetMaxBodySize(INT64_MAX);
    auto huge = python(server.port(), "any", {"requests", "0.5"},
                       {"POST /echo HTTP/1.1\r\nContent-Length: 999999999999999999\r\n\r\nab"});
    EXPECT_EQ(huge.exit_code, 0) << huge.err;
    auto after = python(server.port(), "any", {"requests", "0.1"}, {"GET /ping HTTP/1.1\r\n\r\n"});
    EXPECT_EQ(replies(after).size(), 1u);

    xSocket plain;
    ASSERT_TRUE(plain.Create(nullptr, 0));
    ASSERT_TRUE(plain.Connect("127.0.0.1", server.port(), 0));
    const std::string request = "GET /ping HTTP/1.1\r\n\r\n";
    plain.Write(request.data(), static_cast<int>(request.size()));
    char buffer[256];
    EXPECT_LE(plain.ReadWithTimeout(buffer, sizeof buffer, 20000), 0);
    EXPECT_TRUE(log.WaitFor("SSL handshake failed from 127.0.0.1:"));
}

TEST(xSSLServer, SilentAndIdleConnectionsAreClosed) {
    Routes routes;
    Server server(&routes.dispatcher, TLS1_VERSION, 300, 500);
    qbtest::LogCapture log;
    // Connected, one byte of a hello, then nothing.
    xSocket silent;
    ASSERT_TRUE(silent.Create(nullptr, 0));
    ASSERT_TRUE(silent.Connect("127.0.0.1", server.port(), 0));
    silent.Write("\x16", 1);
    char buffer[16];
    EXPECT_LE(silent.ReadWithTimeout(buffer, sizeof buffer, 20000), 0);
    EXPECT_TRUE(log.WaitFor("SSL handshake timed out after 300 msec"));

    // Kept alive after a request, then idle.
    auto result = python(server.port(), "any", {"requests", "20"}, {"GET /ping HTTP/1.1\r\n\r\n"});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(replies(result).size(), 1u);
    EXPECT_EQ(lines_with(result.out, "EOF "), std::vector<std::string>{"1"});
    EXPECT_TRUE(log.WaitFor("Connection idle for more than 0 sec, closing"));
}

TEST(xSSLServer, StopEndsIdleConnectionsAndTheAcceptLoop) {
    Routes routes;
    Server server(&routes.dispatcher);
    qbtest::LogCapture log;
    std::vector<std::string> argv = {
        "python3", "-c", qbtest::kPythonTlsClient, std::to_string(server.port()), "any", "hold"};
    qbtest::ChildProcess kept(argv);
    ASSERT_TRUE(kept.WaitForOutput("READY", 60000)) << kept.Output();
    xSocket silent;  // one byte of its hello sent, still before its handshake
    ASSERT_TRUE(silent.Create(nullptr, 0));
    ASSERT_TRUE(silent.Connect("127.0.0.1", server.port(), 0));
    silent.Write("\x16", 1);
    ASSERT_TRUE(log.WaitFor("Connection from 127.0.0.1:" + std::to_string(silent.GetLocalPort())));

    server.Stop();  // returns only when every connection thread has ended
    auto result = kept.Finish(60000);
    EXPECT_EQ(lines_with(result.out, "EOF "), std::vector<std::string>{"1"});
    char buffer[16];
    EXPECT_LE(silent.ReadWithTimeout(buffer, sizeof buffer, 5000), 0);
    EXPECT_TRUE(log.Contains("Detected listening socket being closed\r\n"));

    // Nothing listens any more.
    xSocket late;
    ASSERT_TRUE(late.Create(nullptr, 0));
    EXPECT_FALSE(late.Connect("127.0.0.1", server.port(), 0));
}

TEST(xSSLServer, ServeFailsOnAPortInUse) {
    Routes routes;
    Server first(&routes.dispatcher);
    qbtest::LogCapture log;
    SyncServer second(&routes.dispatcher);
    second.SetAddress("127.0.0.1", first.port());
    EXPECT_FALSE(second.Serve());
    EXPECT_TRUE(log.Contains("Failed to create socket!\r\n"));
}

// Sends its requests (the arguments) at once, then, with "half", closes
// its sending side (as HTTP allows); prints "SENT <its port>", and on a
// stdin line reads
// until the server closes or the first reply is whole (with "one"), and
// prints "GOT <bytes> <status>".
constexpr char kSendThenRead[] = R"PY(
import socket, ssl, sys
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
ctx.check_hostname = False
ctx.verify_mode = ssl.CERT_NONE
s = ctx.wrap_socket(socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=120))
mode = sys.argv[2]
for request in sys.argv[3:]:
    s.sendall(request.encode() + b" HTTP/1.1\r\n\r\n")
if "half" in mode:
    # The TCP socket's sending side only: the TLS layer stays for reading.
    socket.socket(fileno=socket.dup(s.fileno())).shutdown(socket.SHUT_WR)
print("SENT", s.getsockname()[1], flush=True)
sys.stdin.readline()
data = bytearray()
try:
    while True:
        if "one" in mode and b"\r\n\r\n" in data:
            head, _, body = bytes(data).partition(b"\r\n\r\n")
            length = [int(l.split(b":")[1]) for l in head.split(b"\r\n")
                      if l.lower().startswith(b"content-length:")][0]
            if len(body) >= length:
                break
        piece = s.recv(1 << 20)
        if not piece:
            break
        data += piece
except (ConnectionError, ssl.SSLError, OSError):
    pass
status = data.split(b" ")[1].decode() if data else "0"
print("GOT", len(data), status, flush=True)
)PY";

// A reply the peer stops taking is cut one gap after its last byte went
// out, even when the peer sent another request behind it or closed its
// sending side: while the loop sends, what the peer sends does not wake it,
// so it makes a few turns meanwhile, not a turn for each.
TEST(xSSLServer, AStalledReplyIsCutWhateverThePeerSendsBehindIt) {
    for (const char* mode : {"pipelined", "pipelined half"}) {
        SCOPED_TRACE(mode);
        Routes routes;
        ServerTimeouts timeouts;
        timeouts.body_gap_ms = 1000;
        Server server(&routes.dispatcher, timeouts);
        qbtest::LogCapture log;
        qbtest::ChildProcess client({"python3", "-c", kSendThenRead, std::to_string(server.port()),
                                     mode, "GET /big", "GET /ping"});
        ASSERT_TRUE(client.WaitForOutput("SENT", 60000));
        ASSERT_TRUE(log.WaitFor("-- Sending reply of", 60000));
        const int64_t turns = server.server().turns.load();
        ASSERT_TRUE(log.WaitFor("peer stopped reading", 60000)) << log.Text();
        // A sweep every 200 ms and the writes until the socket's buffer was
        // full: a spinning loop makes that many turns in a millisecond.
        EXPECT_LT(server.server().turns.load() - turns, 1000);
        client.Write("\n");
        const qbtest::ProcessResult result = client.Finish(60000);
        const std::vector<std::string> got = lines_with(result.out, "GOT ");
        ASSERT_EQ(got.size(), 1u) << result.err;
        EXPECT_LT(std::stoll(got[0]), 32 * 1024 * 1024);
        EXPECT_FALSE(log.Contains("== Request [/ping] done"));
    }
}

// A client that closes its sending side after its request (as HTTP allows)
// still gets the reply, however long the handler takes.
TEST(xSSLServer, APeerThatHalfClosesAfterItsRequestGetsItsReply) {
    Routes routes;
    route_held_out(routes);
    Server server(&routes.dispatcher);
    qbtest::LogCapture log;
    qbtest::ChildProcess client(
        {"python3", "-c", kSendThenRead, std::to_string(server.port()), "half one", "GET /out"});
    ASSERT_TRUE(client.WaitForOutput("\n", 60000));
    const std::vector<std::string> sent = lines_with(client.Output(), "SENT ");
    ASSERT_EQ(sent.size(), 1u);
    client.Write("\n");
    ASSERT_TRUE(held_out_running());
    // The half-close has arrived (the server's end of the connection reads
    // its end), and the loops have made turns since, in which a loop that
    // took it for a leave would have ended the request.
    const int handle = qbtest::handle_of_peer(std::stoi(sent[0]));
    ASSERT_GE(handle, 0);
    char byte = 0;
    for (int i = 0; i < 6000 && recv(handle, &byte, 1, MSG_PEEK | MSG_DONTWAIT) != 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(recv(handle, &byte, 1, MSG_PEEK | MSG_DONTWAIT), 0);
    const int64_t turns = server.server().turns.load();
    for (int i = 0; i < 6000 && server.server().turns.load() < turns + 3; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    out_release = true;
    const qbtest::ProcessResult result = client.Finish(60000);
    EXPECT_EQ(lines_with(result.out, "GOT "),
              std::vector<std::string>{
                  std::to_string(std::string("HTTP/1.1 200 OK\r\n").size() +
                                 std::string("Content-Length: 4\r\n\r\nlate").size()) +
                  " 200"})
        << result.err << log.Text();
}

// Sends a POST of a body of argv[3] bytes to argv[2], prints SENT, and on a
// stdin line resets the connection.
constexpr char kBodyThenReset[] = R"PY(
import socket, ssl, struct, sys
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
ctx.check_hostname = False
ctx.verify_mode = ssl.CERT_NONE
s = ctx.wrap_socket(socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=120))
length = int(sys.argv[3])
s.sendall(b"POST %s HTTP/1.1\r\nContent-Length: %d\r\n\r\n" % (sys.argv[2].encode(), length))
s.sendall(b"h" * length)
print("SENT", flush=True)
sys.stdin.readline()
s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
s.close()
)PY";

// Holds its worker (with its body) until the test lets it go.
std::atomic<bool> body_held{false};
std::atomic<bool> body_release{false};
void hold_body(xSSLSocket&, xHttpRequest& request, xHttpResponse& reply) {
    body_held = true;
    for (int i = 0; i < 12000 && !body_release.load(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    reply.SetBody(std::to_string(request.GetBody().size()));
}

// A body's room goes with its bytes: when a peer resets while its handler
// still holds the body, the room stays taken until the handler is done, so
// a body waiting for that room still waits, and gets it then.
TEST(xSSLServer, ABodysRoomLastsAsLongAsItsBytes) {
    Routes routes;
    routes.dispatcher.AddRoute(hold_body, "/hold", kHttpPost);
    body_held = false;
    body_release = false;
    Server server(&routes.dispatcher);
    server.server().SetBodyBudget(4 << 20);
    qbtest::LogCapture log;
    const std::string body(3 << 20, 'h');
    auto post = [&body](const char* path) {
        return std::string("POST ") + path +
               " HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    };
    // A: its handler holds its body. It leaves with a reset.
    qbtest::ChildProcess holder({"python3", "-c", kBodyThenReset, std::to_string(server.port()),
                                 "/hold", std::to_string(body.size())});
    ASSERT_TRUE(holder.WaitForOutput("SENT", 60000));
    for (int i = 0; i < 12000 && !body_held.load(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(body_held.load());
    // B: waits for the room A's body holds.
    qbtest::ChildProcess waiter({"python3", "-c", qbtest::kPythonTlsClient,
                                 std::to_string(server.port()), "any", "requests", "0.1"});
    waiter.Write("1 " + to_hex(post("/echo")) + "\n");
    waiter.CloseInput();
    ASSERT_TRUE(log.WaitFor("HTTP body waits for memory", 60000));
    holder.Write("\n");
    holder.Finish(60000);
    ASSERT_TRUE(log.WaitFor("Connection closed by client", 60000));
    // Sweeps since, each of which would give B the room if A's had come
    // back with its connection.
    const int64_t turns = server.server().turns.load();
    for (int i = 0; i < 6000 && server.server().turns.load() < turns + 4; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(server.server().BodyBytesHeld(), 3 << 20);
    EXPECT_EQ(qbtest::occurrences(log.Text(), "HTTP body read whole has memory for"), 1u);
    body_release = true;
    const qbtest::ProcessResult result = waiter.Finish(60000);
    EXPECT_EQ(replies(result).size(), 1u) << result.err;
    for (int i = 0; i < 6000 && server.server().BodyBytesHeld() != 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(server.server().BodyBytesHeld(), 0);
}

TEST(ThreadPool, ReusesFinishedEntriesOnly) {
    struct Job : Thread {
        explicit Job(std::atomic<bool>* release) : Thread(false), release(release) {}
        void Run() override {
            while (!release->load()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
        std::atomic<bool>* release;
    };
    std::atomic<bool> release_first{false};
    std::atomic<bool> release_rest{false};
    ThreadPool pool(2);
    ASSERT_TRUE(pool.AddJob(new Job(&release_first)));
    ASSERT_TRUE(pool.AddJob(new Job(&release_rest)));
    auto* refused = new Job(&release_rest);
    EXPECT_FALSE(pool.AddJob(refused));  // still the caller's
    delete refused;
    EXPECT_EQ(pool.GetRunningCount(), 2);
    release_first = true;
    bool added = false;
    for (int i = 0; i < 5000 && !added; ++i) {
        auto* job = new Job(&release_rest);
        added = pool.AddJob(job);
        if (!added) {
            delete job;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    EXPECT_TRUE(added);
    release_rest = true;
    pool.WaitAll();
    EXPECT_EQ(pool.GetRunningCount(), 0);
}

}  // namespace
