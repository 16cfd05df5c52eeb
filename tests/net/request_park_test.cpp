// Parked requests in the TLS server: a handler that waits for what another
// request holds parks and holds no worker, is run again once granted,
// and a parked request whose peer leaves, that waits too long, or that is
// still waiting when the server stops ends exactly once.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "net/http_message.h"
#include "net/request_park.h"
#include "net/sync_server.h"
#include "net_test_support.h"
#include "park_gate.h"
#include "python_tls_client.h"

namespace {

using qbtest::lines_with;

class TestServer : public SyncServer {
  public:
    using SyncServer::SyncServer;
    bool HasSession(const xHttpRequest&) override { return true; }
};
using Server = qbtest::RunningServer<TestServer>;

using qbtest::Gate;

Gate* g_gate = nullptr;
std::atomic<int> g_granted_on_loop{0};

// Parks at the gate; once granted, answers "passed".
void gate(xSSLSocket&, xHttpRequest& request, xHttpResponse& reply) {
    RequestPark* park = request.GetPark();
    if (park == nullptr) {
        reply.header.SetStatusCode(500);
        return;
    }
    if (const ParkTicket* granted = park->Granted()) {
        EXPECT_TRUE(park->Claim(granted));
        g_gate->WaitOpened();
        if (request.OnLoop()) {
            ++g_granted_on_loop;
        }
        g_gate->Pass();
        reply.SetBody("passed");
        return;
    }
    if (!g_gate->Wait(*park)) {
        reply.SetBody("open");
    }
}

// Holds its worker's token until the test lets it go.
class Hold {
  public:
    void Reset() {
        std::lock_guard<std::mutex> lock(mutex_);
        started_ = released_ = false;
    }
    void Run() {
        std::unique_lock<std::mutex> lock(mutex_);
        started_ = true;
        changed_.notify_all();
        changed_.wait_for(lock, std::chrono::seconds(120), [this] { return released_; });
    }
    bool WaitStarted() {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(60), [this] { return started_; });
    }
    void Release() {
        std::lock_guard<std::mutex> lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

  private:
    std::mutex mutex_;  // guards all below
    std::condition_variable changed_;
    bool started_ = false;
    bool released_ = false;
};
Hold g_hold;

void hold(xSSLSocket&, xHttpRequest&, xHttpResponse& reply) {
    g_hold.Run();
    reply.SetBody("held");
}

void ping(xSSLSocket&, xHttpRequest&, xHttpResponse& reply) {
    reply.SetBody("pong");
}

// Parks at the gate once the test lets it go on.
std::atomic<bool> late_started{false};
std::atomic<bool> late_release{false};
void late_gate(xSSLSocket& socket, xHttpRequest& request, xHttpResponse& reply) {
    late_started = true;
    for (int i = 0; i < 24000 && !late_release.load(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    gate(socket, request, reply);
}

struct Routes {
    explicit Routes(Gate& g) {
        g_gate = &g;
        dispatcher.AddRoute(gate, "/gate", kHttpGet);
        dispatcher.AddRoute(gate, "/gate/post", kHttpPost);
        dispatcher.AddRoute(gate, "/gate/loop", kHttpGet, kRouteNeedsSession | kRouteLoopFirst);
        dispatcher.AddRoute(ping, "/ping", kHttpGet);
        dispatcher.AddRoute(hold, "/hold", kHttpGet);
        dispatcher.AddRoute(late_gate, "/gate/late", kHttpGet);
    }
    ~Routes() { g_gate = nullptr; }
    xServerUrlDispatcher dispatcher;
};

// One request on a new connection: "STATUS <code>" ("STATUS 0" when the
// connection closed unanswered). "leave" sends the request and closes at
// once. "held" sends a POST of path with a body (so the connection's
// deadline is long past when it waits), prints "SENT", then on the stdin
// line "close" leaves (resets the connection), on "read" prints the status.
constexpr char kClient[] = R"PY(
import socket, ssl, struct, sys
port, mode, path = int(sys.argv[1]), sys.argv[2], sys.argv[3]
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
ctx.check_hostname = False
ctx.verify_mode = ssl.CERT_NONE
s = ctx.wrap_socket(socket.create_connection(("127.0.0.1", port), timeout=120))
if mode == "held":
    s.sendall(b"POST " + path.encode() + b" HTTP/1.1\r\nContent-Length: 1\r\n\r\nx")
    print("SENT", flush=True)
    if sys.stdin.readline().strip() == "close":
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        mode = "leave"
else:
    s.sendall(b"GET " + path.encode() + b" HTTP/1.1\r\n\r\n")
if mode == "leave":
    s.close()
    sys.exit(0)
data = bytearray()
try:
    while b"\r\n\r\n" not in data:
        piece = s.recv(65536)
        if not piece:
            break
        data += piece
except (ConnectionError, ssl.SSLError, OSError):
    pass
print("STATUS", data.split(b" ")[1].decode() if data else "0", flush=True)
)PY";

qbtest::ProcessResult client(int port, const char* mode, const char* path) {
    return qbtest::run_process({"python3", "-c", kClient, std::to_string(port), mode, path}, "",
                               120000);
}

// |count| GETs of |path| at once, each on a connection of its own: "OK n"
// for the n answered 200.
qbtest::ProcessResult concurrent(int port, int count, const char* path) {
    return qbtest::run_process({"python3", "-c", qbtest::kPythonTlsClient, std::to_string(port),
                                "any", "concurrent", std::to_string(count), path},
                               "", 120000);
}

TEST(RequestPark, ParkedRequestsHoldNoWorkerAndGoOnWhenGranted) {
    Gate g;
    Routes routes(g);
    Server server(&routes.dispatcher);
    g.Close();
    // More waits than workers: each gives its worker up.
    constexpr int kWaiting = 20;
    static_assert(kWaiting > kMaxConnectionThreads);
    qbtest::ProcessResult crowd;
    std::thread waiting([&] { crowd = concurrent(server.port(), kWaiting, "/gate"); });
    ASSERT_TRUE(g.WaitForWaiting(kWaiting));
    // Every worker is free for another request meanwhile.
    const qbtest::ProcessResult other = concurrent(server.port(), kMaxConnectionThreads, "/ping");
    EXPECT_EQ(lines_with(other.out, "OK "),
              std::vector<std::string>{std::to_string(kMaxConnectionThreads)})
        << other.err;
    g.Open();
    waiting.join();
    EXPECT_EQ(lines_with(crowd.out, "OK "), std::vector<std::string>{std::to_string(kWaiting)})
        << crowd.err;
    EXPECT_EQ(g.Passed(), kWaiting);
}

// A loop-first route's handler that parks on its loop is let go by the loop
// as by a worker, and answered once granted. When what it is granted is
// ready at once and the one handler token is held, it runs on its loop
// again and is answered while the token is still held; with a worker and a
// token free (the grants come one at a time), or granted what is not ready,
// a worker runs it.
int g_handler_tokens = 1;
class TokensServer : public TestServer {
  public:
    explicit TokensServer(xServerUrlDispatcher* dispatcher) : TestServer(dispatcher) {
        SetHandlerTokens(g_handler_tokens);
    }
};

TEST(RequestPark, LoopFirstRequestsParkFromTheirLoop) {
    const struct {
        bool ready, token_held;
        int tokens, on_loop;
    } cases[] = {{false, false, 4, 0}, {true, false, 4, 0}, {true, true, 1, 5}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.ready ? "ready at once" : "not ready") +
                     (c.token_held ? ", the token held" : ", a worker free"));
        Gate g;
        Routes routes(g);
        g_handler_tokens = c.tokens;
        qbtest::RunningServer<TokensServer> server(&routes.dispatcher);
        g.Close();
        g.SetReadyAtOnce(c.ready);
        g_granted_on_loop = 0;
        g_hold.Reset();
        qbtest::ProcessResult held;
        std::thread holding;
        if (c.token_held) {
            holding = std::thread([&] { held = client(server.port(), "wait", "/hold"); });
            if (!g_hold.WaitStarted()) {
                g_hold.Release();
                holding.join();
                FAIL() << "the token's holder never ran";
            }
        }
        constexpr int kWaiting = 5;
        qbtest::ProcessResult crowd;
        std::thread waiting([&] { crowd = concurrent(server.port(), kWaiting, "/gate/loop"); });
        ASSERT_TRUE(g.WaitForWaiting(kWaiting));
        g.Open();
        waiting.join();
        g_hold.Release();
        if (holding.joinable()) {
            holding.join();
            EXPECT_EQ(held.out, "STATUS 200\n") << held.err;
        }
        EXPECT_EQ(lines_with(crowd.out, "OK "), std::vector<std::string>{std::to_string(kWaiting)})
            << crowd.err;
        EXPECT_EQ(g.Passed(), kWaiting);
        EXPECT_EQ(g_granted_on_loop.load(), c.on_loop);
    }
}

