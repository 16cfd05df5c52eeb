// The TLS server under random schedules: rounds of newcomers (some that
// never finish their hello), evictions from a small table, requests that
// park and are granted or not, bodies that wait for room, peers that reset
// or close at any point, and a stop at a random moment, over several loops.
// Each round must end with every handle the server opened closed, nothing
// granted after the stop, the body budgets back at zero, and no sanitizer
// report or broken invariant (the test runs under AddressSanitizer in `make
// test` and ThreadSanitizer in `make tsan`; the server asserts at its end
// that its table and its dispatch hold nothing).
//
// Everything the driver does is a function of the seed: its steps, the
// gate's openings and the moment of the stop (after a step of its choice),
// so each round runs the same number of steps however fast the machine is;
// only the threads' interleaving varies. The seed is fixed; QB_SCHEDULE_SEED
// sets another (it is printed), QB_SCHEDULE_ROUNDS the rounds.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <random>
#include <string>
#include <thread>

#include "net/http_message.h"
#include "net/sync_server.h"
#include "net_test_support.h"
#include "park_gate.h"

namespace {

using qbtest::lines_with;

qbtest::Gate* schedule_gate = nullptr;

void schedule_gate_handler(xSSLSocket&, xHttpRequest& request, xHttpResponse& reply) {
    RequestPark* park = request.GetPark();
    if (park == nullptr) {
        reply.header.SetStatusCode(500);
        return;
    }
    if (const ParkTicket* granted = park->Granted()) {
        park->Claim(granted);
        schedule_gate->WaitOpened();
        schedule_gate->Pass();
        reply.SetBody("passed");
        return;
    }
    if (!schedule_gate->Wait(*park)) {
        reply.SetBody("open");
    }
}

void schedule_ping(xSSLSocket&, xHttpRequest&, xHttpResponse& reply) {
    reply.SetBody("pong");
}

void schedule_slow(xSSLSocket&, xHttpRequest&, xHttpResponse& reply) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    reply.SetBody(std::string(300000, 's'));
}

void schedule_echo(xSSLSocket&, xHttpRequest& request, xHttpResponse& reply) {
    reply.SetBody(request.GetBody());
}

class ScheduleServer : public SyncServer {
  public:
    using SyncServer::SyncServer;
    bool HasSession(const xHttpRequest&) override { return true; }
    using SyncServer::BodyBytesHeld;
    using SyncServer::FileBodyBytesHeld;
};

// Runs `actions` random steps from the seed. Some steps are the test's: it
// prints "Q <n> open|close|stop end<n>" and waits for a stdin line once the test
// has done it (the gate opened or closed, the stop begun). After the stop a
// few more steps, then "Q <n> done end<n>"; it keeps what it holds open until
// stdin ends.
constexpr char kScheduleDriver[] = R"PY(
import random, select, socket, ssl, struct, sys, time
port, seed, actions = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
rnd = random.Random(seed)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
ctx.check_hostname = False
ctx.verify_mode = ssl.CERT_NONE
paths = [b"GET /gate", b"GET /gate/loop", b"GET /ping", b"GET /slow", b"POST /echo"]
conns = []
asked = 0
def ask(what):
    global asked
    asked += 1
    print("Q", asked, what, "end%d" % asked, flush=True)
    sys.stdin.readline()
def request():
    path = rnd.choice(paths)
    if not path.startswith(b"POST"):
        return path + b" HTTP/1.1\r\n\r\n"
    n = rnd.choice([0, 10, 5000, 200000, 900000])
    body = b"x" * (n // 2 if rnd.random() < 0.3 else n)
    return path + b" HTTP/1.1\r\nContent-Length: %d\r\n\r\n" % n + body
stop_at = rnd.randrange(actions)
after_stop = None
for step in range(actions):
    if step == stop_at:
        ask("stop")
        after_stop = 5
    if after_stop is not None:
        if after_stop == 0:
            break
        after_stop -= 1
    a = rnd.random()
    try:
        if a < 0.05:
            ask("open" if rnd.random() < 0.3 else "close")
        elif a < 0.3 or not conns:
            raw = socket.socket()
            raw.bind(("127.0.0.%d" % rnd.randint(1, 4), 0))
            raw.settimeout(2)
            raw.connect(("127.0.0.1", port))
            if rnd.random() < 0.15:
                raw.sendall(b"\x16")
                conns.append(raw)
            else:
                conns.append(ctx.wrap_socket(raw))
        elif a < 0.6:
            rnd.choice(conns).sendall(request())
        elif a < 0.7:
            s = conns.pop(rnd.randrange(len(conns)))
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            s.close()
        elif a < 0.8:
            conns.pop(rnd.randrange(len(conns))).close()
        else:
            for s in list(conns):
                if select.select([s], [], [], 0)[0]:
                    s.recv(65536)
    except Exception:
        pass
    time.sleep(rnd.choice([0, 0, 0.001, 0.01]))
if after_stop is None:
    ask("stop")
ask("done")
sys.stdin.read()
)PY";

