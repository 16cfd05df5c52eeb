// The workers' fairness through the whole server, with Python's ssl as the
// peer: one address keeps more requests outstanding than the workers and the
// old queue together could take, on a handler that does not end until the
// test lets it, and others are answered meanwhile.

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "net/http_message.h"
#include "net/ssl_server.h"
#include "net/sync_server.h"
#include "net_test_support.h"
#include "tests/net/hand_offs.h"

namespace {

using qbtest::lines_with;

// The peer: Python's ssl on the system's OpenSSL. Arguments: port, then
//   crowd <count> <path> <source>: count connections from the local address
//       source (one full TLS 1.2 handshake, the others resume its session),
//       each sending one POST of path; prints "SENT n", then waits for a
//       line on stdin and reads the replies: "OK k" (replies with status
//       200), "CLOSED c" (connections that ended before their reply) and
//       "OPEN o" (connections still open afterwards);
//   one <source> <path> <session>: one connection from source, one POST of
//       path naming the session (none when "-"); prints "REPLY <status line>"
//       (empty when the connection ended first).
constexpr char kFairnessPeer[] = R"PY(
import resource, socket, ssl, sys, time

port = int(sys.argv[1])
mode = sys.argv[2]
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
ctx.check_hostname = False
ctx.verify_mode = ssl.CERT_NONE
ctx.maximum_version = ssl.TLSVersion.TLSv1_2

def connect(source, session=None):
    raw = socket.create_connection(("127.0.0.1", port), timeout=60, source_address=(source, 0))
    return ctx.wrap_socket(raw, session=session)

def post(path, session):
    auth = b"" if session == "-" else b"Auth: session=" + session.encode() + b"\r\n"
    return b"POST " + path.encode() + b" HTTP/1.1\r\n" + auth + b"Content-Length: 0\r\n\r\n"

def read_reply(s):
    buf = bytearray()
    try:
        while b"\r\n\r\n" not in buf:
            d = s.recv(65536)
            if not d:
                return b""
            buf += d
        head, _, body = buf.partition(b"\r\n\r\n")
        length = 0
        for line in head.split(b"\r\n")[1:]:
            key, _, value = line.partition(b": ")
            if key.lower() == b"content-length":
                length = int(value)
        while len(body) < length:
            d = s.recv(65536)
            if not d:
                return b""
            body += d
        return head
    except (ConnectionError, ssl.SSLError, OSError):
        return b""

if mode == "crowd":
    count, path, source = int(sys.argv[3]), sys.argv[4], sys.argv[5]
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    # Each sends its request at once: one left waiting for the others'
    # handshakes (minutes on a loaded machine) would outlive the server's
    # time for a first head.
    first = connect(source)
    first.sendall(post(path, "-"))
    conns = [first]
    for _ in range(count - 1):
        conns.append(connect(source, first.session))
        conns[-1].sendall(post(path, "-"))
    print("SENT", len(conns), flush=True)
    sys.stdin.readline()
    heads = [read_reply(s) for s in conns]
    print("OK", sum(1 for h in heads if h.startswith(b"HTTP/1.1 200")), flush=True)
    print("CLOSED", sum(1 for h in heads if not h), flush=True)
    time.sleep(0.5)
    still = 0
    for s in conns:
        s.settimeout(0)
        try:
            still += 1 if s.recv(1) else 0
        except (ssl.SSLWantReadError, BlockingIOError, socket.timeout):
            still += 1
        except (ConnectionError, ssl.SSLError, OSError):
            pass
    print("OPEN", still, flush=True)
elif mode == "one":
    source, path, session = sys.argv[3], sys.argv[4], sys.argv[5]
    s = connect(source)
    s.sendall(post(path, session))
    print("REPLY", read_reply(s).split(b"\r\n")[0].decode(), flush=True)
)PY";

// Handlers of "/gate" wait until the test opens it; "/note" answers at once
// and notes how many gate handlers had started by then.
struct HandlerGate {
    std::mutex mutex;  // guards everything below
    std::condition_variable changed;
    bool open = false;
    int started = 0;
    std::vector<int> started_at_note;
};
HandlerGate fair_gate;

void gate_handler(xSSLSocket&, xHttpRequest&, xHttpResponse& reply) {
    std::unique_lock<std::mutex> lock(fair_gate.mutex);
    ++fair_gate.started;
    // Bounded, so a failing test still ends.
    fair_gate.changed.wait_for(lock, std::chrono::seconds(120), [] { return fair_gate.open; });
    reply.SetBody("gate");
}

void note_handler(xSSLSocket&, xHttpRequest&, xHttpResponse& reply) {
    std::lock_guard<std::mutex> lock(fair_gate.mutex);
    fair_gate.started_at_note.push_back(fair_gate.started);
    reply.SetBody("note");
}

