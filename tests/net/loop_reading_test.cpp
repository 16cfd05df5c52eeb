// Bodies as a loop reads them, against the room they take: an honest body
// on a slow link is never cut while it keeps the minimum rate, whatever its
// size or coding; a large body beyond the memory buffer goes on into a
// scratch file, so it keeps no other principal's body out of memory; and a
// principal that holds the room others wait for must use it. Each case runs
// a one-loop server with a short body window and Python clients that pace
// what they send; they check statuses and their order, never times.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/http_message.h"
#include "net/request_body_file.h"
#include "net/sync_server.h"
#include "net_test_support.h"

namespace {

using qbtest::lines_with;

// Every request counts as naming a session; each address is a principal.
class RoomServer : public SyncServer {
  public:
    using SyncServer::SyncServer;
    bool HasSession(const xHttpRequest&) override { return true; }
    using SyncServer::BodyBytesHeld;
    using SyncServer::FileBodyBytesHeld;
};
using RoomRunner = qbtest::RunningServer<RoomServer>;

// Answers the size of the body its handler got (after gunzipping), or
// "bad" for one that did not decode.
void answer_body_size(xSSLSocket&, xHttpRequest& request, xHttpResponse& reply) {
    bool ok = false;
    const std::string& body = request.GetBody(&ok);
    reply.SetBody(ok ? std::to_string(body.size()) : "bad");
}

// The handler of /hold keeps its request (and the room its body holds)
// until the test lets it go.
std::mutex hold_mutex;  // guards the two below
std::condition_variable hold_changed;
bool holding = false;
bool let_go = false;

void hold_body(xSSLSocket&, xHttpRequest& request, xHttpResponse& reply) {
    std::unique_lock<std::mutex> lock(hold_mutex);
    holding = true;
    hold_changed.notify_all();
    hold_changed.wait(lock, [] { return let_go; });
    reply.SetBody(std::to_string(request.GetBody().size()));
}

// Answers the size of the body the server wrote into a file for it.
void answer_file_size(xSSLSocket&, xHttpRequest& request, xHttpResponse& reply) {
    RequestBodyFile* body = request.GetBodyFile();
    reply.SetBody(body != nullptr && body->Take() ? std::to_string(body->Size()) : "bad");
}

struct SizeRoutes {
    SizeRoutes() {
        dispatcher.AddRoute(answer_body_size, "/size", kHttpPost, kRouteNeedsSession);
        dispatcher.AddRoute(answer_body_size, "/json", kHttpPost,
                            kRouteNeedsSession | kRouteJsonBody);
        dispatcher.AddRoute(hold_body, "/hold", kHttpPost, kRouteNeedsSession);
        dispatcher.AddRoute(answer_file_size, "/file", kHttpPost,
                            kRouteNeedsSession | kRouteStreamsBody);
    }
    xServerUrlDispatcher dispatcher;
};

// A window of 2 s, in which a body must bring 400 bytes.
ServerTimeouts two_second_windows() {
    ServerTimeouts timeouts;
    timeouts.body_gap_ms = 2000;
    timeouts.min_body_rate = 200;
    return timeouts;
}

// Sends one POST (to /size, or to the path given last) from the local
// address source: a body of size bytes
// of text (framing "length", "chunked" or "gzip": gzip-coded, with a
// length), its first paced bytes on the wire at rate bytes a second and the
// rest at once (paced -1: all paced). With "hold" it prints "HELD" after
// the paced bytes and goes on at 2.5 KB/s (or the hold rate given last)
// until a stdin line, then sends the rest at once. Prints "STATUS <code>" (0: closed unanswered)
// and "BODY <text>".
constexpr char kPacedBodyClient[] = R"PY(
import gzip, select, socket, ssl, sys, time
port, source, framing = int(sys.argv[1]), sys.argv[2], sys.argv[3]
size, rate, paced = int(sys.argv[4]), int(sys.argv[5]), int(sys.argv[6])
hold = len(sys.argv) > 7 and sys.argv[7] == "hold"
path = sys.argv[8].encode() if len(sys.argv) > 8 else b"/size"
hold_piece = max(int(sys.argv[9]) // 5, 1) if len(sys.argv) > 9 else 500
text = (b"0123456789abcdef" * (size // 16 + 1))[:size]
if path.startswith(b"/json"):
    text = (b'{"data":"' + text)[:size - 2] + b'"}'
head = b"POST " + path + b" HTTP/1.1\r\n"
if framing == "gzip":
    wire = gzip.compress(text)
    head += b"Content-Encoding: gzip\r\nContent-Length: %d\r\n\r\n" % len(wire)
elif framing == "chunked":
    wire = b"".join(b"%x\r\n" % len(text[i:i + 65536]) + text[i:i + 65536] + b"\r\n"
                    for i in range(0, len(text), 65536)) + b"0\r\n\r\n"
    head += b"Transfer-Encoding: chunked\r\n\r\n"
else:
    wire = text
    head += b"Content-Length: %d\r\n\r\n" % len(wire)
if paced < 0:
    paced = len(wire)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
ctx.check_hostname = False
ctx.verify_mode = ssl.CERT_NONE
raw = socket.create_connection(("127.0.0.1", port), timeout=120, source_address=(source, 0))
s = ctx.wrap_socket(raw)
status, body = "0", ""
try:
    s.sendall(head)
    start, sent = time.monotonic(), 0
    while sent < min(paced, len(wire)):
        piece = min(max(rate // 10, 1), paced - sent)
        wait = start + (sent + piece) / rate - time.monotonic()
        if wait > 0:
            time.sleep(wait)
        s.sendall(wire[sent:sent + piece])
        sent += piece
    if hold:
        # Holds its room, arriving well above the minimum rate, until told.
        print("HELD", flush=True)
        while not select.select([sys.stdin], [], [], 0.2)[0]:
            piece = min(hold_piece, len(wire) - sent - 1)
            s.sendall(wire[sent:sent + piece])
            sent += piece
        sys.stdin.readline()
    s.sendall(wire[sent:])
except (ConnectionError, ssl.SSLError, OSError):
    pass
data = bytearray()
try:
    while True:
        end = data.find(b"\r\n\r\n")
        if end >= 0:
            length = 0
            for line in bytes(data[:end]).split(b"\r\n")[1:]:
                name, _, value = line.partition(b":")
                if name.strip().lower() == b"content-length":
                    length = int(value)
            if len(data) >= end + 4 + length:
                status = data.split(b" ")[1].decode()
                body = bytes(data[end + 4:end + 4 + length]).decode()
                break
        piece = s.recv(65536)
        if not piece:
            break
        data += piece
except (ConnectionError, ssl.SSLError, OSError):
    pass
print("STATUS", status, flush=True)
print("BODY", body, flush=True)
)PY";

std::unique_ptr<qbtest::ChildProcess> paced_body(int port, const std::string& source,
                                                 const std::string& framing, int64_t size, int rate,
                                                 int64_t paced_bytes, bool hold = false,
                                                 const std::string& path = "/size",
                                                 int hold_rate = 2500) {
    std::vector<std::string> args{"python3",
                                  "-c",
                                  kPacedBodyClient,
                                  std::to_string(port),
                                  source,
                                  framing,
                                  std::to_string(size),
                                  std::to_string(rate),
                                  std::to_string(paced_bytes)};
    args.push_back(hold ? "hold" : "go");
    args.push_back(path);
    args.push_back(std::to_string(hold_rate));
    return std::make_unique<qbtest::ChildProcess>(args);
}

// What the client got: "<status> <body>".
std::string body_outcome(qbtest::ChildProcess& child) {
    const qbtest::ProcessResult result = child.Finish(180000);
    const std::vector<std::string> status = lines_with(result.out, "STATUS ");
    const std::vector<std::string> body = lines_with(result.out, "BODY ");
    if (status.size() != 1 || body.size() != 1) {
        return "no outcome: " + result.out + result.err;
    }
    return status[0] + " " + body[0];
}

// Bodies on a slow link that keep the minimum rate are answered, however
// much room they take: a plain one whose first windows bring less than its
// size over a minute, and a gzip one whose pace counts the bytes on the
// wire, not the megabytes they inflate to. One below the minimum is cut.
TEST(LoopReading, SlowHonestBodiesAreAnsweredAndOnlyThoseBelowTheMinimumAreCut) {
    struct Case {
        const char* name;
        const char* framing;
        int64_t size;
        int rate;
        int64_t paced;
        std::string expected;
    };
    const Case cases[] = {
        {"600 KiB at 8 KiB/s for two windows", "length", 600 * 1024, 8192, 32 * 1024, "200 614400"},
        {"8 MiB gzip-coded (a few KB) at 3 KB/s", "gzip", 8 << 20, 3000, -1, "200 8388608"},
        {"600 KiB chunked at 8 KiB/s for two windows", "chunked", 600 * 1024, 8192, 32 * 1024,
         "200 614400"},
        {"a body at 50 bytes a second", "length", 100 * 1024, 50, -1, "408 "},
    };
    SizeRoutes routes;
    RoomRunner server(&routes.dispatcher, two_second_windows(), TLS1_VERSION, 1);
    std::vector<std::unique_ptr<qbtest::ChildProcess>> clients;
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        clients.push_back(paced_body(server.port(), "127.0.0." + std::to_string(2 + i), c.framing,
                                     c.size, c.rate, c.paced));
    }
    for (size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(body_outcome(*clients[i]), cases[i].expected) << cases[i].name;
    }
    EXPECT_EQ(server.server().BodyBytesHeld(), 0);
    EXPECT_EQ(server.server().FileBodyBytesHeld(), 0);
}

// While one principal's large body holds its room and arrives slowly,
// another principal's bodies (with a length, and chunked) are answered:
// beyond the memory buffer a body goes to a scratch file as it arrives, so
// the large one holds disk, not the memory the others need once whole.
TEST(LoopReading, ALargeSlowBodyKeepsNoOtherPrincipalsBodyOut) {
    SizeRoutes routes;
    RoomRunner server(&routes.dispatcher, two_second_windows(), TLS1_VERSION, 1);
    server.server().SetBodyBudget(4 << 20);
    qbtest::LogCapture log;
    // Most of 3 MiB (most of the memory one request may hold), then it holds.
    auto large = paced_body(server.port(), "127.0.0.2", "length", 3 << 20, 1 << 30, 2 << 20, true);
    ASSERT_TRUE(large->WaitForOutput("HELD", 120000));
    for (const char* framing : {"length", "chunked"}) {
        auto other = paced_body(server.port(), "127.0.0.3", framing, 300 * 1024, 1 << 30, -1);
        EXPECT_EQ(body_outcome(*other), "200 307200") << framing;
    }
    large->Write("rest\n");
    EXPECT_EQ(body_outcome(*large), "200 3145728");
    EXPECT_EQ(qbtest::occurrences(log.Text(), "HTTP body waits for"), 0u);
}

// A principal that holds the room another principal's body waits for must
// use it: its body took the room as its first 3 MiB arrived, and goes on
// above the minimum rate (200 bytes a second) but below the squeeze's (four
// times that): it is cut at the end of a squeeze window, and the waiting
// body gets the room (it waits longer than that window).
TEST(LoopReading, APrincipalHoldingTheRoomAnotherWaitsForMustUseIt) {
    SizeRoutes routes;
    ServerTimeouts timeouts;
    timeouts.body_gap_ms = 10000;
    timeouts.min_body_rate = 200;
    timeouts.squeeze_ms = 500;
    RoomRunner server(&routes.dispatcher, timeouts, TLS1_VERSION, 1);
    server.server().SetFileBodyBudget(4 << 20);  // 3.5 MiB shared
    qbtest::LogCapture log;
    auto holder = paced_body(server.port(), "127.0.0.2", "length", 3 << 20, 1 << 30,
                             (3 << 20) - 65536, true, "/size", 500);
    ASSERT_TRUE(holder->WaitForOutput("HELD", 120000));
    ASSERT_TRUE(log.WaitFor(
        "HTTP body holds " + std::to_string(3 << 20) + " bytes of room in the temporary folder",
        120000));
    auto waiter = paced_body(server.port(), "127.0.0.3", "length", 2 << 20, 1 << 30, -1);
    EXPECT_EQ(body_outcome(*waiter), "200 2097152");
    holder->Write("rest\n");
    EXPECT_EQ(body_outcome(*holder), "408 ");
    EXPECT_EQ(qbtest::occurrences(log.Text(), "HTTP body waits for room in the temporary folder"),
              1u);
}

// A gzip body's inflater is memory too: while the body arrives it holds its
// room in the memory budget (the room of the body's buffer goes to disk
// with the body, once it spills), and gives it back when the body ends.
TEST(LoopReading, AGzipBodysInflaterHoldsMemoryRoomWhileItArrives) {
    SizeRoutes routes;
    RoomRunner server(&routes.dispatcher, two_second_windows(), TLS1_VERSION, 1);
    // 2 KB of the coded body at once inflate to about 2 MB: it spills.
    auto body = paced_body(server.port(), "127.0.0.2", "gzip", 8 << 20, 1 << 30, 2048, true);
    ASSERT_TRUE(body->WaitForOutput("HELD", 120000));
    // Until the bytes sent have been read and spilled: before that the
    // inflater alone holds memory too.
    int64_t held = 0;
    int64_t on_disk = 0;
    for (int i = 0; i < 6000; ++i) {
        held = server.server().BodyBytesHeld();
        on_disk = server.server().FileBodyBytesHeld();
        if (held == 65536 && on_disk > 0) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(held, 65536);
    EXPECT_GT(on_disk, 0);
    body->Write("rest\n");
    EXPECT_EQ(body_outcome(*body), "200 8388608");
    EXPECT_EQ(server.server().BodyBytesHeld(), 0);
    EXPECT_EQ(server.server().FileBodyBytesHeld(), 0);
}

// A body whose file cannot be written whole (here past the process's file
// size limit, as a full disk fails a write) is answered by the loop, never
// by its handler with the part that was written: 500 for this fault (a full
// disk's 503 is the end-to-end tests'). Its file and room are freed, and
// the server goes on.
TEST(LoopReading, ABodyWhoseFileFailsPartwayNeverReachesItsHandler) {
    struct Case {
        const char* name;
        const char* path;
        const char* framing;
        int64_t size;
        rlim_t file_limit;
    };
    const Case cases[] = {
        {"the first piece of a scratch file", "/size", "length", 200 * 1024, 32 * 1024},
        {"a later piece of a scratch file", "/size", "length", 600 * 1024, 256 * 1024},
        {"a short write of a chunked body", "/size", "chunked", 600 * 1024, 100000},
        {"a gzip body's scratch file", "/size", "gzip", 8 << 20, 256 * 1024},
        {"a later piece of the route's file", "/file", "length", 600 * 1024, 256 * 1024},
    };
    SizeRoutes routes;
    RoomRunner server(&routes.dispatcher, two_second_windows(), TLS1_VERSION, 1);
    struct rlimit old;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    void (*old_handler)(int) = signal(SIGXFSZ, SIG_IGN);
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        struct rlimit small = old;
        small.rlim_cur = c.file_limit;
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
        auto client = paced_body(server.port(), "127.0.0." + std::to_string(2 + i), c.framing,
                                 c.size, 1 << 30, -1, false, c.path);
        const std::string outcome = body_outcome(*client);
        setrlimit(RLIMIT_FSIZE, &old);
        EXPECT_EQ(outcome, "500 ") << c.name;
    }
    signal(SIGXFSZ, old_handler);
    EXPECT_EQ(server.server().FileBodyBytesHeld(), 0);
    EXPECT_EQ(server.server().BodyBytesHeld(), 0);
    for (const char* path : {"/size", "/file"}) {
        auto after =
            paced_body(server.port(), "127.0.0.9", "length", 600 * 1024, 1 << 30, -1, false, path);
        EXPECT_EQ(body_outcome(*after), "200 614400") << path;
    }
}

}  // namespace

// The memory a JSON body's work takes (its parse and the strings its route
// takes out of it) is room taken before the work, beside the body's: a body
// whose work fits now is answered; one that fits once another's room comes
// back waits for it, unread; one whose work could never fit is refused 413,
// naming the limit, as soon as that is known: before it is read whole, and
// a gzip one before it is inflated whole.
TEST(LoopReading, ABodysWorkTakesItsRoomFirstAndOneThatCanNeverFitIs413) {
    SizeRoutes routes;
    // Windows long enough that the wait below never ends on its own.
    ServerTimeouts timeouts = two_second_windows();
    timeouts.body_gap_ms = 60000;
    RoomRunner server(&routes.dispatcher, timeouts, TLS1_VERSION, 1);
    server.server().SetBodyBudget(4 << 20);  // one request's work: 3.5 MiB at most
    qbtest::LogCapture log;
    const std::string never =
        "413 Error, the request needs more memory than the server "
        "gives one request (3670016 bytes)";
    const struct {
        const char* name;
        const char* framing;
        int64_t size;
        std::string outcome;
    } cases[] = {
        {"fits now", "length", 200 * 1024, "200 204800"},
        {"fits now, gzip-coded", "gzip", 200 * 1024, "200 204800"},
        {"its work never fits", "chunked", 1280 * 1024, never},
        {"its length never fits", "length", 4 << 20, never},
        {"it never fits once inflated", "gzip", 64 << 20, never},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        auto client = paced_body(server.port(), "127.0.0." + std::to_string(2 + i),
                                 cases[i].framing, cases[i].size, 1 << 30, -1, false, "/json");
        EXPECT_EQ(body_outcome(*client), cases[i].outcome) << cases[i].name;
        EXPECT_EQ(server.server().BodyBytesHeld(), 0) << cases[i].name;
        EXPECT_EQ(server.server().FileBodyBytesHeld(), 0) << cases[i].name;
    }
    // Refused as soon as the work passed the limit: well before 64 MiB.
    for (const std::string& line : lines_with(log.Text(), "HTTP body's work needs ")) {
        EXPECT_LT(std::stoll(line.substr(line.find("needs ") + 6)), 8 << 20) << line;
    }

    // Fits later: another principal's 3 MiB body holds the room while its
    // handler runs; the JSON body waits for it, and is answered once it
    // comes back.
    {
        std::lock_guard<std::mutex> lock(hold_mutex);  // afresh for each run of the test
        holding = false;
        let_go = false;
    }
    auto held =
        paced_body(server.port(), "127.0.0.20", "length", 3 << 20, 1 << 30, -1, false, "/hold");
    {
        std::unique_lock<std::mutex> lock(hold_mutex);
        hold_changed.wait(lock, [] { return holding; });
    }
    auto later =
        paced_body(server.port(), "127.0.0.21", "length", 200 * 1024, 1 << 30, -1, false, "/json");
    while (qbtest::occurrences(log.Text(), "HTTP body waits for memory") == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    {
        std::lock_guard<std::mutex> lock(hold_mutex);
        let_go = true;
    }
    hold_changed.notify_all();
    EXPECT_EQ(body_outcome(*held), "200 3145728");
    EXPECT_EQ(body_outcome(*later), "200 204800");
}
