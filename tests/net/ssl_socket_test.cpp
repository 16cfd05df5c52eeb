/*
 * Runs the TLS client socket against live peers on loopback: openssl s_server processes, a Python
 * script and bare listening sockets. A test creates a client context and a socket, connects, then
 * checks return values, socket state and the captured log. Connect reports in two ways: a refused
 * TCP connection fills the error string, while a failed handshake leaves it alone and is seen in
 * the result or the log. Server processes must have printed their ready line before a client
 * connects.
 */
#include "net/ssl_socket.h"

#include <gtest/gtest.h>

#include <thread>

#include "net/http_message_reader.h"
#include "net/ssl_context.h"
#include "net_test_support.h"

namespace {

// openssl s_server with the test certificate and options, listening on
// 127.0.0.1 at port (set) once it prints ACCEPT; null when it never did. A
// port found free may be taken by another process before s_server binds it
// (suites run side by side): it is tried again on another.
std::unique_ptr<qbtest::ChildProcess> start_openssl_server(const std::vector<std::string>& options,
                                                           int& port) {
    const std::string& pem = qbtest::TestCertificate::Get().path();
    for (int attempt = 0; attempt < 8; ++attempt) {
        port = qbtest::free_port();
        // The same PEM path serves as certificate and key, so that file has to hold both.
        std::vector<std::string> argv = {
            "openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port),
            "-cert",   pem,        "-key",    pem};
        argv.insert(argv.end(), options.begin(), options.end());
        auto child = std::make_unique<qbtest::ChildProcess>(argv);
        // A child that fails here is released at the end of the loop body, before another port is
        // tried. After eight failures port still holds the last one tried, so callers must test
        // the pointer, not the port.
        if (child->WaitForOutput("ACCEPT", 60000)) {
            return child;
        }
    }
    return nullptr;
}

// openssl s_server answering one HTTP request with its status page.
class OpensslServer {
  public:
    // With -naccept 1 the process takes a single connection, so an instance is good for one
    // Connect. Readiness is read from the process output for the same reason: a probing connection
    // would use up that one accept.
    explicit OpensslServer(const std::vector<std::string>& protocol) {
        std::vector<std::string> options = {"-www", "-naccept", "1"};
        options.insert(options.end(), protocol.begin(), protocol.end());
        child_ = start_openssl_server(options, port_);
        ready_ = child_ != nullptr;
    }
    int port() const { return port_; }
    bool ready() const { return ready_; }