void set_gate(bool open) {
    std::lock_guard<std::mutex> lock(fair_gate.mutex);
    fair_gate.open = open;
    if (!open) {
        fair_gate.started = 0;
        fair_gate.started_at_note.clear();
    }
    fair_gate.changed.notify_all();
}

// Opens the gate when the test ends, however it ends.
struct GateOpener {
    ~GateOpener() { set_gate(true); }
};

std::vector<std::string> fairness_peer(int port, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"python3", "-c", kFairnessPeer, std::to_string(port)};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

// The routes of the tests, and a server of two loops on them (so the
// crowd's connections spread over both) whose sessions hold "user-session".
struct FairServer {
    FairServer() {
        dispatcher.AddRoute(gate_handler, "/gate", kHttpPost, kRouteOpen);
        dispatcher.AddRoute(note_handler, "/open-note", kHttpPost, kRouteOpen);
        dispatcher.AddRoute(note_handler, "/note", kHttpPost, kRouteNeedsSession);
        set_gate(false);
        server = std::make_unique<qbtest::RunningServer<SyncServer>>(&dispatcher, ServerTimeouts{},
                                                                     TLS1_VERSION, 2);
        server->server().GetSessions().AddSession("user-session", 8, "user", false);
    }
    int port() const { return server->port(); }
    size_t cap() { return server->server().GetUserRequestCap(); }

    xServerUrlDispatcher dispatcher;
    std::unique_ptr<qbtest::RunningServer<SyncServer>> server;
    GateOpener opener;  // ends first: the gate's handlers return before the stop
};

// Starts count requests for "/gate" from 127.0.0.2, and waits until the
// server has read them all: its cap in work, the rest held.
std::unique_ptr<qbtest::ChildProcess> start_crowd(FairServer& server, int count,
                                                  const qbtest::LogCapture& log) {
    auto crowd = std::make_unique<qbtest::ChildProcess>(
        fairness_peer(server.port(), {"crowd", std::to_string(count), "/gate", "127.0.0.2"}));
    EXPECT_TRUE(crowd->WaitForOutput("SENT", 180000)) << crowd->Output();
    const size_t cap = server.cap();
    const std::string held =
        "Request held: its user has " + std::to_string(cap) + " waiting or in work";
    const size_t expected_held = static_cast<size_t>(count) - cap;
    // Each look copies the whole log: a few a second are enough.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(180);
    while (qbtest::occurrences(log.Text(), held) < expected_held &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    EXPECT_EQ(qbtest::occurrences(log.Text(), held), expected_held);
    return crowd;
}

// One request on a new connection, from source, for path, naming session
// ("-": none): the status line of its reply, empty when it had none.
std::string other_request(int port, const char* source, const char* path, const char* session) {
    auto result =
        qbtest::run_process(fairness_peer(port, {"one", source, path, session}), "", 120000);
    auto reply = lines_with(result.out, "REPLY ");
    return reply.size() == 1 ? reply[0] : "no reply: " + result.err;
}

// Opens the gate and reads the crowd's replies: the lines "OK k", "CLOSED
// c" and "OPEN o" as {k, c, o}.
std::vector<std::string> finish_crowd(qbtest::ChildProcess& crowd) {
    set_gate(true);
    crowd.Write("read\n");
    auto result = crowd.Finish(300000);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    std::vector<std::string> counts;
    for (const char* name : {"OK ", "CLOSED ", "OPEN "}) {
        auto found = lines_with(result.out, name);
        counts.push_back(found.size() == 1 ? found[0] : "");
    }
    return counts;
}

// One address sends more requests at once than the workers and the old
// queue of 1,024 could take; its handlers do not end until the test lets
// them. It gets its cap of workers and the rest of its requests are held,
// so another address's request, and another user's from the crowd's own
// address, are answered while the crowd still waits: the crowd took no
// more than its turn. Then every request of the crowd is answered, and none
// of its connections was closed.
TEST(FairWorkers, OneAddressCrowdTakesItsTurnAndIsNeverClosed) {
    constexpr int kCrowd = 1100;
    rlimit files{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &files), 0);
    if (files.rlim_max != RLIM_INFINITY && files.rlim_max < 2 * kCrowd + 200) {
        GTEST_SKIP() << "file limit " << files.rlim_max;
    }
    files.rlim_cur = std::max<rlim_t>(files.rlim_cur, 2 * kCrowd + 200);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &files), 0);
    FairServer server;
    qbtest::LogCapture log(5, 32 << 20);
    auto crowd = start_crowd(server, kCrowd, log);

    EXPECT_EQ(other_request(server.port(), "127.0.0.1", "/open-note", "-"), "HTTP/1.1 200 OK");
    EXPECT_EQ(other_request(server.port(), "127.0.0.2", "/note", "user-session"),
              "HTTP/1.1 200 OK");
    {
        std::lock_guard<std::mutex> lock(fair_gate.mutex);
        // Each came while the crowd had its cap in work, and no more.
        EXPECT_EQ(fair_gate.started_at_note, std::vector<int>(2, static_cast<int>(server.cap())));
    }
    const std::string all = std::to_string(kCrowd);
    EXPECT_EQ(finish_crowd(*crowd), (std::vector<std::string>{all, "0", all}));
    EXPECT_FALSE(log.Contains("Failed to create a job"));
    EXPECT_FALSE(log.Contains("for a worker, answering 503"));
}