size_t open_handles() {
    size_t count = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator("/proc/self/fd")) {
        ++count;
    }
    return count;
}

TEST(ServerSchedule, RandomRoundsOfAcceptEvictParkGrantResetAndStop) {
    const char* seed_text = std::getenv("QB_SCHEDULE_SEED");
    const char* rounds_text = std::getenv("QB_SCHEDULE_ROUNDS");
    const uint64_t seed = seed_text != nullptr ? std::stoull(seed_text) : 20261215;
    const int rounds = rounds_text != nullptr ? std::stoi(rounds_text) : 8;
    std::cout << "seed " << seed << " (QB_SCHEDULE_SEED replays it)" << std::endl;
    SCOPED_TRACE("seed " + std::to_string(seed));
    qbtest::TestCertificate::Get();  // its file is made before the count
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::mt19937_64 rnd(seed + static_cast<uint64_t>(round));
        auto pick = [&rnd](int low, int high) {
            return std::uniform_int_distribution<int>(low, high)(rnd);
        };
        const size_t before = open_handles();
        qbtest::Gate gate;
        schedule_gate = &gate;
        xServerUrlDispatcher dispatcher;
        dispatcher.AddRoute(schedule_gate_handler, "/gate", kHttpGet);
        dispatcher.AddRoute(schedule_gate_handler, "/gate/loop", kHttpGet,
                            kRouteNeedsSession | kRouteLoopFirst);
        dispatcher.AddRoute(schedule_ping, "/ping", kHttpGet, kRouteNeedsSession | kRouteQuick);
        dispatcher.AddRoute(schedule_slow, "/slow", kHttpGet);
        dispatcher.AddRoute(schedule_echo, "/echo", kHttpPost);
        ServerTimeouts timeouts;
        timeouts.handshake_ms = pick(300, 3000);
        timeouts.body_gap_ms = pick(300, 3000);
        timeouts.park_wait_ms = pick(100, 2000);
        timeouts.queue_wait_ms = pick(500, 5000);
        timeouts.stop_grace_ms = pick(0, 1500);
        int passed_at_stop = 0;
        {
            qbtest::RunningServer<ScheduleServer> server(&dispatcher, timeouts, TLS1_VERSION,
                                                         pick(2, 4));
            server.server().SetMaxConnections(static_cast<size_t>(pick(2, 12)));
            server.server().SetBodyBudget(int64_t{pick(1, 16)} << 18);
            qbtest::LogCapture log;
            qbtest::ChildProcess driver({"python3", "-c", kScheduleDriver,
                                         std::to_string(server.port()),
                                         std::to_string(seed + static_cast<uint64_t>(round)),
                                         std::to_string(pick(50, 300))});
            // The driver's questions, in turn: the gate's openings and the
            // moment of the stop.
            std::thread stopper;
            struct Join {
                std::thread& thread;
                ~Join() {
                    if (thread.joinable()) {
                        thread.join();
                    }
                }
            } join{stopper};
            for (int asked = 1;; ++asked) {
                const std::string marker = "Q " + std::to_string(asked) + " ";
                // The whole line, which ends with its own mark.
                const std::string end = " end" + std::to_string(asked) + "\n";
                ASSERT_TRUE(driver.WaitForOutput(end, 120000)) << driver.Output();
                const std::string line = lines_with(driver.Output(), marker).at(0);
                const std::string what = line.substr(0, line.find(' '));
                if (what == "open") {
                    gate.Open();
                } else if (what == "close") {
                    gate.Close();
                } else if (what == "stop") {
                    gate.Close();
                    stopper = std::thread([&server] { server.Stop(); });
                    ASSERT_TRUE(log.WaitFor("stops: requests in progress may finish", 60000));
                } else {
                    break;
                }
                driver.Write("\n");
            }
            stopper.join();
            passed_at_stop = gate.Passed();
            EXPECT_EQ(server.server().BodyBytesHeld(), 0);
            EXPECT_EQ(server.server().FileBodyBytesHeld(), 0);
            driver.Finish(60000);
        }
        // Whatever waited at the gate was cancelled by the stop.
        gate.Open();
        EXPECT_EQ(gate.Passed(), passed_at_stop);
        schedule_gate = nullptr;
        EXPECT_EQ(open_handles(), before) << "a handle of the server was left open";
    }
}

}  // namespace