  private:
    int port_ = 0;
    bool ready_ = false;
    std::unique_ptr<qbtest::ChildProcess> child_;
};

// Keeps what follows the first '=' of the openssl output, drops the line end and lowercases the
// rest, so "Fingerprint=AB:CD\n" becomes "ab:cd" with its colons. Without an '=', npos + 1 wraps
// to 0 and the whole output is kept, which makes the caller's comparison fail.
std::string openssl_fingerprint(const char* digest) {
    auto result =
        qbtest::run_process({"openssl", "x509", "-in", qbtest::TestCertificate::Get().path(),
                             "-noout", "-fingerprint", digest},
                            "");
    std::string value = result.out.substr(result.out.find('=') + 1);
    value.erase(value.find_last_not_of("\r\n") + 1);
    for (char& c : value) {
        // tolower is undefined for negative values, hence the cast through unsigned char.
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return value;
}

TEST(xSSLSocket, ClientTalksToOpensslServerFromTls10ToTls13) {
    xSSLSocket::InitLibrary();
    // The two ends of the version range. Security level 0 is there because recent OpenSSL releases
    // refuse TLS 1.0 at their default level.
    const struct {
        std::vector<std::string> server_args;
        const char* version;
    } cases[] = {
        {{"-tls1", "-cipher", "DEFAULT:@SECLEVEL=0"}, "TLSv1"},
        {{"-tls1_3"}, "TLSv1.3"},
    };
    for (const auto& c : cases) {
        qbtest::LogCapture log;
        OpensslServer server(c.server_args);
        ASSERT_TRUE(server.ready());
        xSSLContext context;
        // With no callback given, the default acceptance applies, so the test certificate, which
        // names itself as issuer, gets through.
        ASSERT_TRUE(context.Create(xSSLContext::kClient, nullptr, nullptr));
        xSSLSocket socket;
        ASSERT_TRUE(socket.Create(nullptr, 0));
        std::string error;
        ASSERT_TRUE(socket.Connect(context, "127.0.0.1", server.port(), error)) << error;
        EXPECT_EQ(socket.GetProtocolVersion(), c.version);

        std::string sha1, sha256;
        ASSERT_TRUE(socket.GetPeerFingerprint(sha1));
        ASSERT_TRUE(socket.GetPeerFingerprintSha256(sha256));
        // The expected digests come from the openssl tool rather than from the socket's own code,
        // so a mistake in format or digest cannot cancel itself out.
        EXPECT_EQ(sha1, openssl_fingerprint("-sha1"));
        EXPECT_EQ(sha256, openssl_fingerprint("-sha256"));
        CertificateNames names{};
        ASSERT_TRUE(socket.GetPeerCertificateNames(names));
        EXPECT_STREQ(names.subject, "/C=US/CN=Quillbox Pro");
        EXPECT_STREQ(names.issuer, "/C=US/CN=Quillbox Pro");

        // An HTTP/1.0 request without keep-alive lets the server close after its reply, which is
        // what ends read_until_closed. The write must report all 18 bytes.
        const std::string request = "GET / HTTP/1.0\r\n\r\n";
        EXPECT_EQ(socket.WriteString(request), static_cast<int>(request.size()));
        std::string reply;
        read_until_closed(socket, reply, 10000);
        EXPECT_EQ(reply.find("HTTP/1.0 200 ok"), 0u) << reply.substr(0, 200);

        // The server's close_notify ends the connection: reads give 0 and
        // writes -1 from then on.
        EXPECT_FALSE(socket.IsValid());
        EXPECT_FALSE(socket.HasSession());
        EXPECT_TRUE(log.Contains("SSL read error: SSL_ERROR_ZERO_RETURN\r\n"));
        // Calls on the closed socket must add nothing to the log, so its text is kept here and
        // compared after them.
        const std::string before = log.Text();
        char buffer[8];
        EXPECT_EQ(socket.ReadWithTimeout(buffer, sizeof buffer, 1000), 0);
        EXPECT_EQ(socket.Write("x", 1), -1);
        EXPECT_EQ(socket.GetPendingBytes(), -1);
        EXPECT_EQ(log.Text(), before);
        EXPECT_FALSE(socket.GetPeerFingerprint(sha1));
    }
}

TEST(xSSLSocket, ClientRefusesWhatItIsToldTo) {
    xSSLSocket::InitLibrary();
    OpensslServer tls10({"-tls1", "-cipher", "DEFAULT:@SECLEVEL=0"});
    ASSERT_TRUE(tls10.ready());
    // A client floor of TLS 1.2 does not speak to a TLS 1.0 server.
    xSSLContext modern;
    ASSERT_TRUE(modern.Create(xSSLContext::kClient, nullptr, nullptr, TLS1_2_VERSION));
    xSSLSocket socket;
    ASSERT_TRUE(socket.Create(nullptr, 0));
    // A marker value: TCP connects and only the handshake fails, so Connect must leave the string
    // as it was.
    std::string error = "untouched";
    EXPECT_FALSE(socket.Connect(modern, "127.0.0.1", tls10.port(), error));
    EXPECT_EQ(error, "untouched");

    // A certificate check of the caller's replaces the default acceptance.
    OpensslServer tls13({"-tls1_3"});
    ASSERT_TRUE(tls13.ready());
    xSSLContext pinned;
    int calls = 0;
    // The lambda captures nothing, so the counter reaches it through the void pointer. Returning 0
    // rejects the certificate.
    ASSERT_TRUE(pinned.Create(
        xSSLContext::kClient,
        [](X509_STORE_CTX*, void* argument) {
            ++*static_cast<int*>(argument);
            return 0;
        },
        &calls));
    xSSLSocket refused;
    ASSERT_TRUE(refused.Create(nullptr, 0));
    EXPECT_FALSE(refused.Connect(pinned, "127.0.0.1", tls13.port(), error));
    // Shows that the callback was really asked, exactly once, and that Connect did not fail before
    // reaching it.
    EXPECT_EQ(calls, 1);
}

TEST(xSSLSocket, ConnectReportsUnreachableAndSilentPeers) {
    xSSLSocket::InitLibrary();
    qbtest::LogCapture log;
    xSSLContext context;
    ASSERT_TRUE(context.Create(xSSLContext::kClient, nullptr, nullptr));
    xSSLSocket socket;
    ASSERT_TRUE(socket.Create(nullptr, 0));
    std::string error;
    const qbtest::RefusingPort refusing;
    const int port = refusing.port();
    EXPECT_FALSE(socket.Connect(context, "127.0.0.1", port, error));
    EXPECT_EQ(error, "Connection failed!");
    EXPECT_TRUE(log.Contains("Socket connection failed: 127.0.0.1:" + std::to_string(port)));

    // A peer that accepts and says nothing: the handshake deadline ends it.
    xSocket listener;
    ASSERT_TRUE(listener.Create("127.0.0.1", 0));
    // Nobody calls Accept on this listener. The kernel completes the TCP connection from the
    // backlog, so Connect gets as far as the handshake and then waits for an answer that never
    // comes.
    ASSERT_TRUE(listener.Listen(5));
    xSSLSocket silent;
    ASSERT_TRUE(silent.Create(nullptr, 0));
    silent.SetHandshakeTimeout(200);
    error = "untouched";
    EXPECT_FALSE(silent.Connect(context, "127.0.0.1", listener.GetLocalPort(), error));
    EXPECT_EQ(error, "untouched");
    EXPECT_TRUE(log.Contains("SSL handshake timed out after 200 msec"));

    // A peer that accepts and hangs up at once.
    xSocket closing;
    ASSERT_TRUE(closing.Create("127.0.0.1", 0));
    ASSERT_TRUE(closing.Listen(5));
    // Accept needs its own thread because Connect occupies this one.
    std::thread closer([&] {
        xSocket accepted;
        accepted.Attach(closing.Accept(0));
    });
    xSSLSocket hung_up;
    ASSERT_TRUE(hung_up.Create(nullptr, 0));
    hung_up.SetHandshakeTimeout(20000);
    EXPECT_FALSE(hung_up.Connect(context, "127.0.0.1", closing.GetLocalPort(), error));
    // The check above is an EXPECT, which does not return: leaving the test before this join would
    // destroy a joinable thread and terminate the program.
    closer.join();
    EXPECT_TRUE(log.Contains("SSL handshake"));
}

}  // namespace

namespace {

// A peer that resets the connection once the handshake is done: the write
// that fails logs what the socket said (a reset or a broken pipe), not the
// TLS layer's error kind read as a library error code.
TEST(xSSLSocket, AWriteThatTheSocketRefusesLogsTheSocketsError) {
    xSSLSocket::InitLibrary();
    const int port = qbtest::free_port();
    // Linger switched on with a time of 0 makes close send a reset instead of an orderly end.
    // Under -c, sys.argv[1] is the certificate path and sys.argv[2] the port.
    const std::string script =
        "import socket, ssl, struct, sys\n"
        "context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)\n"
        "context.load_cert_chain(sys.argv[1])\n"
        "listener = socket.create_server(('127.0.0.1', int(sys.argv[2])))\n"
        "print('LISTENING', flush=True)\n"
        "conn = context.wrap_socket(listener.accept()[0], server_side=True)\n"
        "conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack('ii', 1, 0))\n"
        "conn.close()\n"
        "print('RESET', flush=True)\n";
    qbtest::ChildProcess peer(
        {"python3", "-c", script, qbtest::TestCertificate::Get().path(), std::to_string(port)});
    ASSERT_TRUE(peer.WaitForOutput("LISTENING", 20000));
    qbtest::LogCapture log;
    xSSLContext context;
    ASSERT_TRUE(context.Create(xSSLContext::kClient, nullptr, nullptr));
    xSSLSocket socket;
    ASSERT_TRUE(socket.Create(nullptr, 0));
    std::string error;
    ASSERT_TRUE(socket.Connect(context, "127.0.0.1", port, error)) << error;
    // Writing before the peer has closed could succeed in part, so the test waits for its word.
    ASSERT_TRUE(peer.WaitForOutput("RESET", 20000));
    // 8 << 20 is 8,388,608 bytes, more than a socket's send buffer usually takes at once.
    const std::string data(8 << 20, 'x');
    EXPECT_LT(socket.Write(data.data(), static_cast<int>(data.size())), 0);
    const std::string text = log.Text();
    EXPECT_NE(text.find("SSL write error (sent so far "), std::string::npos) << text;
    EXPECT_TRUE(text.find("Connection reset by peer") != std::string::npos ||
                text.find("Broken pipe") != std::string::npos)
        << text;
    // OpenSSL prints lib(0) for a number that carries no library part, such as SSL_ERROR_SYSCALL,
    // which is 5, passed as an error code.
    EXPECT_EQ(text.find("lib(0)"), std::string::npos) << text;
}

TEST(xSSLSocket, ReadWithTimeoutHonoursItsTimeout) {
    // A server that handshakes and then says nothing.
    int port = 0;
    // Without -www the server sends no page. Under TLS 1.3 session tickets may still arrive after
    // the handshake, making the socket readable with no application data to return.
    const auto server = start_openssl_server({}, port);
    ASSERT_NE(server, nullptr);
    xSSLContext context;
    ASSERT_TRUE(context.Create(xSSLContext::kClient, nullptr, nullptr));
    xSSLSocket socket;
    ASSERT_TRUE(socket.Create(nullptr, 0));
    std::string error;
    ASSERT_TRUE(socket.Connect(context, "127.0.0.1", port, error)) << error;
    char buffer[16];
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(socket.ReadWithTimeout(buffer, sizeof buffer, 300), 0);
    const auto waited = std::chrono::steady_clock::now() - start;
    // The floor sits 50 ms under the requested 300 to allow for timer rounding.
    EXPECT_GE(waited, std::chrono::milliseconds(250));
    EXPECT_LT(waited, std::chrono::milliseconds(30000));  // no endless wait, however loaded
    // Nothing came in time: the connection stays.
    EXPECT_TRUE(socket.TimedOut());
    EXPECT_TRUE(socket.IsValid());
    EXPECT_TRUE(socket.HasSession());
}

}  // namespace