// A table full of one address's connections, most of their requests held
// past its cap: a newcomer from elsewhere takes the place of the oldest of
// them, whose connection is closed unanswered as the table's rule ends
// connections for newcomers (a request in work finishes, its reply
// dropped); the newcomer is served and the rest are answered.
TEST(FairWorkers, NewcomerTakesThePlaceOfAHeldRequestWhenTheTableIsFull) {
    constexpr int kTable = 12;
    FairServer server;
    server.server->server().SetMaxConnections(kTable);
    qbtest::LogCapture log;
    auto crowd = start_crowd(server, kTable, log);

    EXPECT_EQ(other_request(server.port(), "127.0.0.1", "/open-note", "-"), "HTTP/1.1 200 OK");
    const std::string text = log.Text();
    const size_t evicted = text.find("Connection table full: closing a connection whose request ");
    ASSERT_NE(evicted, std::string::npos) << text;
    EXPECT_NE(text.find(" (127.0.0.2:", evicted), std::string::npos) << text;
    const std::string rest = std::to_string(kTable - 1);
    EXPECT_EQ(finish_crowd(*crowd), (std::vector<std::string>{rest, "1", rest}));
}

// The workers' queue with one token, as one worker: P, A and B (see
// hand_offs.h) take their handlers' turns in turn. A and B come back each
// time while the other is served, and gain nothing by it: P, which keeps
// waiting, gets its third of the turns (it got none when a key that came
// back went first). Each handler holds its token a slice by the turns'
// clock, which moves only then: turns cost alike however the machine
// schedules the test.
std::atomic<int64_t> queue_turn_clock{0};

class OneTokenServer : public SyncServer {
  public:
    explicit OneTokenServer(xServerUrlDispatcher* dispatcher) : SyncServer(dispatcher) {
        SetHandlerTokens(1);
        SetHandlerClock([] { return queue_turn_clock.load(); });
    }
    using SyncServer::RequestsWaiting;
};

qbtest::HandOffs* queue_hand_offs = nullptr;

void queue_turn_handler(xSSLSocket&, xHttpRequest& request, xHttpResponse& reply) {
    queue_hand_offs->Hold(request.GetPark()->Principal());
    queue_turn_clock += kHandlerSliceUs;
    reply.SetBody("turn");
}

TEST(FairWorkers, AKeyThatComesAndGoesGainsNothingOnOneThatKeepsWaiting) {
    constexpr int kHandOffs = 60;
    qbtest::HandOffs hand_offs;
    queue_hand_offs = &hand_offs;
    xServerUrlDispatcher dispatcher;
    dispatcher.AddRoute(queue_turn_handler, "/turn", kHttpGet, kRouteOpen);
    qbtest::RunningServer<OneTokenServer> server(&dispatcher, ServerTimeouts{}, TLS1_VERSION, 1);
    const std::vector<std::string> holders = hand_offs.Run(server.port(), kHandOffs, [&server] {
        return static_cast<int>(server.server().RequestsWaiting());
    });
    ASSERT_EQ(holders.size(), static_cast<size_t>(kHandOffs));
    std::map<std::string, int> turns;
    for (const std::string& holder : holders) {
        ++turns[holder];
    }
    const std::string p = std::string("peer ") + qbtest::HandOffs::kP;
    // Each a third, give or take the first round (who came first).
    for (const char* address : {qbtest::HandOffs::kP, qbtest::HandOffs::kA, qbtest::HandOffs::kB}) {
        EXPECT_NEAR(turns[std::string("peer ") + address], kHandOffs / 3, 1) << address;
    }
    // In turn: never twice in a row while the others wait, after the first
    // round.
    for (size_t i = qbtest::HandOffs::kRequests; i < holders.size(); ++i) {
        EXPECT_NE(holders[i], holders[i - 1]) << "hand-off " << i;
    }
    server.Stop();
    queue_hand_offs = nullptr;
}

}  // namespace
