// Replies waiting for slow readers: their memory is bounded by the reply
// budget, larger ones wait in scratch files within the temporary folder's
// budget, and with room in neither the reply waits for some (squeezing the
// principal beyond its share); a large reply is built only in room taken
// for it first; what the connections hold of them beside the budgets is
// counted; a reader's
// pace is what it takes over each window, so a steady slow reader is never
// cut and one below the minimum is. Python clients with small receive
// buffers read at a pace the test sets; the test waits for the states it
// checks, never for a time.

#include "net/reply_room.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/connection_memory.h"
#include "net/http_message.h"
#include "net/sync_server.h"
#include "net_test_support.h"

namespace {

using qbtest::lines_with;

constexpr int64_t kKiB = 1024;
constexpr int64_t kMiB = 1024 * 1024;
// Both larger than what the sockets' buffers take on loopback (a few MiB),
// so the server holds most of each while its reader takes nothing.
constexpr int64_t kSmallReply = 6 * kMiB;
constexpr int64_t kLargeReply = 12 * kMiB;

class ReplyServer : public SyncServer {
  public:
    using SyncServer::SyncServer;
    bool HasSession(const xHttpRequest&) override { return true; }
    using SyncServer::BodiesWaiting;
    using SyncServer::BodyBytesHeld;
    using SyncServer::FileBodiesWaiting;
    using SyncServer::FileBodyBytesHeld;
    using SyncServer::ReplyBytesHeld;
    using SyncServer::ReplyCopyBytesHeld;
};
using ReplyRunner = qbtest::RunningServer<ReplyServer>;

// Byte i of a reply body is 'a' + i % 23, so a reader checks every byte.
std::string reply_text(int64_t size) {
    std::string text(static_cast<size_t>(size), ' ');
    for (int64_t i = 0; i < size; ++i) {
        text[static_cast<size_t>(i)] = static_cast<char>('a' + i % 23);
    }
    return text;
}

// A reply whose body no budget holds (reply_room.h).
constexpr int64_t kTenKiB = 10 * kKiB;

void ten_kib_reply(xSSLSocket&, xHttpRequest&, xHttpResponse& reply) {
    reply.SetBody(reply_text(kTenKiB));
}

void small_reply(xSSLSocket&, xHttpRequest&, xHttpResponse& reply) {
    reply.SetBody(reply_text(kSmallReply));
}

void large_reply(xSSLSocket&, xHttpRequest&, xHttpResponse& reply) {
    reply.SetBody(reply_text(kLargeReply));
}

struct ReplyRoutes {
    ReplyRoutes() {
        dispatcher.AddRoute(small_reply, "/small", kHttpGet);
        dispatcher.AddRoute(large_reply, "/large", kHttpGet);
        dispatcher.AddRoute(ten_kib_reply, "/ten", kHttpGet);
    }
    xServerUrlDispatcher dispatcher;
};

// A TLS connection to port with a 4 KiB receive buffer, from source when
// given: the slow peers' set-up.
constexpr char kSlowTlsPeer[] = R"PY(
import socket, ssl, sys, time
def slow_tls_peer(port, source=None):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    raw = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    raw.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    raw.settimeout(120)
    if source:
        raw.bind((source, 0))
    raw.connect(("127.0.0.1", port))
    return raw, ctx.wrap_socket(raw)
)PY";

// GET path on a slow peer (from the address of a "from=" arg); prints
// "HEAD <status>" once the head is in; reads at rate bytes a second for
// seconds (0: not at all), then, with "hold", waits for a stdin line; then
// reads the rest at once. Prints "GOT <body bytes> <1 when every byte was as
// sent, else 0>".
const std::string kPacedReader = std::string(kSlowTlsPeer) + R"PY(
port, path, rate, seconds = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), float(sys.argv[4])
hold = "hold" in sys.argv[5:]
source = [a[5:] for a in sys.argv[5:] if a.startswith("from=")]
raw, s = slow_tls_peer(port, source[0] if source else None)
s.sendall(b"GET " + path.encode() + b" HTTP/1.1\r\n\r\n")
data = bytearray()
try:
    while b"\r\n\r\n" not in data:
        piece = s.recv(1024)
        if not piece:
            break
        data += piece
