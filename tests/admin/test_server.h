#pragma once

// A real QbSyncServer for the administration tool's tests: its own temporary
// home (QUILLBOXPRO_HOME), a "sync_server.ini" with a known admin password,
// console output in a log file, and a process that is stopped with the test
// (and killed with the test process if that one dies first).

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/test_support.h"

#ifndef QB_SERVER_PATH
#error "QB_SERVER_PATH must name the QbSyncServer program"
#endif

namespace qbtest {

inline constexpr char kAdminPassword[] = "admin test password";
// Lower-case hex SHA-256 of "admin:" + kAdminPassword, computed by sha256sum.
inline std::string admin_password_hash() {
    std::string out =
        run_command(std::string("printf '%s' 'admin:") + kAdminPassword + "' | sha256sum");
    return out.substr(0, 64);
}

class TestServer {
  public:
    // Writes the configuration; Start runs the program.
    TestServer() {
        make_dir(home_.path() + "/.quillbox");
        write_file(DataDir() + "sync_server.ini",
                   "[Security]\nDefaultAdminHash=" + admin_password_hash() + "\n\n");
    }
    ~TestServer() { Stop(); }
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    std::string DataDir() const { return home_.path() + "/.quillbox/"; }
    std::string LogPath() const { return home_.path() + "/server.log"; }
    std::string Log() const { return read_file(LogPath()); }
    int port() const { return port_; }

    // Starts the server on `port` (0: one the system picks) and waits until
    // it listens. False when it ends or does not listen within 120 s.
    bool Start(int port = 0) {
        Stop();
        write_file(LogPath(), "");
        std::vector<std::string> args = {QB_SERVER_PATH, "--port", std::to_string(port)};
        std::vector<std::string> env = {"QUILLBOXPRO_HOME=" + home_.path(), "TZ=UTC"};
        for (char** e = environ; *e != nullptr; ++e) {
            if (std::strncmp(*e, "QUILLBOXPRO_HOME=", 17) != 0 &&
                std::strncmp(*e, "NOTIFY_SOCKET=", 14) != 0) {
                env.push_back(*e);
            }
        }
        std::vector<char*> argv;
        for (std::string& a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (std::string& e : env) {
            envp.push_back(e.data());
        }
        envp.push_back(nullptr);
        int log = open(LogPath().c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        pid_t parent = getpid();
        pid_ = fork();
        if (pid_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != parent) {
                _exit(127);
            }
            dup2(log, 1);
            dup2(log, 2);
            int null = open("/dev/null", O_RDONLY);
            dup2(null, 0);
            if (chdir(home_.path().c_str()) != 0) {
                _exit(127);
            }
            execve(argv[0], argv.data(), envp.data());
            _exit(127);
        }
        close(log);
        if (pid_ < 0) {
            return false;
        }
        const std::string banner = "started on port: ";
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (std::chrono::steady_clock::now() < deadline) {
            const std::string log_text = Log();
            const size_t at = log_text.find(banner);
            if (at != std::string::npos && log_text.find('\n', at) != std::string::npos) {
                port_ = std::atoi(log_text.c_str() + at + banner.size());
                return true;
            }
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    // SIGTERM, then waits for the exit (SIGKILL after 60 s).
    void Stop() {
        if (pid_ <= 0) {
            return;
        }
        kill(pid_, SIGTERM);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        int status = 0;
        while (waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() >= deadline) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        pid_ = -1;
    }

    // The next start generates a new certificate.
    void ForgetCertificate() { std::remove((DataDir() + "server.pem").c_str()); }

  private:
    static void make_dir(const std::string& path) { mkdir(path.c_str(), 0700); }

    TempDir home_;
    pid_t pid_ = -1;
    int port_ = 0;
};

// Tests that share one server, started once for their suite.
class SharedServerTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        server_ = new TestServer();
        ASSERT_TRUE(server_->Start()) << server_->Log();
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    static inline TestServer* server_ = nullptr;
};

}  // namespace qbtest
