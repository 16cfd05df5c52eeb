/*
 * Tests the client's side of HTTP in two layers. The request builders are compared with exact
 * strings and must return an empty string for input they refuse. The tunnel code then works over
 * loopback sockets: FakeProxy gives one fixed answer and records the request, while a Python proxy
 * relays TLS between an xSSLSocket and a running SyncServer. In both cases the proxy listens, and
 * its port is known, before the client connects.
 */
#include "net/http_get.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <thread>

#include "net/http_message.h"
#include "net/ssl_context.h"
#include "net/sync_server.h"
#include "net_test_support.h"

namespace {

std::string base64(const std::string& text) {
    // Four characters for each started group of three bytes, plus one for the zero byte that
    // EVP_EncodeBlock writes after them. Its return value does not count that byte, so the resize
    // below drops it: 7 bytes need 4 * 3 + 1 = 13, and 12 remain.
    std::string out(4 * ((text.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(text.data()),
                            static_cast<int>(text.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

TEST(CHttpGet, BuildsConnectRequests) {
    // Without a user name no credential lines are written, even though a password is given.
    EXPECT_EQ(build_connect_request("sync.example", 57201, "", "ignored"),
              "CONNECT sync.example:57201 HTTP/1.1\r\n\r\n");
    // Long credentials stay on one header line, padded.
    const std::string user(60, 'u');
    // Two bytes beyond ASCII and a second colon: the password must go into the coding byte for
    // byte.
    const std::string password = "p\xc3\xa4ss:word";
    const std::string credentials = base64(user + ":" + password);
    // 60 + 1 + 10 = 71 bytes make 96 characters. That is long enough for an encoder that wraps its
    // output at 72 or fewer to put a line break into the header.
    ASSERT_GT(credentials.size(), 72u);
    EXPECT_EQ(build_connect_request("h", 443, user, password),
              "CONNECT h:443 HTTP/1.1\r\nProxy-Authorization: Basic " + credentials +
                  "\r\nAuthorization: Basic " + credentials + "\r\n\r\n");
    // This builder differs from the one above: port 80 is fixed, basic is in lower case and the
    // padding is left off. The four bytes of ab:c code to YWI6Yw==, and erasing from the first =
    // removes both signs.
    std::string unpadded = base64("ab:c");
    ASSERT_EQ(unpadded.back(), '=');
    unpadded.erase(unpadded.find('='));
    EXPECT_EQ(build_post_connect_request("h", "ab", "c"),
              "CONNECT h:80 HTTP/1.1\r\nProxy-authorization: basic " + unpadded +
                  "\r\nAuthorization: basic " + unpadded + "\r\n\r\n");

    // Texts that would end the request line early, or a request beyond the
    // buffer, are refused.
    EXPECT_EQ(build_connect_request("h\r\nX-Injected: 1", 443, "", ""), "");
    EXPECT_EQ(build_connect_request("h h", 443, "", ""), "");
    EXPECT_EQ(build_connect_request("", 443, "", ""), "");
    EXPECT_EQ(build_connect_request(std::string(10500, 'h'), 443, "", ""), "");
}

TEST(CHttpGet, BuildsGetAndPostRequests) {
    EXPECT_EQ(
        build_get_request("GET", "example.org", "/a?b=1", "", {"Cache-Control: no-cache"}, false),
        "GET /a?b=1 HTTP/1.1\r\nHost: example.org\r\nCache-Control: no-cache\r\n\r\n");
    EXPECT_EQ(build_get_request("GET", "example.org", "/", "X-A: 1", {}, false),
              "GET / HTTP/1.1\r\nHost: example.org\r\nX-A: 1\r\n\r\n");
    // With the last argument true the request line says HTTP/1.0, and neither Host nor the given
    // X-A line is sent.
    EXPECT_EQ(build_get_request("DELETE", "example.org", "/x", "X-A: 1", {}, true),
              "DELETE /x HTTP/1.0\r\n\r\n");
    EXPECT_EQ(build_get_request("GET", "example.org", "/a b", "", {}, false), "");
    EXPECT_EQ(build_get_request("GET", "example.org", "/" + std::string(10500, 'p'), "", {}, false),
              "");

    // The length is given because the text holds a zero byte, at which a plain literal would end;
    // the builder has to go by the size it is passed.
    const std::string data("bin\0ary", 7);
    const std::string post =
        build_post_request("example.org", "/up", "a.qbd", "file", data.data(), 7);
    // Each delimiter is two dashes and then the boundary named in the header, Part--123456789; the
    // closing one has two more dashes after it. Content-Length must count everything from the
    // first delimiter to the last CR LF, not just the 7 bytes of data.
    const std::string body =
        "--Part--123456789\r\n"
        "Content-Disposition: form-data; name=\"file\"; filename=\"a.qbd\"\r\n"
        "Content-Type: application/octet-stream\r\nContent-Transfer-Encoding: binary\r\n\r\n" +
        data + "\r\n--Part--123456789--\r\n";
    EXPECT_EQ(post,
              "POST /up HTTP/1.1\r\nHost: example.org\r\nConection: keep-alive\r\n"
              "Content-type: multipart/form-data; boundary=Part--123456789\r\n"
              "Content-Length: " +
                  std::to_string(body.size()) + "\r\n\r\n" + body);
    // A quote would end the quoted filename value early and let the rest of the name be read as
    // further parameters.
    EXPECT_EQ(build_post_request("example.org", "/up", "a\".qbd", "file", "", 0), "");

    // The result is the offset of the first match or -1. In aab the search for ab fails at 0 after
    // one matching byte and must go on at 1; a pattern longer than the data finds nothing.
    const struct {
        const char* data;
        const char* pattern;
        int at;
    } cases[] = {
        {"abc\r\n\r\nd", "\r\n\r\n", 3}, {"abc", "abcd", -1}, {"aab", "ab", 1}, {"", "a", -1}};
    for (const auto& c : cases) {
        EXPECT_EQ(find_bytes(c.data, static_cast<int>(strlen(c.data)), c.pattern,
                             static_cast<int>(strlen(c.pattern))),
                  c.at)
            << c.data;
    }
}

// A proxy stand-in: accepts one connection, records the request head and
// answers with the given reply.
class FakeProxy {
  public:
    // Listening starts before the thread does, so a client can connect as soon as the constructor
    // returns. Port 0 lets the system pick a free port, which port() reads back.
    explicit FakeProxy(std::string reply) : reply_(std::move(reply)) {
        listener_.Create("127.0.0.1", 0);
        listener_.Listen(5);
        thread_ = std::thread([this] {
            xSocket client;
            client.Attach(listener_.Accept(0));
            char buffer[4096];
            // The request head may arrive in several reads, so reading goes on until its blank
            // line. A read that yields nothing ends the thread without an answer.
            while (request_.find("\r\n\r\n") == std::string::npos) {
                int n = client.ReadWithTimeout(buffer, sizeof buffer, 10000);
                if (n <= 0) {
                    return;
                }
                request_.append(buffer, static_cast<size_t>(n));
            }
            client.Write(reply_.data(), static_cast<int>(reply_.size()));
            client.ReadWithTimeout(buffer, sizeof buffer, 2000);  // until the client leaves
        });
    }
    // The thread uses the other members, so it has to end before they are destroyed.
    ~FakeProxy() { thread_.join(); }
    int port() const { return listener_.GetLocalPort(); }
    // Valid after the client is done with the proxy.
    const std::string& request() const { return request_; }

  private:
    xSocket listener_;
    std::string reply_;
    std::string request_;
    std::thread thread_;
};

TEST(CHttpGet, ConnectProxyChecksTheProxyAnswer) {
    qbtest::LogCapture log;
    std::string head, data;
    std::vector<std::string> lines;
    {
        FakeProxy proxy("HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n");
        EXPECT_EQ(CHttpGet::ConnectProxy("127.0.0.1", proxy.port(), "", "", "target", 443, head,
                                         data, lines),
                  -1);
    }
    EXPECT_TRUE(log.Contains("HTTP:: Error: Invalid proxy reply header: HTTP/1.1 407"));
    EXPECT_TRUE(log.Contains("HTTP:: Error: Invalid proxy reply data: "));
    {
        // A Set-Cookie line in the bytes after the proxy's head comes back in lines, turned into
        // the Cookie line a client would send.
        FakeProxy proxy("HTTP/1.1 200 Connection established\r\n\r\nSet-Cookie: a=b\r\n");
        SocketHandle tunnel = CHttpGet::ConnectProxy("127.0.0.1", proxy.port(), "user", "pw",
                                                     "target", 443, head, data, lines);
        EXPECT_GT(tunnel, 0);
        // The caller owns the returned handle. Closing it also ends the proxy's last read, which
        // the join at the end of this block would otherwise wait out.
        close_socket_handle(tunnel);
    }
    EXPECT_EQ(lines, std::vector<std::string>{"Cookie: a=b"});
    EXPECT_TRUE(
        log.Contains("HTTP:: send 'CONNECT target:443 HTTP/1.1 :: Proxy-Authorization: Basic "
                     "...' request"));
    // The coded form is searched for because base64 hides nothing: anyone who reads it can recover
    // user and password.
    EXPECT_EQ(log.Text().find(base64("user:pw")), std::string::npos);  // never logged
    // Names under .invalid are reserved and never resolve, so this fails at the lookup, before any
    // connection is tried.
    EXPECT_EQ(
        CHttpGet::ConnectProxy("no-such-host.invalid", 8080, "", "", "t", 1, head, data, lines),
        -1);
    EXPECT_TRUE(log.Contains("HTTP:: Error: Can't map proxy hostname 'no-such-host.invalid'"));
}

// A CONNECT proxy in Python that relays one tunnel.
constexpr char kPythonProxy[] = R"PY(
import select, socket, sys
listener = socket.socket()
listener.bind(("127.0.0.1", 0))
listener.listen(1)
print("PORT", listener.getsockname()[1], flush=True)
client, _ = listener.accept()
head = bytearray()
while b"\r\n\r\n" not in head:
    head += client.recv(4096)
target = head.split(b" ")[1].decode()
host, port = target.rsplit(":", 1)
upstream = socket.create_connection((host, int(port)))
client.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
peers = {client: upstream, upstream: client}
while True:
    ready, _, _ = select.select(list(peers), [], [], 30)
    if not ready:
        break
    for s in ready:
        d = s.recv(65536)
        if not d:
            sys.exit(0)
        peers[s].sendall(d)
)PY";

void pong(xSSLSocket&, xHttpRequest&, xHttpResponse& reply) {
    reply.SetBody("pong");
}

// Runs a whole HTTPS exchange through a proxy that only copies bytes: TLS is spoken between the
// socket and the server, inside the tunnel.
TEST(xSSLSocket, ConnectsThroughAProxyTunnel) {
    xServerUrlDispatcher dispatcher;
    dispatcher.AddRoute(pong, "/ping", kHttpGet);
    qbtest::RunningServer<SyncServer> server(&dispatcher);
    qbtest::ChildProcess proxy({"python3", "-c", kPythonProxy});
    // The script prints its port only after listen, so the line also says that the proxy takes
    // connections. Waiting for the line end makes sure the whole number has arrived.
    ASSERT_TRUE(proxy.WaitForOutput("\n", 30000));
    const int proxy_port = std::stoi(qbtest::lines_with(proxy.Output(), "PORT ").at(0));

    xSSLContext context;
    ASSERT_TRUE(context.Create(xSSLContext::kClient, nullptr, nullptr));
    xSSLSocket socket;
    ASSERT_TRUE(socket.Create(nullptr, 0));
    // Set before Connect, whose host and port then name the tunnel's target, while the TCP
    // connection itself goes to the proxy.
    socket.SetProxy("127.0.0.1", proxy_port, nullptr, nullptr);
    std::string error;
    ASSERT_TRUE(socket.Connect(context, "127.0.0.1", server.port(), error)) << error;
    ASSERT_GT(socket.WriteString("GET /ping HTTP/1.1\r\n\r\n"), 0);
    std::string reply;
    ASSERT_TRUE(read_http_message(socket, reply, false, 1000));
    EXPECT_EQ(reply, "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\npong");
    // The relay exits once it reads the end of either connection.
    socket.Close();

    xSSLSocket unreachable;
    ASSERT_TRUE(unreachable.Create(nullptr, 0));
    // The server still runs and could be reached directly, so the failure shows that Connect does
    // not go around a proxy that refuses it.
    const qbtest::RefusingPort refusing;
    unreachable.SetProxy("127.0.0.1", refusing.port(), nullptr, nullptr);
    EXPECT_FALSE(unreachable.Connect(context, "127.0.0.1", server.port(), error));
    EXPECT_EQ(error, "Proxy connection failed!");
}

}  // namespace
