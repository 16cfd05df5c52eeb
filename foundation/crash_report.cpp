#include "foundation/crash_report.h"

#include <cxxabi.h>
#include <execinfo.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>

#include "foundation/circular_buffer.h"
#include "foundation/debug_log.h"
#include "foundation/text_helpers.h"
#include "foundation/thread.h"
#include "foundation/timestamp.h"

namespace {

const int kCrashSignals[] = {SIGABRT, SIGFPE, SIGINT, SIGILL, SIGSEGV, SIGBUS};

// Written by install_crash_handler before a crash can use them; read only by
// the handler. Plain storage with no destructor, so a crash during process exit
// still finds them.
char g_crash_log_path[4096];
std::atomic<CrashHeaderCallback> g_header_callback{nullptr};
std::atomic<CrashDoneCallback> g_done_callback{nullptr};

// The thread writing the report (0 while none), so that a second crash ends the
// process at once instead of writing a second report over the first.
std::atomic<uint32_t> g_crashing_thread{0};

// Size of the alternate stack of the installing thread, on which a stack
// overflow still gets its report. The report formats lines in 10 KB stack
// buffers, so the system's minimum is far too small.
constexpr size_t kAltStackSize = 256 * 1024;

void set_signal_action(int sig, void (*handler)(int), int flags) {
    struct sigaction action;
    memset(&action, 0, sizeof(action));
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = flags;
    sigaction(sig, &action, nullptr);
}

// Re-raises `sig` with its default action: it is delivered once the handler
// returns (the signal is blocked while its handler runs), ending the process.
void end_with_signal(int sig) {
    set_signal_action(sig, SIG_DFL, 0);
    raise(sig);
}

// "module(mangled+0x1f) [0x...]" with the name demangled where possible.
std::string describe_frame(const char* symbol) {
    std::string text = symbol;
    const size_t open = text.find('(');
    const size_t plus = text.find('+', open == std::string::npos ? 0 : open);
    if (open == std::string::npos || plus == std::string::npos || plus <= open + 1) {
        return text;
    }
    const std::string mangled = text.substr(open + 1, plus - open - 1);
    int status = 0;
    char* demangled = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
    if (status == 0 && demangled != nullptr) {
        text.replace(open + 1, mangled.size(), demangled);
    }
    free(demangled);
    return text;
}

// The PRETTY_NAME of an os-release file, unquoted; empty when there is none.
std::string read_pretty_name(const char* path) {
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        static const char kKey[] = "PRETTY_NAME=";
        if (line.compare(0, sizeof(kKey) - 1, kKey) != 0) {
            continue;
        }
        std::string value = line.substr(sizeof(kKey) - 1);
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
            value.back() == value.front()) {
            value = value.substr(1, value.size() - 2);
        }
        std::string out;
        for (size_t i = 0; i < value.size(); ++i) {
            if (value[i] == '\\' && i + 1 < value.size()) {
                ++i;
            }
            out += value[i];
        }
        return out;
    }
    return std::string();
}

}  // namespace

