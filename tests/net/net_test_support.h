#pragma once

// Helpers shared by the networking tests, on top of the folders, files and log
// capture every test executable shares: child processes (the real peers:
// python3, openssl, curl), a test certificate made once per test binary, and a
// TLS server on a loopback port.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "net/http_header.h"
#include "net/rsa_key.h"
#include "net/ssl_server.h"
#include "net/ssl_socket.h"
#include "tests/support/test_support.h"

extern char** environ;

namespace qbtest {

struct ProcessResult {
    int exit_code = -1;  // -1 when killed at the time limit
    std::string out;
    std::string err;
};

// A child process with pipes on its standard streams. The destructor kills
// and reaps a child that is still running, so no test leaves one behind.
class ChildProcess {
  public:
    explicit ChildProcess(const std::vector<std::string>& argv) {
        int in[2], out[2], err[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe failed");
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, err[1], 2);
        std::vector<char*> args;
        for (const std::string& arg : argv) {
            args.push_back(const_cast<char*>(arg.c_str()));
        }
        args.push_back(nullptr);
        int rc = posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        close(out[1]);
        close(err[1]);
        in_ = in[1];
        out_ = out[0];
        err_ = err[0];
        if (rc != 0) {
            pid_ = -1;
            throw std::runtime_error("cannot start " + argv[0]);
        }
    }
    ~ChildProcess() {
        Kill();
        CloseFd(in_);
        CloseFd(out_);
        CloseFd(err_);
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    void Write(const std::string& data) {
        size_t done = 0;
        while (in_ >= 0 && done < data.size()) {
            ssize_t n = write(in_, data.data() + done, data.size() - done);
            if (n <= 0) {
                break;
            }
            done += static_cast<size_t>(n);
        }
    }
    void CloseInput() { CloseFd(in_); }

    // Reads standard output until it contains marker or ms pass; true when
    // the marker came. Each look searches only what came since the last one
    // (and a marker's length before it), so a long output costs linear time.
    bool WaitForOutput(const std::string& marker, int ms) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        size_t from = 0;
        for (;;) {
            if (out_text_.find(marker, from) != std::string::npos) {
                return true;
            }
            from = out_text_.size() >= marker.size() ? out_text_.size() - marker.size() + 1 : 0;
            int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            deadline - std::chrono::steady_clock::now())
                                            .count());
            if (left <= 0 || !Pump(left)) {
                return out_text_.find(marker, from) != std::string::npos;
            }
        }
    }

    // Collects both streams until the child ends or ms pass (then kills it).
    ProcessResult Finish(int ms) {
        CloseInput();
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (out_ >= 0 || err_ >= 0) {
            int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            deadline - std::chrono::steady_clock::now())
                                            .count());
            if (left <= 0 || !Pump(left)) {
                break;
            }
        }
        ProcessResult result;
        result.exit_code =
            Reap(std::max(0, static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                  deadline - std::chrono::steady_clock::now())
                                                  .count())));
        result.out = out_text_;
        result.err = err_text_;
        return result;
    }

    const std::string& Output() const { return out_text_; }

  private:
    static void CloseFd(int& fd) {
        if (fd >= 0) {
            close(fd);
            fd = -1;
        }
    }

    // One poll over the open output pipes; false when nothing is open or the
    // time ran out.
    bool Pump(int ms) {
        pollfd fds[2];
        int n = 0;
        if (out_ >= 0) {
            fds[n++] = {out_, POLLIN, 0};
        }
        if (err_ >= 0) {
            fds[n++] = {err_, POLLIN, 0};
        }
        if (n == 0) {
            return false;
        }
        int rc = poll(fds, static_cast<nfds_t>(n), ms);
        if (rc <= 0) {
            return false;
        }
        for (int i = 0; i < n; ++i) {
            if (fds[i].revents == 0) {
                continue;
            }
            char buffer[65536];
            ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
            bool is_out = fds[i].fd == out_;
            if (got <= 0) {
                CloseFd(is_out ? out_ : err_);
            } else {
                (is_out ? out_text_ : err_text_).append(buffer, static_cast<size_t>(got));
            }
        }
        return true;
    }

    int Reap(int ms) {
        if (pid_ <= 0) {
            return -1;
        }
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        int status = 0;
        for (;;) {
            pid_t done = waitpid(pid_, &status, WNOHANG);
            if (done == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            if (std::chrono::steady_clock::now() >= deadline) {
                Kill();
                return -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    void Kill() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }

    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    int err_ = -1;
    std::string out_text_;
    std::string err_text_;
};

inline ProcessResult run_process(const std::vector<std::string>& argv, const std::string& input,
                                 int ms = 60000) {
    ChildProcess child(argv);
    child.Write(input);
    return child.Finish(ms);
}

// The server certificate (key and certificate in one PEM file), made once per
// test binary: key generation is the slow step.
class TestCertificate {
  public:
    static const TestCertificate& Get() {
        static TestCertificate instance;
        return instance;
    }
    const std::string& path() const { return path_; }

  private:
    TestCertificate() {
        path_ = dir_.File("server.pem");
        RsaKey key;
        if (!key.GenerateCertificateFile(path_.c_str(), nullptr, 2048)) {
            throw std::runtime_error("cannot make the test certificate");
        }
    }
    TempDir dir_;
    std::string path_;
};

// A server class running Serve on a thread of its own, bound to a loopback
// port the system picks.
template <typename Server>
class RunningServer {
  public:
    explicit RunningServer(xServerUrlDispatcher* dispatcher, int min_version = TLS1_VERSION,
                           int handshake_ms = kHandshakeTimeoutMs,
                           int idle_ms = kIdleConnectionTimeoutMs)
        : RunningServer(dispatcher, ServerTimeouts{handshake_ms, idle_ms}, min_version) {}
    // loops: event loops to run (0: one per processor).
    RunningServer(xServerUrlDispatcher* dispatcher, const ServerTimeouts& timeouts,
                  int min_version = TLS1_VERSION, int loops = 0)
        : server_(dispatcher) {
        xSSLSocket::InitLibrary();
        xHttpHeader::InitStatusTexts();
        if (!server_.InitContext(TestCertificate::Get().path().c_str(), "", min_version)) {
            throw std::runtime_error("cannot load the test certificate");
        }
        server_.SetAddress("127.0.0.1", 0);
        server_.SetTimeouts(timeouts);
        if (server_.GetTempDir().empty()) {
            // Bodies and replies beyond the memory buffers go to scratch files.
            server_.SetTempDir(temp_.path());
        }
        server_.SetLoopCount(loops);
        thread_ = std::thread([this] {
            server_.Serve();
            serve_ended_ = true;
        });
        // Serve binds its port or returns: one of them comes (port 0 then
        // tells the test). No count of looks: a loaded machine may take long.
        while (server_.GetBoundPort() == 0 && !serve_ended_.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        port_ = server_.GetBoundPort();
    }
    ~RunningServer() { Stop(); }
    RunningServer(const RunningServer&) = delete;
    RunningServer& operator=(const RunningServer&) = delete;

    void Stop() {
        if (thread_.joinable()) {
            server_.Stop();
            thread_.join();
        }
    }
    int port() const { return port_; }
    Server& server() { return server_; }

  private:
    TempDir temp_;  // outlives the server
    Server server_;
    std::atomic<bool> serve_ended_{false};
    std::thread thread_;
    int port_ = 0;
};

// A TCP port on loopback that was free a moment ago (for peers that cannot
// report the port they bound).
inline int free_port() {
    xSocket probe;
    if (!probe.Create("127.0.0.1", 0)) {
        return 0;
    }
    return probe.GetLocalPort();
}

// A TCP port on loopback where connects are refused for as long as it
// lives: bound by a socket that does not listen, so another program's
// server (tests run side by side) is not given it meanwhile.
class RefusingPort {
  public:
    RefusingPort() { probe_.Create("127.0.0.1", 0); }
    int port() const { return probe_.IsValid() ? probe_.GetLocalPort() : 0; }

  private:
    xSocket probe_;
};

inline std::string from_hex(const std::string& hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    }
    return out;
}

// Occurrences of needle in text.
inline size_t occurrences(const std::string& text, const std::string& needle) {
    size_t count = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
        ++count;
    }
    return count;
}

// Lines of text that start with prefix, without the prefix.
inline std::vector<std::string> lines_with(const std::string& text, const std::string& prefix) {
    std::vector<std::string> found;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, prefix.size(), prefix) == 0) {
            found.push_back(line.substr(prefix.size()));
        }
    }
    return found;
}

// This process's handle of the connection whose peer has local port
// `port` (the server's end of a client's connection); -1 when there is none
// (yet).
inline int handle_of_peer(int port) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::stoi(entry.path().filename().string());
        sockaddr_storage address{};
        socklen_t size = sizeof address;
        if (getpeername(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0 &&
            address.ss_family == AF_INET &&
            ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port) == port) {
            return fd;
        }
    }
    return -1;
}

}  // namespace qbtest