TEST(RequestPark, ParkedRequestWhosePeerLeftEndsOnceAndPassesItsTurnOn) {
    Gate g;
    Routes routes(g);
    Server server(&routes.dispatcher);
    qbtest::LogCapture log;
    g.Close();
    qbtest::ChildProcess leaving(
        {"python3", "-c", kClient, std::to_string(server.port()), "held", "/gate/post"});
    ASSERT_TRUE(leaving.WaitForOutput("SENT", 60000));
    ASSERT_TRUE(g.WaitForWaiting(1));
    // Its worker has let it go: the park holds it (before, its loop would
    // find it in work, and the worker would drop it as it lets go).
    ASSERT_TRUE(log.WaitFor("Request parked until what it waits for is free", 60000));
    leaving.Write("close\n");
    EXPECT_EQ(leaving.Finish(60000).exit_code, 0);
    EXPECT_TRUE(log.WaitFor("Parked request ended: the peer closed the connection", 60000));
    // The next request waits behind it, and is served once the gate opens:
    // the ended wait's turn passes on.
    qbtest::ProcessResult next;
    std::thread waiting([&] { next = client(server.port(), "wait", "/gate"); });
    ASSERT_TRUE(g.WaitForWaiting(2));
    g.Open();
    waiting.join();
    EXPECT_EQ(lines_with(next.out, "STATUS "), std::vector<std::string>{"200"}) << next.err;
    EXPECT_EQ(g.Passed(), 1);
}

