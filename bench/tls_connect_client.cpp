// New TLS connections per second against a server, one request each, for
// server_throughput_bench.sh: every connection does a handshake (full, or
// resuming the session of the thread's previous connection), sends one
// request with "Connection: close", reads the reply to the end and closes.
//
//   tls_connect_client <port> <path> <threads> <seconds> <full|resumed> [header]
//
// Prints "<connections per second> <non-2xx replies> <failed connections>".

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// The worker threads share these four: each connection attempt adds to exactly one of the three
// counters, and main sets g_stop to end the run.
std::atomic<long> g_done{0};
std::atomic<long> g_bad{0};
std::atomic<long> g_failed{0};
std::atomic<bool> g_stop{false};

// Returns a connected loopback socket that the caller must close, or -1 after closing the
// descriptor itself.
int connect_to(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// With resume set, the thread owns one reference to its latest session and carries it from
// connection to connection; otherwise session stays null and each handshake is a full one.
void run(SSL_CTX* ctx, int port, const std::string& request, bool resume) {
    SSL_SESSION* session = nullptr;
    char buffer[16384];
    // The flag is looked at only between connections, so one already under way is finished and
    // counted before main's join returns.
    while (!g_stop) {
        int fd = connect_to(port);
        if (fd < 0) {
            ++g_failed;
            continue;
        }
        SSL* ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        if (resume && session != nullptr) {
            SSL_set_session(ssl, session);
        }
        // A failed handshake skips the write, and either failure skips the read loop, which leaves
        // the reply empty and the connection counted as failed.
        bool ok = SSL_connect(ssl) == 1 &&
                  SSL_write(ssl, request.data(), static_cast<int>(request.size())) > 0;
        std::string reply;
        while (ok) {
            int n = SSL_read(ssl, buffer, sizeof buffer);
            if (n <= 0) {
                break;
            }
            reply.append(buffer, static_cast<size_t>(n));
        }
        // "HTTP/1.1 200" is 12 characters with the status code starting at index 9, so a shorter
        // reply has no full status, and a "2" there means success.
        if (!ok || reply.size() < 12) {
            ++g_failed;
        } else if (reply.compare(9, 1, "2") != 0) {
            ++g_bad;
        } else {
            ++g_done;
        }
        if (resume) {
            // Taken after the reply is read, because TLS 1.3 servers send their session tickets
            // after the handshake. The get1 call adds a reference, so the session outlives
            // SSL_free.
            SSL_SESSION* next = SSL_get1_session(ssl);
            if (next != nullptr) {
                if (session != nullptr) {
                    SSL_SESSION_free(session);
                }
                session = next;
            }
        }
        // Must precede SSL_free: OpenSSL treats the session of a connection freed without a close
        // notification as not resumable.
        SSL_shutdown(ssl);
        SSL_free(ssl);
        // SSL_set_fd leaves the socket's ownership here, so SSL_free does not close it.
        close(fd);
        // OpenSSL's error queue belongs to the thread, so entries would otherwise linger into its
        // next connection.
        ERR_clear_error();
    }
    if (session != nullptr) {
        SSL_SESSION_free(session);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 6) {
        std::fprintf(stderr, "usage: %s port path threads seconds full|resumed [header]\n",
                     argv[0]);
        return 2;
    }
    const int port = std::atoi(argv[1]);
    const int threads = std::atoi(argv[3]);
    const int seconds = std::atoi(argv[4]);
    const bool resume = std::strcmp(argv[5], "resumed") == 0;
    std::string request =
        std::string("POST ") + argv[2] +
        " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\nConnection: close\r\n";
    if (argc > 6) {
        request += std::string(argv[6]) + "\r\n";
    }
    // The blank line ends the headers, so the optional one has to be added before it.
    request += "\r\n";
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    // OpenSSL does not look up client sessions by itself; resumption comes from run calling
    // SSL_set_session.
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT);
    std::vector<std::thread> pool;
    for (int i = 0; i < threads; ++i) {
        pool.emplace_back(run, ctx, port, request, resume);
    }
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    g_stop = true;
    for (std::thread& t : pool) {
        t.join();
    }
    // Only the 2xx count is a rate, by whole-number division (1999 in 2 seconds prints 999); the
    // other two are totals.
    std::printf("%ld %ld %ld\n", g_done.load() / seconds, g_bad.load(), g_failed.load());
    SSL_CTX_free(ctx);
    return 0;
}
