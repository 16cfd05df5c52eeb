#pragma once

// Helpers every test executable shares: a temporary folder owned by one test,
// whole-file reads and writes, file modes, shell commands, a child process
// with a file size limit, and a capture of the log through the memory ring.

#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

#include "foundation/circular_buffer.h"
#include "foundation/debug_log.h"

namespace qbtest {

// A fresh folder under the system's temporary folder, removed with all its
// content when the object ends. Throws when no folder can be made, so a test
// never runs against a missing or shared folder.
class TempDir {
  public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "qbtest_XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp " + pattern + ": " + std::strerror(errno));
        }
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string File(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

// The whole content of a file; empty when it cannot be read.
inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

// Replaces the content of a file (made when missing) with `bytes`.
inline void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The permission bits of a file; 0 when it does not exist.
inline unsigned file_mode(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0u;
}

// Standard output and error of a shell command.
inline std::string run_command(const std::string& command) {
    std::string out;
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (!pipe) {
        return "<popen failed>";
    }
    char buffer[512];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        out.append(buffer, n);
    }
    pclose(pipe);
    return out;
}

// Runs |body| in a child process whose files may grow to |limit_bytes| only,
// so a write beyond it fails (EFBIG) as on a full disk. True when |body|
// returned true in the child.
template <typename Body>
bool run_with_file_size_limit(rlim_t limit_bytes, Body body) {
    pid_t child = fork();
    if (child < 0) {
        return false;
    }
    if (child == 0) {
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit = {limit_bytes, limit_bytes};
        setrlimit(RLIMIT_FSIZE, &limit);
        _exit(body() ? 0 : 1);
    }
    int status = 0;
    return waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Runs |body| in a child process and kills it with SIGKILL once it called
// the |hold| function it is given (which tells the test through a pipe and
// never returns): a writer cut off exactly where the test wants it, as by a
// crash, with everything it holds still open. False when |body| returned
// without calling it.
template <typename Body>
bool run_until_killed(Body body) {
    int fds[2];
    if (pipe(fds) != 0) {
        return false;
    }
    const pid_t child = fork();
    if (child < 0) {
        close(fds[0]);
        close(fds[1]);
        return false;
    }
    if (child == 0) {
        close(fds[0]);
        const auto hold = [&fds] {
            const char ready = 1;
            if (write(fds[1], &ready, 1) == 1) {
                for (;;) {
                    pause();
                }
            }
            _exit(1);
        };
        body(hold);
        _exit(1);
    }
    close(fds[1]);
    char ready = 0;
    const bool reported = read(fds[0], &ready, 1) == 1;
    close(fds[0]);
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    return reported;
}

// Routes the log into a fresh ring of `capacity` bytes at `level` for the life
// of the object. Every target is removed at the start and at the end, so a
// test sees only its own lines and leaves no log state behind.
class LogCapture {
  public:
    explicit LogCapture(int level = 5, int capacity = 1 << 20) {
        debug_log_remove_all_targets();
        debug_log_set_buffer(std::make_unique<CircularBuffer>(capacity));
        debug_log_add_target(kLogTargetMemory, level);
    }
    ~LogCapture() {
        debug_log_remove_all_targets();
        debug_log_set_buffer(nullptr);  // still installed when the level was set to 0
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::string Text() const { return CurrentText(); }
    // The ring's text, whichever capture installed it.
    static std::string CurrentText() {
        std::string text;
        if (debug_log_buffer != nullptr) {
            debug_log_buffer->GetText(text);
        }
        return text;
    }
    bool Contains(const std::string& needle) const {
        return Text().find(needle) != std::string::npos;
    }
    // Waits until the log holds `needle`: other threads may still be writing.
    bool WaitFor(const std::string& needle, int ms = 10000) const {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (!Contains(needle)) {
            if (std::chrono::steady_clock::now() >= deadline) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }
};

// Seconds of CPU time the calling thread has used. A bound on work done in
// the calling thread (one that tells linear from quadratic work) holds on
// this clock however loaded the machine is; wall-clock time grows with the
// load.
inline double thread_cpu_seconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// The calling thread's kernel id, as wait_until_in_syscall takes it.
inline pid_t current_thread_id() {
    return static_cast<pid_t>(syscall(SYS_gettid));
}

// Waits until thread `tid` of this process sleeps in system call `number`
// (SYS_accept4, SYS_futex, ...), as /proc tells: another thread's next step
// then meets it there. False when the thread has ended or does not sleep
// there within `ms`.
inline bool wait_until_in_syscall(pid_t tid, long number, int ms = 60000) {
    const std::string path = "/proc/self/task/" + std::to_string(tid) + "/syscall";
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        // "running", or the number of the call the thread sleeps in and its
        // arguments.
        const std::string state = read_file(path);
        if (state.empty()) {
            return false;
        }
        if (state != "running\n" && std::strtol(state.c_str(), nullptr, 10) == number) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Waits until check() holds, looking every 10 ms for up to `ms`; the last
// look's result. A test asserts the state it waits for, not a log line that
// comes before it.
template <typename Check>
bool wait_for(Check check, int ms = 120000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!check()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return check();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Lower-case hexadecimal of bytes, from a table of its own so that tests do
// not check the project's hex digits with themselves.
inline std::string to_hex(const unsigned char* bytes, size_t n) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(n * 2);
    for (size_t i = 0; i < n; ++i) {
        out += kHex[bytes[i] >> 4];
        out += kHex[bytes[i] & 15];
    }
    return out;
}

inline std::string to_hex(const std::string& data) {
    return to_hex(reinterpret_cast<const unsigned char*>(data.data()), data.size());
}

}  // namespace qbtest