except (ConnectionError, ssl.SSLError, OSError):
    pass
end = data.find(b"\r\n\r\n")
length = 0
for line in bytes(data[:end]).split(b"\r\n")[1:]:
    name, _, value = line.partition(b":")
    if name.strip().lower() == b"content-length":
        length = int(value)
print("HEAD", data.split(b" ")[1].decode() if data else "0", flush=True)
body = bytearray(data[end + 4:])
try:
    start = time.monotonic()
    while rate > 0 and time.monotonic() - start < seconds and len(body) < length:
        piece = s.recv(min(max(rate // 10, 1), length - len(body)))
        if not piece:
            break
        body += piece
        wait = start + len(body) / rate - time.monotonic()
        if wait > 0:
            time.sleep(wait)
    if hold:
        sys.stdin.readline()
    while len(body) < length:
        piece = s.recv(65536)
        if not piece:
            break
        body += piece
except (ConnectionError, ssl.SSLError, OSError):
    pass
same = all(b == 97 + i % 23 for i, b in enumerate(body))
print("GOT", len(body), 1 if same else 0, flush=True)
)PY";

std::unique_ptr<qbtest::ChildProcess> reader(int port, const std::string& path, int rate,
                                             double seconds, bool hold,
                                             const std::string& from = "127.0.0.1") {
    std::vector<std::string> args{"python3",
                                  "-c",
                                  kPacedReader,
                                  std::to_string(port),
                                  path,
                                  std::to_string(rate),
                                  std::to_string(seconds)};
    if (hold) {
        args.push_back("hold");
    }
    args.push_back("from=" + from);
    return std::make_unique<qbtest::ChildProcess>(args);
}

std::string got(qbtest::ChildProcess& child) {
    const qbtest::ProcessResult result = child.Finish(180000);
    const std::vector<std::string> lines = lines_with(result.out, "GOT ");
    return lines.size() == 1 ? lines[0] : "no answer: " + result.out + result.err;
}

// Sends count pipelined "GET path" requests on a slow peer and reads
// nothing; prints "SENT", then closes once stdin gives a line.
const std::string kPipeliner = std::string(kSlowTlsPeer) + R"PY(
port, path, count = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
raw, s = slow_tls_peer(port)
s.sendall(("GET %s HTTP/1.1\r\n\r\n" % path).encode() * count)
print("SENT", flush=True)
sys.stdin.readline()
raw.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\1\0\0\0\0\0\0\0")
s.close()
)PY";

template <typename Held>
bool wait_until(Held held, int64_t expected) {
    return qbtest::wait_for([&] { return held() == expected; });
}

// Where place_reply_body puts a body, and what becomes of the room it was
// built in: given back once the body is placed, kept while it is not.
TEST(ReplyRoom, PlacesABodyAndGivesBackTheRoomItWasBuiltIn) {
    struct Case {
        const char* name;
        int64_t size;
        int64_t held_on_disk;  // by another principal, before
        bool placed;
        int64_t in_memory;  // reply budget held after
        int64_t on_disk;    // by the body
    };
    const Case cases[] = {
        {"a record's worth goes with the head", 16 * kKiB, 0, true, 0, 0},
        {"up to a quarter in memory", 2 * kMiB, 0, true, 2 * kMiB, 0},
        {"beyond a quarter on disk", 6 * kMiB, 0, true, 0, 6 * kMiB},
        {"no room on disk: not placed, not waiting", 6 * kMiB, 20 * kMiB, false, 0, 0},
    };
    const std::string temp = ::testing::TempDir();
    for (const Case& c : cases) {
        BodyBudget memory(16 * kMiB);    // a quarter: 4 MiB
        BodyBudget disk(24 * kMiB);      // 21 MiB shared
        BodyBudget building(64 * kMiB);  // where it was built
        BodyReservation other("other");
        if (c.held_on_disk > 0) {
            ASSERT_TRUE(other.Admit(disk, c.held_on_disk)) << c.name;
        }
        const ReplyRoom where{&memory, &disk, temp, &building};
        std::string body = reply_text(c.size);
        std::shared_ptr<ReplyBodySource> source;
        BodyReservation room("own");
        ASSERT_TRUE(room.Admit(building, c.size)) << c.name;
        EXPECT_EQ(place_reply_body(where, "own", body, source, room).Placed(), c.placed) << c.name;
        EXPECT_EQ(building.Used(), c.placed ? 0 : c.size) << c.name;
        EXPECT_EQ(memory.Used(), c.in_memory) << c.name;
        EXPECT_EQ(disk.Used() - other.Held(), c.on_disk) << c.name;
        EXPECT_EQ(memory.Waiting() + disk.Waiting(), 0u) << c.name;
        const int64_t kept = source != nullptr ? source->Size() : static_cast<int64_t>(body.size());
        EXPECT_EQ(kept, c.size) << c.name;
        EXPECT_EQ(source != nullptr, c.on_disk > 0) << c.name;
    }
}

// A body that finds no room waits in line for it, and the principal that
// holds the room beyond its share is squeezed meanwhile; room given back
// goes to the waiter.
TEST(ReplyRoom, ABodyWithoutRoomWaitsInLineAndSqueezesTheHolder) {
    BodyBudget memory(16 * kMiB);
    BodyBudget disk(24 * kMiB);
    RoomSignal signal;
    memory.SetSignal(&signal);
    disk.SetSignal(&signal);
    BodyReservation holder("holder");
    ASSERT_TRUE(holder.Admit(disk, 20 * kMiB));
    const ReplyRoom where{&memory, &disk, ::testing::TempDir()};
    std::string body = reply_text(6 * kMiB);
    std::shared_ptr<ReplyBodySource> source;
    BodyReservation room;
    RoomWait wait;
    wait.signal = &signal;
    wait.deadline_ms = INT64_MAX;  // no deadline: it ends by the room given back
    bool placed = false;
    std::thread waiter(
        [&] { placed = place_reply_body(where, "waiter", body, source, room, wait).Placed(); });
    auto waiting = [&disk] { return static_cast<int64_t>(disk.Waiting()); };
    EXPECT_TRUE(wait_until(waiting, 1));
    EXPECT_TRUE(holder.Squeezed());
    EXPECT_EQ(source, nullptr);
    holder.Clear();
    waiter.join();
    EXPECT_TRUE(placed);
    ASSERT_NE(source, nullptr);
    EXPECT_EQ(source->Size(), 6 * kMiB);
    EXPECT_EQ(room.Held(), 6 * kMiB);
    EXPECT_EQ(disk.Used(), 6 * kMiB);
}

// Two principals' replies wait for the room a holds: a's own waiting reply
// gives way (its principal holds the most beyond its share while another
// waits), so b's, within its share, is not kept behind it; b's is placed
// once the room comes back.
TEST(ReplyRoom, AWaitingReplyOfThePrincipalThatMustYieldGivesWay) {
    BodyBudget memory(16 * kMiB);
    BodyBudget disk(24 * kMiB);
    RoomSignal signal;
    memory.SetSignal(&signal);
    disk.SetSignal(&signal);
    BodyReservation holder("a");
    ASSERT_TRUE(holder.Admit(disk, 20 * kMiB));
    const ReplyRoom where{&memory, &disk, ::testing::TempDir()};
    RoomWait wait;
    wait.signal = &signal;
    wait.deadline_ms = INT64_MAX;  // no deadline: each wait ends by the rule
    struct Waiter {
        std::string body = reply_text(6 * kMiB);
        std::shared_ptr<ReplyBodySource> source;
        BodyReservation room;
        ReplyPlacement placement;
        std::thread thread;
    };
    Waiter a, b;
    a.thread = std::thread(
        [&] { a.placement = place_reply_body(where, "a", a.body, a.source, a.room, wait); });
    auto waiting = [&disk] { return static_cast<int64_t>(disk.Waiting()); };
    ASSERT_TRUE(wait_until(waiting, 1));
    b.thread = std::thread(
        [&] { b.placement = place_reply_body(where, "b", b.body, b.source, b.room, wait); });
    a.thread.join();  // it gives way while b waits
    EXPECT_FALSE(a.placement.Placed());
    EXPECT_EQ(a.source, nullptr);
    EXPECT_TRUE(wait_until(waiting, 1));  // b's alone
    holder.Clear();
    b.thread.join();
    EXPECT_TRUE(b.placement.Placed());
    ASSERT_NE(b.source, nullptr);
    EXPECT_EQ(disk.Used(), 6 * kMiB);
}

// Replies that wait for readers who take nothing: a small one is held in
// the reply budget, large ones in scratch files within the temporary
// folder's budget, and one for which neither has room waits in line (the
// same principal's: nobody is squeezed) until the others' readers read.
// Every reader gets its whole body once it reads; the room comes back.
TEST(ReplyRoom, RepliesWaitingForReadersStayWithinTheirBudgets) {
    // The readers take nothing until the last step: a pace window longer
    // than the test, however slow the machine, so none is cut meanwhile.
    ServerTimeouts timeouts;
    timeouts.body_gap_ms = 30 * 60 * 1000;
    ReplyRoutes routes;
    ReplyRunner server(&routes.dispatcher, timeouts);
    server.server().SetReplyBudget(32 * kMiB);     // a quarter: 8 MiB in memory
    server.server().SetFileBodyBudget(28 * kMiB);  // 24.5 MiB shared
    auto& s = server.server();
    auto memory = [&s] { return s.ReplyBytesHeld(); };
    auto disk = [&s] { return s.FileBodyBytesHeld(); };

    auto small = reader(server.port(), "/small", 0, 0, true);
    ASSERT_TRUE(small->WaitForOutput("HEAD 200", 60000));
    EXPECT_TRUE(wait_until(memory, kSmallReply));
    std::vector<std::unique_ptr<qbtest::ChildProcess>> large;
    for (int64_t i = 1; i <= 2; ++i) {
        large.push_back(reader(server.port(), "/large", 0, 0, true));
        ASSERT_TRUE(large.back()->WaitForOutput("HEAD 200", 60000));
        EXPECT_TRUE(wait_until(disk, i * kLargeReply));
        EXPECT_EQ(s.ReplyBytesHeld(), kSmallReply);
    }
    auto waiting = reader(server.port(), "/large", 0, 0, false);
    auto waits = [&s] { return static_cast<int64_t>(s.FileBodiesWaiting()); };
    EXPECT_TRUE(wait_until(waits, 1));
    EXPECT_EQ(s.FileBodyBytesHeld(), 2 * kLargeReply);

    small->Write("read\n");
    EXPECT_EQ(got(*small), std::to_string(kSmallReply) + " 1");
    for (auto& child : large) {
        child->Write("read\n");
        EXPECT_EQ(got(*child), std::to_string(kLargeReply) + " 1");
    }
    const qbtest::ProcessResult answer = waiting->Finish(180000);
    EXPECT_EQ(lines_with(answer.out, "HEAD "), std::vector<std::string>{"200"}) << answer.err;
    EXPECT_EQ(lines_with(answer.out, "GOT "),
              std::vector<std::string>{std::to_string(kLargeReply) + " 1"});
    EXPECT_TRUE(wait_until(memory, 0));
    EXPECT_TRUE(wait_until(disk, 0));
}

// Another principal's reply that finds no room waits for it, and the
// principal that holds it all is squeezed: its readers, which take
// nothing, are cut at the squeeze's window until the waiting reply has
// room (one at least), and the waiting reply is sent whole.
TEST(ReplyRoom, AnotherPrincipalsReplyWaitsAndTheHolderBeyondItsShareIsCut) {
    ServerTimeouts timeouts;
    timeouts.body_gap_ms = 30 * 60 * 1000;  // nobody is cut but by the squeeze
    ReplyRoutes routes;
    ReplyRunner server(&routes.dispatcher, timeouts);
    server.server().SetReplyBudget(32 * kMiB);
    server.server().SetFileBodyBudget(28 * kMiB);
    auto& s = server.server();
    auto disk = [&s] { return s.FileBodyBytesHeld(); };
    std::vector<std::unique_ptr<qbtest::ChildProcess>> holders;
    for (int64_t i = 1; i <= 2; ++i) {
        holders.push_back(reader(server.port(), "/large", 0, 0, true, "127.0.0.2"));
        ASSERT_TRUE(holders.back()->WaitForOutput("HEAD 200", 60000));
        ASSERT_TRUE(wait_until(disk, i * kLargeReply));
    }
    auto other = reader(server.port(), "/large", 0, 0, false, "127.0.0.3");
    EXPECT_EQ(got(*other), std::to_string(kLargeReply) + " 1");
    int cut = 0;
    for (auto& holder : holders) {
        holder->Write("read\n");
        cut += got(*holder) != std::to_string(kLargeReply) + " 1" ? 1 : 0;
    }
    EXPECT_GE(cut, 1);
    EXPECT_TRUE(wait_until(disk, 0));
}

// A route that takes its reply's room before it builds it, then waits for
// the test's word (holding the room) before it builds.
struct BuildGate {
    std::mutex mutex;  // guards all below
    std::condition_variable changed;
    int holding = 0;  // handlers past their room, not done building
    int most = 0;     // the most at once
    bool open = false;
};
BuildGate build_gate;

void built_reply(xSSLSocket&, xHttpRequest& request, xHttpResponse& reply) {
    if (!request.TakeReplyRoom(kLargeReply, true)) {
        reply.header.SetStatusCode(503);
        return;
    }
    {
        std::unique_lock<std::mutex> lock(build_gate.mutex);
        build_gate.most = std::max(build_gate.most, ++build_gate.holding);
        build_gate.changed.notify_all();
        build_gate.changed.wait(lock, [] { return build_gate.open; });
    }
    reply.SetBody(reply_text(kLargeReply));
    std::lock_guard<std::mutex> lock(build_gate.mutex);
    --build_gate.holding;
}

// With memory for one such reply, the second waits in line for the room
// the first was built in, which comes back once the first is moved to a
// scratch file: never two built at once, both sent whole.
TEST(ReplyRoom, ALargeReplyWaitsForRoomBeforeItIsBuilt) {
    ReplyRoutes routes;
    routes.dispatcher.AddRoute(built_reply, "/built", kHttpGet);
    ReplyRunner server(&routes.dispatcher);
    auto& s = server.server();
    s.SetBodyBudget(20 * kMiB);  // one 12 MiB body at once
    auto first = reader(server.port(), "/built", 0, 0, false);
    {
        std::unique_lock<std::mutex> lock(build_gate.mutex);
        build_gate.changed.wait(lock, [] { return build_gate.holding == 1; });
    }
    auto second = reader(server.port(), "/built", 0, 0, false);
    auto waits = [&s] { return static_cast<int64_t>(s.BodiesWaiting()); };
    EXPECT_TRUE(wait_until(waits, 1));
    EXPECT_EQ(s.BodyBytesHeld(), kLargeReply);
    {
        std::lock_guard<std::mutex> lock(build_gate.mutex);
        build_gate.open = true;
        build_gate.changed.notify_all();
    }
    EXPECT_EQ(got(*first), std::to_string(kLargeReply) + " 1");
    EXPECT_EQ(got(*second), std::to_string(kLargeReply) + " 1");
    std::lock_guard<std::mutex> lock(build_gate.mutex);
    EXPECT_EQ(build_gate.most, 1);
}

void posted_large_reply(xSSLSocket&, xHttpRequest& request, xHttpResponse& reply) {
    if (!request.TakeReplyRoom(kLargeReply, true)) {
        reply.header.SetStatusCode(503);
        return;
    }
    reply.SetBody(reply_text(kLargeReply));
}

// A request's own small body does not count as another holder of the room
// its reply is built in: a reply larger than the memory for bodies is built
// alone, up to its own size.
TEST(ReplyRoom, ARequestsOwnBodyLeavesItsReplyRoomToBeBuiltAlone) {
    ReplyRoutes routes;
    routes.dispatcher.AddRoute(posted_large_reply, "/posted", kHttpPost);
    ReplyRunner server(&routes.dispatcher);
    server.server().SetBodyBudget(4 * kMiB);  // less than the reply
    const std::string url = "https://127.0.0.1:" + std::to_string(server.port()) + "/posted";
    auto posted = qbtest::run_process(
        {"curl", "-sk", "-o", "/dev/null", "-w", "%{http_code} %{size_download}", "--data-binary",
         "@-", "-H", "Content-Type:", url},
        std::string(100, 'x'));
    EXPECT_EQ(posted.out, "200 " + std::to_string(kLargeReply)) << posted.err;
    EXPECT_TRUE(wait_until([&] { return server.server().BodyBytesHeld(); }, 0));
}

// A reader's pace is what it took in each window, not the time since the
// socket last took bytes: a full socket buffer of a few MiB takes them
// again only once half of it is out, long after a window. One that reads
// steadily above the minimum is never cut, one below it is cut at its
// window's end.
TEST(ReplyRoom, ASteadySlowReaderIsServedAndOneBelowTheMinimumIsCut) {
    ServerTimeouts timeouts;
    timeouts.body_gap_ms = 3000;
    timeouts.min_body_rate = 8 * 1024;  // a TLS record and a half a window
    ReplyRoutes routes;
    ReplyRunner server(&routes.dispatcher, timeouts);
    qbtest::LogCapture log;
    // Twelve times the minimum for three windows, then the rest.
    auto steady = reader(server.port(), "/large", 96 * 1024, 9, false);
    // A quarter of the minimum, for long after its first window.
    auto slow = reader(server.port(), "/large", 2 * 1024, 20, false);
    EXPECT_EQ(got(*steady), std::to_string(kLargeReply) + " 1");
    const std::string cut = got(*slow);
    EXPECT_NE(cut, std::to_string(kLargeReply) + " 1");
    EXPECT_EQ(qbtest::occurrences(log.Text(), "SSL write error"), 1u) << cut;
}

// Replies held for readers who take nothing are counted: what the reply
// budget does not hold (a small reply's copy, the TLS record made of a
// larger one) while it waits for the socket, a record's room for each
// connection, and nothing once the connections are gone. The pipelined
// replies fill the sockets' buffers first, so the last one waits.
TEST(ReplyRoom, CopiesOfRepliesHeldForSlowReadersAreCounted) {
    ServerTimeouts timeouts;
    timeouts.body_gap_ms = 30 * 60 * 1000;  // no reader is cut meanwhile
    ReplyRoutes routes;
    ReplyRunner server(&routes.dispatcher, timeouts);
    auto& s = server.server();
    std::vector<std::unique_ptr<qbtest::ChildProcess>> readers;
    for (int i = 0; i < 2; ++i) {
        // 15 MiB of replies: more than the sockets' buffers take.
        readers.push_back(std::make_unique<qbtest::ChildProcess>(std::vector<std::string>{
            "python3", "-c", kPipeliner, std::to_string(server.port()), "/ten", "1536"}));
        ASSERT_TRUE(readers.back()->WaitForOutput("SENT", 60000));
    }
    auto large = reader(server.port(), "/small", 0, 0, true);  // in the reply budget
    ASSERT_TRUE(large->WaitForOutput("HEAD 200", 60000));
    // Each holds a record of 10 KiB of body or more waiting for the socket,
    // within its room.
    auto copies = [&s] { return s.ReplyCopyBytesHeld(); };
    EXPECT_TRUE(qbtest::wait_for([&] { return copies() >= 3 * kTenKiB; })) << copies();
    EXPECT_LE(copies(), 3 * kReplyCopyBytes);
    EXPECT_EQ(s.ReplyBytesHeld(), kSmallReply);
    for (auto& child : readers) {
        child->Write("close\n");
    }
    large->Write("read\n");
    EXPECT_EQ(got(*large), std::to_string(kSmallReply) + " 1");
    EXPECT_TRUE(wait_until(copies, 0)) << s.ReplyCopyBytesHeld();
    EXPECT_TRUE(wait_until([&s] { return s.ReplyBytesHeld(); }, 0));
}

}  // namespace
