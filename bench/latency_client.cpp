// The client side of many_clients_bench.sh and scaling_bench.sh: latencies
// of single requests, and many connections opened and held, against a TLS
// HTTP/1.1 server on loopback (QbSyncServer or nginx). Every request is sent
// with its Content-Length and, unless HEADER is "-", the header line HEADER
// (e.g. "Auth: session=..."); a reply must carry a Content-Length or end
// with the connection. Times are wall-clock microseconds.
//
//   latency_client repeat PORT HEADER PATH BODIES MIN_COUNT MIN_SECONDS [PIDS]
//     One kept-alive connection (handshake not timed) sends POST PATH back to
//     back, at least MIN_COUNT times and for at least MIN_SECONDS, with the
//     lines of the file BODIES in turn as bodies ("-": an empty body).
//     Prints "<count> <non-2xx> <median us> <min us> <cpu ticks> <reply
//     bytes>": the clock ticks of user and system time that the processes
//     PIDS (comma-separated) used from the first request to the last reply.
//
//   latency_client during PORT HEADER PREP_PATH PREP_BODY SLOW_PATH SLOW_BODY
//                         FAST_PATH FAST_BODY DELAY_MS SAMPLES
//     Per sample, on kept-alive connection B: PREP (a request whose reply
//     is waited for, e.g. one that closes a document), then SLOW; DELAY_MS
//     after SLOW was sent, connection A (already warmed with one FAST
//     request) sends FAST and times it. With SLOW_PATH "-" only A's part is
//     done: the same read on an otherwise idle server. Bodies are files
//     ("-": empty). Prints "<median FAST us> <samples where SLOW was still
//     running when FAST was answered> <samples> <median SLOW us>".
//
//   latency_client newcomer PORT HEADER PATH SAMPLES BUDGET_SECONDS TIMEOUT_SECONDS
//     A newcomer, one after another: a new TCP connection, a full TLS
//     handshake, one POST PATH with an empty body, its reply, and the close;
//     timed from the connect to the reply's end. Stops after SAMPLES, or
//     when BUDGET_SECONDS have passed before a sample; a sample not done
//     within TIMEOUT_SECONDS fails. Prints "<median us> <90th percentile us>
//     <ok> <failed>" (medians 0 when none succeeded).
//
//   latency_client hold PORT HEADER PATH COUNT THREADS LIMIT_SECONDS
//     THREADS threads open COUNT connections between them, each with a
//     full handshake and one POST PATH (empty body) answered, and keep them
//     open. Stops opening after LIMIT_SECONDS. Prints "<seconds> <opened>
//     <failed>" once the last one is open, then holds them until a signal
//     ends it.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double elapsed_us(Clock::time_point since) {
    return std::chrono::duration<double, std::micro>(Clock::now() - since).count();
}

struct SslCtxFree {
    void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
struct SslFree {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxFree>;
using SslPtr = std::unique_ptr<SSL, SslFree>;

// A client context that takes any certificate: the servers' certificates
// are self-signed and made for the run. No session cache, so every
// handshake is a full one.
SslCtxPtr make_context() {
    SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
    if (ctx) {
        SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
        SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_OFF);
    }
    return ctx;
}

// One kept-alive HTTP/1.1 connection over TLS on a blocking socket whose
// reads and writes fail after the timeout given to Open.
class Connection {
  public:
    Connection() = default;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection() {
        ssl_.reset();
        if (fd_ >= 0) {
            close(fd_);
        }
    }

