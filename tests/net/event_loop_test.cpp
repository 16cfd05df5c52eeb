// The TLS server's loops own their connections from accept to close: a
// newcomer waiting for a place is closed once at a stop, a loop whose
// thread cannot start takes no newcomer, a peer that leaves while its body
// waits for room gives the room and its place back at once, and a stop lets
// such a body finish.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "net/http_message.h"
#include "net/sync_server.h"
#include "net_test_support.h"
#include "python_tls_client.h"

namespace {

using qbtest::lines_with;

void loop_ping(xSSLSocket&, xHttpRequest&, xHttpResponse& reply) {
    reply.SetBody("pong");
}

void loop_echo(xSSLSocket&, xHttpRequest& request, xHttpResponse& reply) {
    reply.SetBody(request.GetBody());
}

struct LoopRoutes {
    LoopRoutes() {
        dispatcher.AddRoute(loop_ping, "/ping", kHttpGet);
        dispatcher.AddRoute(loop_echo, "/echo", kHttpPost);
        dispatcher.AddRoute(loop_echo, "/open", kHttpPost, kRouteOpen);
    }
    xServerUrlDispatcher dispatcher;
};

// Every request counts as naming a session; the hooks of the tests below.
class LoopTestServer : public SyncServer {
  public:
    using SyncServer::SyncServer;
    bool HasSession(const xHttpRequest&) override { return true; }
    size_t Places(const std::string& address) const { return AddressPlaces(address); }
    using SyncServer::BodyBytesHeld;
    using SyncServer::FileBodyBytesHeld;

    // The first loop stays in its turn while this is set.
    std::atomic<bool> hold_first{false};
    std::atomic<bool> first_held{false};
    // Once the server has closed this handle, the next turn of a loop puts
    // a file of the test's on its number (guard).
    std::atomic<int> watched{-1};
    std::atomic<int> guard{-1};
    // The loop whose thread may not start (-1 none).
    int failing_loop = -1;

    ~LoopTestServer() override { close(null_); }

