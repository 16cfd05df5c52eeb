// The gathering transport of the server's connections (socket_bio.h), seen
// through xSSLSocket against Python's ssl module as the peer: every byte
// arrives, in order; gathered bytes go out before the connection waits for
// the peer; a connection that fails is reported when its bytes are sent.

#include "net/socket_bio.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <string>

#include "foundation/hex.h"
#include "foundation/sha256.h"
#include "net/ssl_context.h"
#include "net/ssl_socket.h"
#include "net_test_support.h"

namespace {

// The peer. "echo": reads `length` bytes and answers the SHA-256 of what it
// got; then reads "PING" and answers "PONG"; then reads to the end and
// prints "EOF". "reset": reads 5 bytes and resets the connection.
constexpr char kPeer[] = R"PY(
import hashlib, socket, ssl, struct, sys
port, scenario = int(sys.argv[1]), sys.argv[2]
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
ctx.check_hostname = False
ctx.verify_mode = ssl.CERT_NONE
raw = socket.create_connection(("127.0.0.1", port), timeout=60)
s = ctx.wrap_socket(raw)
if scenario == "reset":
    s.recv(5)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    s.close()
    print("RESET", flush=True)
    sys.exit(0)
def read_exactly(n):
    got = bytearray()
    while len(got) < n:
        d = s.recv(n - len(got))
        if not d:
            break
        got += d
    return got
length = int(sys.argv[3])
data = read_exactly(length)
s.sendall(("%d %s\n" % (len(data), hashlib.sha256(data).hexdigest())).encode())
if read_exactly(4) == b"PING":
    s.sendall(b"PONG")
rest = bytearray()
try:
    while True:
        d = s.recv(65536)
        if not d:
            break
        rest += d
except ssl.SSLError as e:
    print("ERROR %s" % e, flush=True)
print("EOF %d" % len(rest), flush=True)
)PY";

constexpr int kWaitMs = 30000;

// The server's end of one connection from the peer, handshaken, gathering
// its writes and never waiting inside a call (as the server's loops use it).
class GatheringConnection {
  public:
    explicit GatheringConnection(const std::vector<std::string>& peer_arguments) {
        EXPECT_TRUE(context_.Create(xSSLContext::kServer, nullptr, nullptr));
        const std::string& pem = qbtest::TestCertificate::Get().path();
        EXPECT_TRUE(context_.LoadCertificate(pem, pem, "", SSL_FILETYPE_PEM));
        EXPECT_TRUE(listener_.Create("127.0.0.1", 0));
        EXPECT_TRUE(listener_.Listen(5));
        std::vector<std::string> argv = {"python3", "-c", kPeer,
                                         std::to_string(listener_.GetLocalPort())};
        argv.insert(argv.end(), peer_arguments.begin(), peer_arguments.end());
        peer_ = std::make_unique<qbtest::ChildProcess>(argv);
        pollfd arrival{listener_.GetHandle(), POLLIN, 0};
        if (poll(&arrival, 1, kWaitMs) != 1) {
            ADD_FAILURE() << "the peer did not connect";
            return;
        }
        socket_.Attach(listener_.Accept(0));
        EXPECT_TRUE(socket_.SetBlocking(false));
        // A small send buffer: the socket fills often, so gathered bytes are
        // held back and sent on later.
        const int send_buffer = 4096;
        setsockopt(socket_.GetHandle(), SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer);
        socket_.SetNonBlocking(true, kWaitMs);
        for (;;) {
            const xSSLSocket::HandshakeResult step = socket_.HandshakeStep(context_, true);
            if (step != xSSLSocket::HandshakeResult::kWaiting) {
                handshaken_ = step == xSSLSocket::HandshakeResult::kDone;
                EXPECT_TRUE(handshaken_);
                return;
            }
            if (!WaitReady()) {
                ADD_FAILURE() << "the handshake stalled";
                return;
            }
        }
    }

    // Waits for the readiness the socket's last step asked for (room to send
    // while gathered bytes are left); false when none came in time.
    bool WaitReady() {
        pollfd entry{socket_.GetHandle(),
                     static_cast<short>(socket_.WantsWrite() ? POLLOUT : POLLIN), 0};
        return poll(&entry, 1, kWaitMs) == 1;
    }

    // Writes all of data, waiting for room when the socket takes no more.
    bool WriteAll(const std::string& data) {
        size_t done = 0;
        while (done < data.size()) {
            const int n =
                socket_.WriteSome(data.data() + done, static_cast<int>(data.size() - done));
            if (n < 0) {
                return false;
            }
            if (n == 0 && !WaitReady()) {
                return false;
            }
            done += static_cast<size_t>(std::max(n, 0));
        }
        return true;
    }