    // TCP connect and TLS handshake.
    bool Open(SSL_CTX* ctx, int port, int timeout_seconds) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        if (fd_ < 0) {
            return false;
        }
        timeval limit{};
        limit.tv_sec = timeout_seconds;
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        int one = 1;
        setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            return false;
        }
        ssl_.reset(SSL_new(ctx));
        if (!ssl_ || SSL_set_fd(ssl_.get(), fd_) != 1 || SSL_connect(ssl_.get()) != 1) {
            ERR_clear_error();
            return false;
        }
        return true;
    }

    bool Send(const std::string& data) {
        size_t done = 0;
        while (done < data.size()) {
            const size_t chunk = std::min<size_t>(data.size() - done, 1 << 20);
            const int n = SSL_write(ssl_.get(), data.data() + done, static_cast<int>(chunk));
            if (n <= 0) {
                ERR_clear_error();
                return false;
            }
            done += static_cast<size_t>(n);
        }
        return true;
    }

    // Reads one reply to its end; its status code, or -1 when the
    // connection failed or the reply is not HTTP. The body is counted in
    // |body_bytes| and dropped.
    int ReadReply(size_t* body_bytes = nullptr) {
        size_t head_end;
        while ((head_end = buffer_.find("\r\n\r\n")) == std::string::npos) {
            if (buffer_.size() > (1 << 20) || !Fill()) {
                return -1;
            }
        }
        const std::string head = buffer_.substr(0, head_end + 2);
        buffer_.erase(0, head_end + 4);
        if (head.compare(0, 5, "HTTP/") != 0 || head.find(' ') == std::string::npos) {
            return -1;
        }
        const int status = std::atoi(head.c_str() + head.find(' ') + 1);
        long long length = -1;
        std::string lower = head;
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        const size_t field = lower.find("\r\ncontent-length:");
        if (field != std::string::npos) {
            length = std::atoll(head.c_str() + field + 17);
        }
        size_t got = 0;
        if (length < 0) {
            // No length: the body runs to the connection's end.
            while (Fill()) {
            }
            got = buffer_.size();
            buffer_.clear();
        } else {
            const size_t want = static_cast<size_t>(length);
            while (buffer_.size() < want - got) {
                got += buffer_.size();
                buffer_.clear();
                if (!Fill()) {
                    return -1;
                }
            }
            buffer_.erase(0, want - got);
            got = want;
        }
        if (body_bytes != nullptr) {
            *body_bytes = got;
        }
        return status;
    }

  private:
    bool Fill() {
        char chunk[65536];
        const int n = SSL_read(ssl_.get(), chunk, sizeof chunk);
        if (n <= 0) {
            ERR_clear_error();
            return false;
        }
        buffer_.append(chunk, static_cast<size_t>(n));
        return true;
    }

    int fd_ = -1;
    SslPtr ssl_;
    std::string buffer_;  // bytes read past the last reply
};

std::string make_request(const std::string& path, const std::string& header,
                         const std::string& body) {
    std::string request = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n";
    if (header != "-") {
        request += header + "\r\n";
    }
    return request + "\r\n" + body;
}

// The lines of |path| ("-": one empty line).
std::vector<std::string> read_lines(const std::string& path) {
    std::vector<std::string> lines;
    if (path != "-") {
        std::ifstream in(path);
        for (std::string line; std::getline(in, line);) {
            lines.push_back(line);
        }
    }
    if (lines.empty()) {
        lines.emplace_back();
    }
    return lines;
}

std::string read_file(const std::string& path) {
    if (path == "-") {
        return std::string();
    }
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

// Clock ticks of user and system time the processes in the comma-separated
// list |pids| have used so far (fields 14 and 15 of /proc/PID/stat).
long long cpu_ticks(const std::string& pids) {
    long long total = 0;
    std::stringstream list(pids);
    for (std::string pid; std::getline(list, pid, ',');) {
        std::ifstream in("/proc/" + pid + "/stat");
        std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const size_t comm_end = stat.rfind(')');
        if (comm_end == std::string::npos) {
            continue;
        }
        std::stringstream fields(stat.substr(comm_end + 2));
        std::string field;
        long long utime = 0;
        long long stime = 0;
        // Field 3 (state) comes first after the command name.
        for (int index = 3; index <= 15 && fields >> field; ++index) {
            if (index == 14) {
                utime = std::atoll(field.c_str());
            } else if (index == 15) {
                stime = std::atoll(field.c_str());
            }
        }
        total += utime + stime;
    }
    return total;
}

double percentile(std::vector<double> values, double fraction) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    const size_t index = std::min(values.size() - 1, static_cast<size_t>(fraction * values.size()));
    return values[index];
}