  protected:
    void OnLoopTurn(int index) override {
        if (index == 0) {
            while (hold_first.load()) {
                first_held = true;
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            return;
        }
        const int fd = watched.load();
        if (fd >= 0 && guard.load() < 0 && fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
            guard = fcntl(null_, F_DUPFD_CLOEXEC, fd);
        }
    }
    bool LoopMayStart(int index) override { return index != failing_loop; }

  private:
    // Opened first: the freed number is taken by the guard, not by this.
    const int null_ = open("/dev/null", O_RDONLY | O_CLOEXEC);
};
using LoopServer = qbtest::RunningServer<LoopTestServer>;

// Makes count connections one after the other, each sending the first byte
// of a TLS hello, prints "PORTS <local ports>" and keeps them until stdin
// ends.
constexpr char kSilentPeers[] = R"PY(
import socket, sys, time
port, count = int(sys.argv[1]), int(sys.argv[2])
conns = []
for _ in range(count):
    s = socket.create_connection(("127.0.0.1", port), timeout=60)
    s.sendall(b"\x16")
    conns.append(s)
    time.sleep(0.2)
print("PORTS", " ".join(str(s.getsockname()[1]) for s in conns), flush=True)
sys.stdin.read()
)PY";

using qbtest::handle_of_peer;

// A table of one place, its holder on the first loop, which stays in its
// turn: the second loop accepts a newcomer that takes the holder's place
// (handed to the first loop), then one more that has to wait for a place
// meanwhile. A stop closes that waiting newcomer's handle once: the file the
// test opens on the freed number is left alone.
TEST(EventLoop, StopWhileANewcomerWaitsForAPlaceClosesItOnce) {
    LoopRoutes routes;
    LoopServer server(&routes.dispatcher, ServerTimeouts{}, TLS1_VERSION, 2);
    qbtest::LogCapture log;
    server.server().SetMaxConnections(1);
    // However the test ends, the first loop goes on before the stop.
    struct LetGo {
        LoopTestServer& server;
        ~LetGo() { server.hold_first = false; }
    } let_go{server.server()};
    qbtest::ChildProcess first(
        {"python3", "-c", qbtest::kPythonTlsClient, std::to_string(server.port()), "any", "hold"});
    ASSERT_TRUE(first.WaitForOutput("READY", 60000)) << first.Output();
    server.server().hold_first = true;
    for (int i = 0; i < 6000 && !server.server().first_held.load(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(server.server().first_held.load());
    qbtest::ChildProcess peers({"python3", "-c", kSilentPeers, std::to_string(server.port()), "2"});
    ASSERT_TRUE(peers.WaitForOutput("\n", 60000)) << peers.Output();
    const auto lines = lines_with(peers.Output(), "PORTS ");
    ASSERT_EQ(lines.size(), 1u) << peers.Output();
    std::vector<std::string> ports;
    std::istringstream words(lines[0]);
    for (std::string word; words >> word;) {
        ports.push_back(word);
    }
    ASSERT_EQ(ports.size(), 2u);
    // Accepted: the second newcomer waits for a place on the second loop.
    int waiting = -1;
    for (int i = 0; i < 6000 && waiting < 0; ++i) {
        waiting = handle_of_peer(std::stoi(ports[1]));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_GE(waiting, 0);
    server.server().watched = waiting;
    std::thread stopper([&server] { server.Stop(); });
    // The second loop drops its waiting newcomer as it begins its stop,
    // before the first loop goes on (which would free a place for it).
    ASSERT_TRUE(log.WaitFor("Event loop 1 stops", 60000));
    server.server().hold_first = false;
    stopper.join();
    const int guard = server.server().guard.load();
    ASSERT_EQ(guard, waiting) << "the waiting newcomer's handle was not closed";
    struct stat info {};
    ASSERT_EQ(fstat(guard, &info), 0) << "closed twice";
    EXPECT_TRUE(S_ISCHR(info.st_mode) && info.st_rdev == makedev(1, 3)) << "closed twice";
    close(guard);
}

// A loop whose thread could not start gets no newcomer: every connection is
// served by the loops that run.
TEST(EventLoop, ALoopWhoseThreadCannotStartTakesNoNewcomer) {
    LoopRoutes routes;
    // Set before Serve, as the loop count is: the server is run here.
    LoopTestServer failing(&routes.dispatcher);
    failing.failing_loop = 1;
    xSSLSocket::InitLibrary();
    xHttpHeader::InitStatusTexts();
    ASSERT_TRUE(
        failing.InitContext(qbtest::TestCertificate::Get().path().c_str(), "", TLS1_VERSION));
    failing.SetAddress("127.0.0.1", 0);
    failing.SetLoopCount(2);
    std::thread serving([&failing] { failing.Serve(); });
    for (int i = 0; i < 1000 && failing.GetBoundPort() == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // A kept-alive connection on the first loop: each next one would go to
    // the second, which holds fewer.
    qbtest::ChildProcess first({"python3", "-c", qbtest::kPythonTlsClient,
                                std::to_string(failing.GetBoundPort()), "any", "hold"});
    EXPECT_TRUE(first.WaitForOutput("READY", 60000)) << first.Output();
    for (int i = 0; i < 3; ++i) {
        auto result = qbtest::run_process(
            {"python3", "-c", qbtest::kPythonTlsClient, std::to_string(failing.GetBoundPort()),
             "any", "concurrent", "1", "/ping"},
            "", 60000);
        EXPECT_EQ(lines_with(result.out, "OK "), std::vector<std::string>{"1"}) << result.err;
    }
    failing.Stop();
    serving.join();
}

// Sends a POST of length bytes to path, first bytes of its body at once,
// and prints "SENT"; then on the stdin line "rest" sends the rest and
// prints "STATUS <code>" ("STATUS 0" when closed unanswered), on "close"
// closes.
constexpr char kBodyClient[] = R"PY(
import socket, ssl, sys
port, path, length, first = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
ctx.check_hostname = False
ctx.verify_mode = ssl.CERT_NONE
s = ctx.wrap_socket(socket.create_connection(("127.0.0.1", port), timeout=120))
s.sendall(b"POST " + path.encode() + b" HTTP/1.1\r\nContent-Length: %d\r\n\r\n" % length)
s.sendall(b"b" * first)
print("SENT", flush=True)
if sys.stdin.readline().strip() == "close":
    s.close()
    sys.exit(0)
status = "0"
try:
    s.sendall(b"b" * (length - first))
    data = bytearray()
    while b"\r\n" not in data:
        piece = s.recv(65536)
        if not piece:
            break
        data += piece
    if data:
        status = data.split(b" ")[1].decode()
except (ConnectionError, ssl.SSLError, OSError):
    pass
print("STATUS", status, flush=True)
)PY";

std::unique_ptr<qbtest::ChildProcess> body_client(int port, size_t length, size_t first) {
    auto child = std::make_unique<qbtest::ChildProcess>(
        std::vector<std::string>{"python3", "-c", kBodyClient, std::to_string(port), "/echo",
                                 std::to_string(length), std::to_string(first)});
    EXPECT_TRUE(child->WaitForOutput("SENT", 60000)) << child->Output();
    return child;
}

// Bodies that wait for room (in the temporary folder, where bodies beyond
// the memory buffer go) are not read on, but a peer that leaves is seen at
// once (long before any of the body's time limits), even while the bodies
// holding the room stay: its place in the table comes back, and the room
// held is the holders' alone.
TEST(EventLoop, PeersLeavingWhileTheirBodiesWaitForRoomAreSeenAtOnce) {
    LoopRoutes routes;
    ServerTimeouts timeouts;
    timeouts.body_gap_ms = 600000;
    LoopServer server(&routes.dispatcher, timeouts);
    server.server().SetFileBodyBudget(8 << 20);
    qbtest::LogCapture log;
    auto count = [&log](const std::string& needle) {
        return qbtest::occurrences(log.Text(), needle);
    };
    auto wait_for_count = [&count](const std::string& needle, size_t expected) {
        qbtest::wait_for([&] { return count(needle) >= expected; });
        return count(needle);
    };
    // Two bodies of 3.5 MiB take the 7 MiB shared as their first 3 MiB and
    // a byte arrive, and wait for the rest of their bytes.
    constexpr size_t kHeld = 3584 * 1024;
    const std::string admitted =
        "HTTP body holds " + std::to_string(kHeld) + " bytes of room in the temporary folder";
    std::vector<std::unique_ptr<qbtest::ChildProcess>> holders;
    for (size_t i = 1; i <= 2; ++i) {
        holders.push_back(body_client(server.port(), kHeld, (3 << 20) + 1));
        ASSERT_EQ(wait_for_count(admitted, i), i);
    }
    // Two more find no room past their first 64 KiB (in memory), and leave.
    // The server has read all they sent when they wait: bytes left in its
    // socket could fill the window and hold their close back.
    std::vector<std::unique_ptr<qbtest::ChildProcess>> waiters;
    for (int i = 0; i < 2; ++i) {
        waiters.push_back(body_client(server.port(), 3 << 20, 65 * 1024));
    }
    ASSERT_EQ(wait_for_count("HTTP body waits for room in the temporary folder", 2), 2u);
    EXPECT_EQ(server.server().FileBodyBytesHeld(), 7 << 20) << "a waiting body holds room";
    for (auto& waiter : waiters) {
        waiter->Write("close\n");
        EXPECT_EQ(waiter->Finish(60000).exit_code, 0);
    }
    // A connection is logged as failed before its place and room go back:
    // the test waits for the places, then looks at the rest.
    auto places = [&server] { return server.server().Places("127.0.0.1"); };
    EXPECT_TRUE(qbtest::wait_for([&] { return places() == 2; })) << places();
    auto ended = [&count] {
        return count("Failed to read HTTP data") + count("Error reading HTTP data");
    };
    EXPECT_EQ(ended(), 2u);
    EXPECT_EQ(server.server().FileBodyBytesHeld(), 7 << 20);
    for (auto& holder : holders) {
        holder->Write("close\n");
        holder->Finish(60000);
    }
    EXPECT_TRUE(qbtest::wait_for([&] { return places() == 0; })) << places();
    EXPECT_EQ(ended(), 4u);
    EXPECT_EQ(server.server().FileBodyBytesHeld(), 0);
}

// A stop lets a body that waits for room finish within its grace: the
// body holding the room ends, and the waiting one gets it and is answered.
TEST(EventLoop, StopLetsABodyWaitingForRoomFinish) {
    LoopRoutes routes;
    LoopServer server(&routes.dispatcher);
    server.server().SetFileBodyBudget(1 << 20);
    qbtest::LogCapture log;
    auto holder = body_client(server.port(), 900 * 1024, 800 * 1024);
    ASSERT_TRUE(log.WaitFor(
        "HTTP body holds " + std::to_string(900 * 1024) + " bytes of room in the temporary folder",
        60000));
    auto waiter = body_client(server.port(), 700 * 1024, 0);
    waiter->Write("rest\n");
    ASSERT_TRUE(log.WaitFor("HTTP body waits for room in the temporary folder", 60000));
    std::thread stopper([&server] { server.Stop(); });
    // The rest of the holder's body comes once the stop has begun.
    ASSERT_TRUE(log.WaitFor("stops: requests in progress may finish", 60000));
    holder->Write("rest\n");
    for (auto* child : {holder.get(), waiter.get()}) {
        auto result = child->Finish(60000);
        EXPECT_EQ(lines_with(result.out, "STATUS "), std::vector<std::string>{"200"})
            << result.err << log.Text();
    }
    stopper.join();
}

}  // namespace
