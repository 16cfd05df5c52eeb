/*
 * Runs xSocket and the address helpers against real sockets on the loopback interface: creating
 * and binding, connecting, accepting, timed reads and writes, and error texts. Listeners mostly
 * bind port 0, let the system choose, and pass GetLocalPort to the client, so the tests need no
 * fixed port. Failures are checked twice where it matters, by the return value and by the captured
 * log line.
 */
#include "net/socket.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/syscall.h>

#include <thread>

#include "net_test_support.h"

namespace {

// A listening socket on loopback with a connected client and the accepted
// server side.
struct Pair {
    // One thread can play both sides because the kernel completes the connection from the listen
    // queue; Connect therefore has to follow Listen, and Accept then finds the client waiting. A
    // constructor cannot use ASSERT, so a failed step is reported and the later ones still run.
    Pair() {
        EXPECT_TRUE(listener.Create("127.0.0.1", 0));
        EXPECT_TRUE(listener.Listen(5));
        EXPECT_TRUE(client.Create(nullptr, 0));
        EXPECT_TRUE(client.Connect("127.0.0.1", listener.GetLocalPort(), 0));
        server.Attach(listener.Accept(0));
        EXPECT_TRUE(server.IsValid());
    }
    xSocket listener;
    xSocket client;
    xSocket server;
};

TEST(xSocket, CreateBindsAndRefusesASecondSocket) {
    qbtest::LogCapture log;
    xSocket socket;
    ASSERT_TRUE(socket.Create(nullptr, 0));
    const SocketHandle held = socket.GetHandle();
    EXPECT_GT(socket.GetLocalPort(), 0);
    EXPECT_EQ(socket.GetLocalAddress(), "0.0.0.0");
    EXPECT_FALSE(socket.Create(nullptr, 0));
    EXPECT_TRUE(log.Contains("Failed to create socket\r\n"));
    // The refused call must neither close nor replace the socket already held.
    EXPECT_EQ(socket.GetHandle(), held);

    // Only the low 16 bits of the port count.
    const int port = qbtest::free_port();
    xSocket wide;
    // With port 40000 the argument is 105536, whose low 16 bits are 40000 again.
    ASSERT_TRUE(wide.Create("127.0.0.1", port + 65536));
    EXPECT_EQ(wide.GetLocalPort(), port);

    // Binding a port in use fails and leaves no socket.
    xSocket taken;
    ASSERT_TRUE(taken.Create("127.0.0.1", 0));
    ASSERT_TRUE(taken.Listen(5));
    xSocket again;
    EXPECT_FALSE(again.Create("127.0.0.1", taken.GetLocalPort()));
    EXPECT_TRUE(log.Contains("error binding socket\r\n"));
    EXPECT_FALSE(again.IsValid());
    // The failed bind left this object without a socket, so this call fails on the host name and
    // not because a socket is already held.
    EXPECT_FALSE(again.Create("no-such-host.invalid", 0));
}

TEST(xSocket, ConnectChecksItsArguments) {
    qbtest::LogCapture log;
    xSocket none;
    EXPECT_FALSE(none.Connect("127.0.0.1", 80, 0));
    xSocket socket;
    ASSERT_TRUE(socket.Create(nullptr, 0));
    EXPECT_FALSE(socket.Connect(nullptr, 80, 0));
    EXPECT_FALSE(socket.Connect("127.0.0.1", 0, 0));
    EXPECT_FALSE(socket.Connect("127.0.0.1", -4, 0));
    // Bad arguments are refused without a log line. This check has to come before the lookup
    // below, which does log.
    EXPECT_EQ(log.Text(), "");
    EXPECT_FALSE(socket.Connect("no-such-host.invalid", 80, 0));
    EXPECT_TRUE(log.Contains("gethostbyname error\r\n"));

    // Nothing listens: refused at once, blocking or with a time-out.
    const qbtest::RefusingPort refusing;
    const int port = refusing.port();
    EXPECT_FALSE(socket.Connect("127.0.0.1", port, 0));
    // The failed lookup left the socket usable: without a handle, Connect would have returned
    // silently, as it does for `none` above.
    EXPECT_TRUE(log.Contains("socket connection error\r\n"));
    xSocket timed;
    ASSERT_TRUE(timed.Create(nullptr, 0));
    EXPECT_FALSE(timed.Connect("127.0.0.1", port, 2));
    // A failed connect with a time-out gives up the handle, so another attempt has to begin with
    // Create.
    EXPECT_FALSE(timed.IsValid());
}

TEST(xSocket, AcceptWithTriesGivesUpAndStaysBlocking) {
    xSocket listener;
    ASSERT_TRUE(listener.Create("127.0.0.1", 0));
    ASSERT_TRUE(listener.Listen(5));
    // Nobody has connected yet, so the tries run out; the same listener must still accept the
    // client below.
    EXPECT_EQ(listener.Accept(3), kInvalidSocket);

    xSocket client;
    ASSERT_TRUE(client.Create(nullptr, 0));
    ASSERT_TRUE(client.Connect("127.0.0.1", listener.GetLocalPort(), 5));
    xSocket accepted;
    accepted.Attach(listener.Accept(3));
    ASSERT_TRUE(accepted.IsValid());
    // Matching ports show that these are the two ends of one connection.
    EXPECT_EQ(accepted.GetPeerPort(), client.GetLocalPort());
    EXPECT_EQ(accepted.GetPeerAddress(), "127.0.0.1");

    // A blocking accept ends when another thread shuts the listener down.
    const pid_t accepting = qbtest::current_thread_id();
    std::thread stopper([&] {
        // Waiting until the main thread is inside accept4 makes sure the shutdown interrupts a
        // blocked call. It also shows that the earlier tries left the listener blocking.
        EXPECT_TRUE(qbtest::wait_until_in_syscall(accepting, SYS_accept4));
        shutdown_socket_handle(listener.GetHandle());
    });
    EXPECT_EQ(listener.Accept(0), kInvalidSocket);
    stopper.join();
}

TEST(xSocket, ReadsAndWritesWithTheirTimeouts) {
    qbtest::LogCapture log;
    Pair pair;
    char buffer[16];
    EXPECT_EQ(pair.server.Read(buffer, sizeof buffer), -1);
    // Read does not wait for data; with none there it returns -1, which keeps it distinct from the
    // 0 of an orderly close.
    EXPECT_TRUE(log.Contains("readable state, timeout (waited: 0 msec)\r\n"));
    EXPECT_EQ(pair.server.ReadWithTimeout(buffer, sizeof buffer, 50), -1);

    EXPECT_EQ(pair.client.Write("", 0), 0);
    EXPECT_EQ(pair.client.Write("hello", 5), 5);
    EXPECT_EQ(pair.server.ReadWithTimeout(buffer, sizeof buffer, 5000), 5);
    EXPECT_EQ(std::string(buffer, 5), "hello");
    EXPECT_TRUE(pair.client.IsWritable());

    // The peer's orderly close reads as 0; a write to a reset connection
    // reports what went out before, and never raises SIGPIPE.
    pair.client.Close();
    EXPECT_EQ(pair.server.ReadWithTimeout(buffer, sizeof buffer, 5000), 0);
    std::string big(1 << 20, 'x');
    int total = 0;
    // The first write may still succeed, since the reset comes back only after data reaches the
    // closed peer. A short count or -1 ends the loop and is not added, so the total stays below 20
    // MiB; if all writes succeeded, the check after the loop would fail.
    for (int i = 0; i < 20; ++i) {
        int n = pair.server.Write(big.data(), static_cast<int>(big.size()));
        if (n < static_cast<int>(big.size())) {
            break;
        }
        total += n;
    }
    EXPECT_LT(total, 20 * static_cast<int>(big.size()));
    EXPECT_EQ(xSocket().GetPeerPort(), -1);
}

TEST(xSocket, ErrorTextsAndNames) {
    EXPECT_EQ(wsa_error_text(10054), "Connection reset by peer.");
    EXPECT_EQ(wsa_error_text(10061), "The attempt to connect was forcefully rejected.");
    // A code without a text of its own falls back to its number.
    EXPECT_EQ(wsa_error_text(10053), "Error #10053");
    EXPECT_EQ(wsa_code_from_errno(ECONNRESET), 10054);
    EXPECT_EQ(wsa_code_from_errno(ECONNREFUSED), 10061);
    EXPECT_EQ(wsa_code_from_errno(ETIMEDOUT), 10060);
    EXPECT_EQ(wsa_code_from_errno(EADDRINUSE), 10048);
    EXPECT_EQ(xSocket::GetErrorText(11001), "Host not found.");

    EXPECT_EQ(resolve_host_address("127.0.0.1"), "127.0.0.1");
    EXPECT_EQ(resolve_host_address("localhost"), "127.0.0.1");
    EXPECT_EQ(resolve_host_address("no-such-host.invalid"), "");
    EXPECT_EQ(resolve_host_name("not an address"), "");
    sockaddr_in address{};
    EXPECT_TRUE(resolve_sockaddr("127.0.0.1", 8080, address));
    // The port is stored in network byte order, so it is converted back before comparing.
    EXPECT_EQ(ntohs(address.sin_port), 8080);

    std::vector<std::string> addresses;
    std::string host;
    get_local_addresses(addresses, host);
    EXPECT_FALSE(host.empty());
    EXPECT_NE(std::find(addresses.begin(), addresses.end(), "127.0.0.1"), addresses.end());
}

}  // namespace