int run_repeat(SSL_CTX* ctx, int argc, char** argv) {
    if (argc < 8) {
        return 2;
    }
    const int port = std::atoi(argv[2]);
    const std::string header = argv[3];
    const std::string path = argv[4];
    const std::vector<std::string> bodies = read_lines(argv[5]);
    const int min_count = std::max(1, std::atoi(argv[6]));
    const double min_seconds = std::atof(argv[7]);
    const std::string pids = argc > 8 ? argv[8] : "";
    std::vector<std::string> requests;
    for (const std::string& body : bodies) {
        requests.push_back(make_request(path, header, body));
    }
    Connection connection;
    if (!connection.Open(ctx, port, 600)) {
        std::fprintf(stderr, "latency_client: cannot connect to port %d\n", port);
        return 1;
    }
    std::vector<double> times;
    int bad = 0;
    size_t reply_bytes = 0;
    const long long ticks_before = cpu_ticks(pids);
    const Clock::time_point start = Clock::now();
    while (static_cast<int>(times.size()) < min_count || elapsed_us(start) < min_seconds * 1e6) {
        const Clock::time_point sent = Clock::now();
        if (!connection.Send(requests[times.size() % requests.size()])) {
            std::fprintf(stderr, "latency_client: sending to %s failed\n", path.c_str());
            return 1;
        }
        const int status = connection.ReadReply(&reply_bytes);
        if (status < 0) {
            std::fprintf(stderr, "latency_client: no reply to %s\n", path.c_str());
            return 1;
        }
        times.push_back(elapsed_us(sent));
        bad += status / 100 == 2 ? 0 : 1;
    }
    const long long ticks = cpu_ticks(pids) - ticks_before;
    std::printf("%zu %d %.0f %.0f %lld %zu\n", times.size(), bad, percentile(times, 0.5),
                percentile(times, 0), ticks, reply_bytes);
    return 0;
}