std::string make_crash_log_path(const char* directory, const char* prefix, time_t when) {
    struct tm local;
    localtime_r(&when, &local);
    char stamp[32];
    snprintf(stamp, sizeof(stamp), "%02d%02d%02d_%02d%02d%02d", local.tm_year % 100,
             local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    std::string path = directory != nullptr ? directory : "";
    path += prefix != nullptr ? prefix : "";
    path += stamp;
    path += ".log";
    return path;
}

void install_crash_handler(const char* prefix, const char* directory, CrashHeaderCallback header,
                           CrashDoneCallback done) {
    const std::string path = make_crash_log_path(directory, prefix, time(nullptr));
    snprintf(g_crash_log_path, sizeof(g_crash_log_path), "%s", path.c_str());
    g_header_callback.store(header);
    g_done_callback.store(done);

    static std::once_flag once;
    std::call_once(once, [] {
        // The first backtrace loads the unwinder; do it now, not in a crash.
        void* frames[4];
        backtrace(frames, 4);

        // A mapping of its own, never unmapped: a sanitizer runtime that
        // unmaps a thread's alternate stack when the thread ends may do so
        // without harm.
        void* memory = mmap(nullptr, kAltStackSize, PROT_READ | PROT_WRITE,
                            MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (memory != MAP_FAILED) {
            stack_t stack;
            memset(&stack, 0, sizeof(stack));
            stack.ss_sp = memory;
            stack.ss_size = kAltStackSize;
            stack.ss_flags = 0;
            sigaltstack(&stack, nullptr);
        }

        for (int sig : kCrashSignals) {
            set_signal_action(sig, &on_crash_signal, SA_ONSTACK);
        }
    });
}

void on_crash_signal(int signal) {
    const uint32_t self = Thread::CurrentThreadId();
    uint32_t owner = 0;
    if (!g_crashing_thread.compare_exchange_strong(owner, self)) {
        if (owner == self) {
            end_with_signal(signal);  // the report itself failed
            return;
        }
        // Another thread is writing the report and will end the process.
        for (;;) {
            pause();
        }
    }
    // The crashing thread's collected lines and the console text still
    // pending come first, so the report ends the log as it should.
    debug_log_flush_for_crash();
    write_crash_report(signal, true);
    if (CrashDoneCallback done = g_done_callback.load()) {
        done();
    }
    debug_log_remove_all_targets();
    end_with_signal(signal);
}

void write_crash_report(int signal, bool with_call_stack) {
    if (CrashHeaderCallback header = g_header_callback.load()) {
        std::string text = header(signal);
        // debug_log adds its own time stamp in place of the first line's.
        if (text.size() > static_cast<size_t>(kLogTimeLength)) {
            text.erase(0, kLogTimeLength);
        }
        replace_all(text, "\r\n", "\n");
        debug_log(4, "%s", text.c_str());
    }
    if (with_call_stack) {
        dump_crash_backtrace(true);
    }
    DebugLogLock log_lock;  // keeps the ring installed while it is dumped
    if (debug_log_buffer != nullptr) {
        debug_log_buffer->DumpToFile(g_crash_log_path);
    }
}

void dump_crash_backtrace(bool framed) {
    if (framed) {
        debug_log(4, "Crash backtrace:\n------------------\n\n");
    }
    void* frames[128];
    const int count = backtrace(frames, 128);
    char** symbols = backtrace_symbols(frames, count);
    for (int i = 0; i < count; ++i) {
        if (symbols != nullptr) {
            debug_log(4, "%s\n", describe_frame(symbols[i]).c_str());
        } else {
            debug_log(4, "%p\n", frames[i]);
        }
    }
    free(symbols);
    if (framed) {
        debug_log(4, "\n------------------\n");
    }
}

const char* signal_name(int signal) {
    switch (signal) {
        case SIGINT:
            return "SIGINT";
        case SIGILL:
            return "SIGILL";
        case SIGFPE:
            return "SIGFPE";
        case SIGSEGV:
            return "SIGSEGV";
        case SIGABRT:
            return "SIGABRT";
        case SIGBUS:
            return "SIGBUS";
        default:
            return "unknown";
    }
}

std::string make_program_crash_header(const char* program, const char* version, const char* built,
                                      int signal) {
    std::string date = Timestamp::Now().ToText();
    std::string header = debug_log_format("VERSION INFO: %s %s\n", program, version);
    if (signal <= 0) {
        header += debug_log_format("Debug log created on: %s\n", date.c_str());
    } else {
        header += debug_log_format("Crashed on: %s (signal: %d, %s)\n", date.c_str(), signal,
                                   signal_name(signal));
    }
    header += debug_log_format("Build INFO: %s (%d-bit) [Built on: %s]\n", "Linux",
                               static_cast<int>(sizeof(void*) * 8), built);
    header += debug_log_format("OS: %s\n", get_os_version_string().c_str());
    return header;
}

std::string get_os_version_string() {
    std::string text = read_pretty_name("/etc/os-release");
    if (text.empty()) {
        text = read_pretty_name("/usr/lib/os-release");
    }
    struct utsname names;
    if (uname(&names) == 0) {
        if (!text.empty()) {
            text += ", ";
        }
        text += names.sysname;
        text += ' ';
        text += names.release;
    } else if (text.empty()) {
        text = "Linux (unknown)";
    }
    bool is64 = false;
    is_64bit_os(is64);
    text += is64 ? " 64-bit" : " 32-bit";
    return text;
}

bool is_64bit_os(bool& out) {
    // A 64-bit program runs only on a 64-bit system; a 32-bit one asks the kernel.
    out = sizeof(void*) == 8;
    if (!out) {
        struct utsname names;
        out = uname(&names) == 0 && strstr(names.machine, "64") != nullptr;
    }
    return true;
}

void ignore_sigpipe() {
    set_signal_action(SIGPIPE, SIG_IGN, 0);
}

void ignore_file_size_signal() {
    set_signal_action(SIGXFSZ, SIG_IGN, 0);
}
