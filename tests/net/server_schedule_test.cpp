// The TLS server under random schedules: rounds of newcomers (some that
// never finish their hello), evictions from a small table, requests that
// park and are granted or not, bodies that wait for room, peers that reset
// or close at any point, and a stop at a random moment, over several loops.
// Each round must end with every handle the server opened closed, nothing
// granted after the stop, and no sanitizer report (the test runs under
// AddressSanitizer in `make test` and ThreadSanitizer in `make tsan`).
//
// The seed is printed; QB_SCHEDULE_SEED replays one, QB_SCHEDULE_ROUNDS sets
// the rounds.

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

qbtest::Gate* schedule_gate = nullptr;

void schedule_gate_handler(xSSLSocket&, xHttpRequest& request, xHttpResponse& reply) {
    RequestPark* park = request.GetPark();
    if (park == nullptr) {
        reply.header.SetStatusCode(500);
        return;
    }
    if (const ParkTicket* granted = park->Granted()) {
        park->Claim(granted);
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
};

// Runs `actions` random steps from the seed, then prints "DONE" and keeps
// what it holds open until stdin ends.
constexpr char kScheduleDriver[] = R"PY(
import random, select, socket, ssl, struct, sys, time
port, seed, actions = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
rnd = random.Random(seed)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
ctx.check_hostname = False
ctx.verify_mode = ssl.CERT_NONE
paths = [b"GET /gate", b"GET /gate/loop", b"GET /ping", b"GET /slow", b"POST /echo"]
conns = []
def request():
    path = rnd.choice(paths)
    if not path.startswith(b"POST"):
        return path + b" HTTP/1.1\r\n\r\n"
    n = rnd.choice([0, 10, 5000, 200000, 900000])
    body = b"x" * (n // 2 if rnd.random() < 0.3 else n)
    return path + b" HTTP/1.1\r\nContent-Length: %d\r\n\r\n" % n + body
deadline = time.monotonic() + 30
for _ in range(actions):
    if time.monotonic() > deadline:
        break
    a = rnd.random()
    try:
        if a < 0.3 or not conns:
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
print("DONE", flush=True)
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
    const uint64_t seed =
        seed_text != nullptr
            ? std::stoull(seed_text)
            : static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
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
            qbtest::ChildProcess driver({"python3", "-c", kScheduleDriver,
                                         std::to_string(server.port()),
                                         std::to_string(seed + static_cast<uint64_t>(round)),
                                         std::to_string(pick(50, 300))});
            // Grants now and then, and a stop at a random moment.
            const auto stop_at =
                std::chrono::steady_clock::now() + std::chrono::milliseconds(pick(100, 2500));
            while (std::chrono::steady_clock::now() < stop_at) {
                if (pick(0, 3) == 0) {
                    gate.Open();
                } else {
                    gate.Close();
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(pick(1, 50)));
            }
            gate.Close();
            server.Stop();
            passed_at_stop = gate.Passed();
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