TEST(RequestPark, ParkedRequestWaitingTooLongIsAnswered503) {
    Gate g;
    Routes routes(g);
    ServerTimeouts timeouts;
    timeouts.park_wait_ms = 500;
    Server server(&routes.dispatcher, timeouts);
    qbtest::LogCapture log;
    g.Close();
    const qbtest::ProcessResult late = client(server.port(), "wait", "/gate");
    EXPECT_EQ(lines_with(late.out, "STATUS "), std::vector<std::string>{"503"}) << late.err;
    EXPECT_TRUE(log.WaitFor("Parked request waited more than 0 sec, answering 503"));
    g.Open();
    EXPECT_EQ(g.Passed(), 0) << "its turn went to no one";
    // The gate is free for the next request.
    const qbtest::ProcessResult next = client(server.port(), "wait", "/gate");
    EXPECT_EQ(lines_with(next.out, "STATUS "), std::vector<std::string>{"200"}) << next.err;
}

TEST(RequestPark, StopEndsRequestsStillParked) {
    Gate g;
    Routes routes(g);
    auto server = std::make_unique<Server>(&routes.dispatcher);
    g.Close();
    std::vector<std::thread> clients;
    std::vector<qbtest::ProcessResult> results(3);
    for (int i = 0; i < 3; ++i) {
        clients.emplace_back(
            [&, i] { results[static_cast<size_t>(i)] = client(server->port(), "wait", "/gate"); });
    }
    ASSERT_TRUE(g.WaitForWaiting(3));
    server->Stop();  // after its grace: the waits are cut, each once
    for (std::thread& t : clients) {
        t.join();
    }
    for (const qbtest::ProcessResult& result : results) {
        EXPECT_EQ(lines_with(result.out, "STATUS "), std::vector<std::string>{"0"});
    }
    server.reset();
    g.Open();  // the cancelled waits are skipped
    EXPECT_EQ(g.Passed(), 0);
}