int run_during(SSL_CTX* ctx, int argc, char** argv) {
    if (argc < 12) {
        return 2;
    }
    const int port = std::atoi(argv[2]);
    const std::string header = argv[3];
    const std::string prep_path = argv[4];
    const std::string slow_path = argv[6];
    const std::string prep = make_request(prep_path, header, read_file(argv[5]));
    const std::string slow = make_request(slow_path, header, read_file(argv[7]));
    const std::string fast = make_request(argv[8], header, read_file(argv[9]));
    const int delay_ms = std::atoi(argv[10]);
    const int samples = std::max(1, std::atoi(argv[11]));
    const bool loaded = slow_path != "-";

    Connection a;
    Connection b;
    if (!a.Open(ctx, port, 600) || (loaded && !b.Open(ctx, port, 600))) {
        std::fprintf(stderr, "latency_client: cannot connect to port %d\n", port);
        return 1;
    }
    std::vector<double> fast_us;
    std::vector<double> slow_us;
    int overlapped = 0;
    for (int i = 0; i < samples; ++i) {
        if (loaded && prep_path != "-" && (!b.Send(prep) || b.ReadReply() / 100 != 2)) {
            std::fprintf(stderr, "latency_client: %s failed\n", prep_path.c_str());
            return 1;
        }
        if (!a.Send(fast) || a.ReadReply() / 100 != 2) {
            std::fprintf(stderr, "latency_client: the warm-up request failed\n");
            return 1;
        }
        std::thread slow_reader;
        std::atomic<int> slow_status{0};
        std::atomic<bool> slow_done{false};
        double slow_time = 0;
        if (loaded) {
            const Clock::time_point slow_sent = Clock::now();
            if (!b.Send(slow)) {
                std::fprintf(stderr, "latency_client: sending %s failed\n", slow_path.c_str());
                return 1;
            }
            slow_reader = std::thread([&b, &slow_status, &slow_done, &slow_time, slow_sent] {
                slow_status = b.ReadReply();
                slow_time = elapsed_us(slow_sent);
                slow_done = true;
            });
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
        const Clock::time_point sent = Clock::now();
        const int status = a.Send(fast) ? a.ReadReply() : -1;
        fast_us.push_back(elapsed_us(sent));
        const bool slow_still_running = !slow_done;
        if (loaded) {
            slow_reader.join();
            if (slow_status / 100 != 2) {
                std::fprintf(stderr, "latency_client: %s answered %d\n", slow_path.c_str(),
                             slow_status.load());
                return 1;
            }
            slow_us.push_back(slow_time);
            overlapped += slow_still_running ? 1 : 0;
        }
        if (status / 100 != 2) {
            std::fprintf(stderr, "latency_client: the timed request answered %d\n", status);
            return 1;
        }
    }
    std::printf("%.0f %d %d %.0f\n", percentile(fast_us, 0.5), overlapped, samples,
                percentile(slow_us, 0.5));
    return 0;
}

int run_newcomer(SSL_CTX* ctx, int argc, char** argv) {
    if (argc < 8) {
        return 2;
    }
    const int port = std::atoi(argv[2]);
    const std::string request = make_request(argv[4], argv[3], "");
    const int samples = std::max(1, std::atoi(argv[5]));
    const double budget_us = std::atof(argv[6]) * 1e6;
    const int timeout_seconds = std::max(1, std::atoi(argv[7]));
    std::vector<double> times;
    int failed = 0;
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < samples && elapsed_us(start) < budget_us; ++i) {
        const Clock::time_point begun = Clock::now();
        bool ok = false;
        {
            Connection connection;
            ok = connection.Open(ctx, port, timeout_seconds) && connection.Send(request) &&
                 connection.ReadReply() / 100 == 2;
        }
        if (ok) {
            times.push_back(elapsed_us(begun));
        } else {
            ++failed;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::printf("%.0f %.0f %zu %d\n", percentile(times, 0.5), percentile(times, 0.9), times.size(),
                failed);
    return 0;
}

int run_hold(SSL_CTX* ctx, int argc, char** argv) {
    if (argc < 8) {
        return 2;
    }
    const int port = std::atoi(argv[2]);
    const std::string request = make_request(argv[4], argv[3], "");
    const int count = std::max(0, std::atoi(argv[5]));
    const int threads = std::max(1, std::atoi(argv[6]));
    const double limit_seconds = std::atof(argv[7]);
    const int timeout_seconds = std::max(1, static_cast<int>(limit_seconds));

    std::vector<std::vector<std::unique_ptr<Connection>>> held(static_cast<size_t>(threads));
    std::atomic<int> next{0};
    std::atomic<int> failed{0};
    const Clock::time_point start = Clock::now();
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            while (next++ < count && elapsed_us(start) < limit_seconds * 1e6) {
                auto connection = std::make_unique<Connection>();
                if (connection->Open(ctx, port, timeout_seconds) && connection->Send(request) &&
                    connection->ReadReply() / 100 == 2) {
                    held[static_cast<size_t>(t)].push_back(std::move(connection));
                } else {
                    ++failed;
                }
            }
        });
    }
    for (std::thread& thread : pool) {
        thread.join();
    }
    const double seconds = elapsed_us(start) / 1e6;
    size_t opened = 0;
    for (const auto& list : held) {
        opened += list.size();
    }
    std::printf("%.3f %zu %d\n", seconds, opened, failed.load());
    std::fflush(stdout);
    for (;;) {
        pause();  // the connections stay open until a signal ends the process
    }
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    SslCtxPtr ctx = make_context();
    if (!ctx) {
        std::fprintf(stderr, "latency_client: no TLS context\n");
        return 1;
    }
    int result = 2;
    if (mode == "repeat") {
        result = run_repeat(ctx.get(), argc, argv);
    } else if (mode == "during") {
        result = run_during(ctx.get(), argc, argv);
    } else if (mode == "newcomer") {
        result = run_newcomer(ctx.get(), argc, argv);
    } else if (mode == "hold") {
        result = run_hold(ctx.get(), argc, argv);
    }
    if (result == 2) {
        std::fprintf(stderr, "usage: see the comment at the top of latency_client.cpp\n");
    }
    return result;
}