    // Reads until text holds `size` bytes, waiting as the loops do.
    bool ReadAtLeast(std::string& text, size_t size) {
        char buffer[4096];
        while (text.size() < size) {
            const int n = socket_.ReadSome(buffer, sizeof buffer);
            if (n > 0) {
                text.append(buffer, static_cast<size_t>(n));
            } else if (!socket_.IsValid() || !WaitReady()) {
                return false;
            }
        }
        return true;
    }

    xSSLSocket& socket() { return socket_; }
    qbtest::ChildProcess& peer() { return *peer_; }
    bool handshaken() const { return handshaken_; }

  private:
    xSSLContext context_;
    xSocket listener_;
    xSSLSocket socket_;
    std::unique_ptr<qbtest::ChildProcess> peer_;
    bool handshaken_ = false;
};

std::string sha256_hex(const std::string& data) {
    Sha256Context sha;
    sha.Update(data.data(), data.size());
    unsigned char digest[kSha256DigestSize];
    sha.Final(digest);
    return bytes_to_hex(digest, sizeof digest);
}

TEST(GatheredWrites, EveryByteArrivesInOrderAndGoesOutBeforeAWait) {
    xSSLSocket::InitLibrary();
    // Many small writes of uneven sizes, far more than the socket buffers
    // hold, so pieces are gathered, pushed out by later ones and held back
    // when the peer lags.
    std::vector<std::string> pieces;
    std::string all;
    for (int i = 0; all.size() < 1024 * 1024; ++i) {
        std::string piece(static_cast<size_t>(1 + (i * 7919) % 9000), '\0');
        for (size_t k = 0; k < piece.size(); ++k) {
            piece[k] = static_cast<char>((i * 31 + k) & 0xff);
        }
        all += piece;
        pieces.push_back(std::move(piece));
    }
    GatheringConnection c({"echo", std::to_string(all.size())});
    ASSERT_TRUE(c.handshaken());
    for (const std::string& piece : pieces) {
        ASSERT_TRUE(c.WriteAll(piece));
    }
    // No flush: the read that finds no answer yet sends what is gathered
    // before the connection waits, else the peer never answers.
    std::string answer;
    ASSERT_TRUE(c.ReadAtLeast(answer, 66)) << c.peer().Output();
    EXPECT_EQ(answer, std::to_string(all.size()) + " " + sha256_hex(all) + "\n");

    // The same before a read that waits inside the call (a worker reading a
    // streamed body).
    ASSERT_TRUE(c.WriteAll("PING"));
    EXPECT_TRUE(c.socket().WantsWrite());  // gathered, not sent
    c.socket().SetNoWait(false);
    c.socket().SetReadWait(kWaitMs, 0);
    char pong[4];
    ASSERT_EQ(c.socket().ReadSome(pong, sizeof pong), 4);
    EXPECT_EQ(std::string(pong, 4), "PONG");
    c.socket().SetNoWait(true);

    // A last piece with our close_notify after it, in one flush: the peer
    // reads the piece and then a clean end.
    ASSERT_TRUE(c.WriteAll("last words"));
    c.socket().SendCloseNotify();
    int flushed;
    while ((flushed = c.socket().Flush()) == 0) {
        ASSERT_TRUE(c.WaitReady());
    }
    EXPECT_EQ(flushed, 1);
    EXPECT_FALSE(c.socket().WantsWrite());
    c.socket().Close();
    const qbtest::ProcessResult peer = c.peer().Finish(kWaitMs);
    EXPECT_EQ(peer.out, "EOF 10\n") << peer.err;
}

TEST(GatheredWrites, FailedConnectionIsReportedWhenTheBytesGoOut) {
    xSSLSocket::InitLibrary();
    qbtest::LogCapture log;
    GatheringConnection c({"reset"});
    ASSERT_TRUE(c.handshaken());
    ASSERT_TRUE(c.WriteAll("ready"));
    int flushed;
    while ((flushed = c.socket().Flush()) == 0) {
        ASSERT_TRUE(c.WaitReady());
    }
    ASSERT_EQ(flushed, 1);
    ASSERT_TRUE(c.peer().WaitForOutput("RESET", kWaitMs));
    pollfd entry{c.socket().GetHandle(), POLLIN, 0};
    ASSERT_EQ(poll(&entry, 1, kWaitMs), 1);  // the reset is here

    // Gathered bytes: the write itself cannot tell; their send does.
    EXPECT_EQ(c.socket().WriteSome("reply", 5), 5);
    EXPECT_EQ(c.socket().Flush(), -1);
    EXPECT_TRUE(log.Contains("SSL write error (sent so far 0)")) << log.Text();
    c.socket().Close();
}

}  // namespace