// A grant that comes while a stop lets requests in progress finish resumes
// the parked request, which is answered before the server ends.
TEST(RequestPark, GrantDuringTheStopsGraceIsAnswered) {
    Gate g;
    Routes routes(g);
    Server server(&routes.dispatcher);
    qbtest::LogCapture log;
    g.Close();
    qbtest::ProcessResult result;
    std::thread waiting([&] { result = client(server.port(), "wait", "/gate"); });
    ASSERT_TRUE(g.WaitForWaiting(1));
    std::thread stopper([&server] { server.Stop(); });
    ASSERT_TRUE(log.WaitFor("stops: requests in progress may finish", 60000));
    g.Open();
    waiting.join();
    stopper.join();
    EXPECT_EQ(lines_with(result.out, "STATUS "), std::vector<std::string>{"200"}) << result.err;
    EXPECT_EQ(g.Passed(), 1);
}

// A handler that parks after the stop's grace, once its loop has drained,
// is refused the park: the request ends there, the server ends, and the
// grant that comes later finds the wait cancelled.
TEST(RequestPark, ParkAfterItsLoopDrainedIsRefused) {
    Gate g;
    Routes routes(g);
    ServerTimeouts timeouts;
    timeouts.stop_grace_ms = 300;
    late_started = false;
    late_release = false;
    auto server = std::make_unique<qbtest::RunningServer<TestServer>>(&routes.dispatcher, timeouts);
    qbtest::LogCapture log;
    g.Close();
    qbtest::ProcessResult result;
    std::thread asking([&] { result = client(server->port(), "wait", "/gate/late"); });
    for (int i = 0; i < 12000 && !late_started.load(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(late_started.load());
    std::thread stopper([&server] { server->Stop(); });
    // The grace ends with the handler still at work: its connection closes.
    asking.join();
    EXPECT_EQ(lines_with(result.out, "STATUS "), std::vector<std::string>{"0"}) << result.err;
    late_release = true;
    stopper.join();
    EXPECT_TRUE(log.Contains("Parked request ended: the server stops")) << log.Text();
    server.reset();
    g.Open();
    EXPECT_EQ(g.Passed(), 0);
}

// A parked request of the second loop ends once: when its peer leaves, its
// own loop sees it and takes it from the park; when it waits too long, the
// first loop's sweep posts the 503 to the second loop, which sends it.
TEST(RequestPark, ParkedRequestOfAnotherLoopEndsByItsPeerOrTheFirstLoopsSweep) {
    for (const char* ending : {"close", "read"}) {
        SCOPED_TRACE(ending);
        Gate g;
        Routes routes(g);
        ServerTimeouts timeouts;
        timeouts.park_wait_ms = std::string(ending) == "read" ? 3000 : 600000;
        qbtest::RunningServer<TestServer> server(&routes.dispatcher, timeouts, TLS1_VERSION, 2);
        qbtest::LogCapture log;
        g.Close();
        // The first connection goes to the first loop, the next to the
        // second, which holds the fewest.
        qbtest::ChildProcess first({"python3", "-c", qbtest::kPythonTlsClient,
                                    std::to_string(server.port()), "any", "hold"});
        ASSERT_TRUE(first.WaitForOutput("READY", 60000)) << first.Output();
        qbtest::ChildProcess parked(
            {"python3", "-c", kClient, std::to_string(server.port()), "held", "/gate/post"});
        ASSERT_TRUE(parked.WaitForOutput("SENT", 60000));
        ASSERT_TRUE(g.WaitForWaiting(1));
        ASSERT_TRUE(log.WaitFor("Request parked until what it waits for is free", 60000));
        parked.Write(std::string(ending) + "\n");
        const qbtest::ProcessResult result = parked.Finish(120000);
        if (std::string(ending) == "close") {
            EXPECT_TRUE(log.WaitFor("Parked request ended: the peer closed the connection", 60000));
        } else {
            EXPECT_EQ(lines_with(result.out, "STATUS "), std::vector<std::string>{"503"})
                << result.err;
        }
        // The server goes on: the second loop takes the next newcomer.
        const qbtest::ProcessResult next = client(server.port(), "wait", "/ping");
        EXPECT_EQ(lines_with(next.out, "STATUS "), std::vector<std::string>{"200"}) << next.err;
        g.Open();
        EXPECT_EQ(g.Passed(), 0);
    }
}

}  // namespace
