#include "foundation/debug_log.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "foundation/circular_buffer.h"
#include "foundation/file64.h"

CircularBuffer* debug_log_buffer = nullptr;

namespace {

// Target levels. Read without the lock on every message (the fast reject);
// written only under the log lock.
constinit std::atomic<int> g_fileLevel{0};
constinit std::atomic<int> g_memoryLevel{0};
constinit std::atomic<int> g_consoleLevel{0};

struct LogState {
    // The log lock: guards the log file, the debug_log_buffer pointer (and the
    // ring's deletion) and the delivery of a line to the targets, so that no
    // target is closed or freed while a line is written to it. Recursive: a
    // target change logs through debug_log, and so does a failing write to the
    // log file. Always taken before a ring's own lock.
    std::recursive_mutex lock;
    File64 logFile;
};

// Never destroyed: threads may still log while the process exits.
LogState& log_state() {
    static LogState* state = new LogState;
    return *state;
}

// Set while this thread writes a line to the log file, so that the report of a
// failing write reaches the other targets but never the file again.
thread_local bool t_writingLogFile = false;

void deliver(int level, const char* line) {
    LogState& state = log_state();
    std::lock_guard<std::recursive_mutex> guard(state.lock);
    if (g_fileLevel.load(std::memory_order_relaxed) >= level && !t_writingLogFile &&
        state.logFile.IsOpen()) {
        t_writingLogFile = true;
        state.logFile.Write(line, static_cast<int>(strlen(line)));
        t_writingLogFile = false;
    }
    if (g_memoryLevel.load(std::memory_order_relaxed) >= level && debug_log_buffer != nullptr) {
        debug_log_buffer->Append(line);
    }
    if (g_consoleLevel.load(std::memory_order_relaxed) >= level) {
        fputs(line, stdout);
        fflush(stdout);
    }
}

// Called with the log lock held.
void open_log_file(LogState& state, int level, const char* path) {
    // Nothing reaches the file target while it changes.
    g_fileLevel.store(0, std::memory_order_relaxed);
    state.logFile.Close();  // its lock goes with the handle

    if (path != nullptr && *path != '\0') {
        for (int i = 0; i < 10; ++i) {
            std::string name = path;
            if (i > 0) {
                name += '.';
                name += static_cast<char>('0' + i);
            }
            // A name whose file another handle keeps locked cannot be opened
            // for writing, so another instance's live log is never emptied:
            // File64::Open truncates only under a lock, and a log is written
            // only while its exclusive lock is held.
            if (state.logFile.Open(name, kFileWrite | kFileShareRead | kFileCreate,
                                   kFileModePrivate) &&
                state.logFile.Lock(true)) {
                debug_log(4, "Added log file target:%s\n", name.c_str());
                g_fileLevel.store(level, std::memory_order_relaxed);
                return;
            }
            state.logFile.Close();
        }
    }
    debug_log(2, "Failed to open log file target:%s\n", path != nullptr ? path : "");
}

}  // namespace

bool debug_log_level_enabled(int level) {
    return g_fileLevel.load(std::memory_order_relaxed) >= level ||
           g_memoryLevel.load(std::memory_order_relaxed) >= level ||
           g_consoleLevel.load(std::memory_order_relaxed) >= level;
}

void debug_log(int level, const char* format, ...) {
    if (!debug_log_level_enabled(level)) {
        return;
    }
    char line[kLogLineSize];
    va_list args;
    va_start(args, format);
    format_log_line(level, line, kLogLineSize, format, args);
    va_end(args);
    deliver(level, line);
}

void debug_log_add_target(int target, int level, const char* path) {
    LogState& state = log_state();
    std::lock_guard<std::recursive_mutex> guard(state.lock);
    switch (target) {
        case kLogTargetMemory:
            g_memoryLevel.store(level, std::memory_order_relaxed);
            break;
        case kLogTargetConsole:
            g_consoleLevel.store(level, std::memory_order_relaxed);
            break;
        case kLogTargetFile:
            open_log_file(state, level, path);
            break;
        default:
            break;
    }
}

void debug_log_remove_target(int target) {
    LogState& state = log_state();
    std::lock_guard<std::recursive_mutex> guard(state.lock);
    switch (target) {
        case kLogTargetFile:
            if (g_fileLevel.load(std::memory_order_relaxed) != 0) {
                g_fileLevel.store(0, std::memory_order_relaxed);
                state.logFile.Close();
            }
            break;
        case kLogTargetConsole:
            g_consoleLevel.store(0, std::memory_order_relaxed);
            break;
        case kLogTargetMemory:
            if (g_memoryLevel.load(std::memory_order_relaxed) != 0) {
                g_memoryLevel.store(0, std::memory_order_relaxed);
                delete debug_log_buffer;
                debug_log_buffer = nullptr;
            }
            break;
        default:
            break;
    }
}

void debug_log_remove_all_targets() {
    debug_log_remove_target(kLogTargetFile);
    debug_log_remove_target(kLogTargetConsole);
    debug_log_remove_target(kLogTargetMemory);
}

bool debug_log_has_target(int target) {
    switch (target) {
        case kLogTargetMemory:
            return g_memoryLevel.load(std::memory_order_relaxed) != 0;
        case kLogTargetConsole:
            return g_consoleLevel.load(std::memory_order_relaxed) != 0;
        case kLogTargetFile:
            return g_fileLevel.load(std::memory_order_relaxed) != 0;
        default:
            return false;
    }
}

bool debug_log_any_target() {
    return debug_log_has_target(kLogTargetMemory) || debug_log_has_target(kLogTargetConsole) ||
           debug_log_has_target(kLogTargetFile);
}

std::string debug_log_format(const char* format, ...) {
    char line[kLogLineSize - 1];
    va_list args;
    va_start(args, format);
    format_log_line(4, line, static_cast<int>(sizeof(line)), format, args);
    va_end(args);
    return std::string(line);
}

void format_log_time(char* buffer) {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    struct tm local;
    localtime_r(&now.tv_sec, &local);
    const unsigned ms = static_cast<unsigned>(now.tv_nsec / 1000000);
    // Every field is in range, so the stamp is exactly 13 characters.
    snprintf(buffer, kLogTimeLength + 1, "%02u:%02u:%02u.%03u ",
             static_cast<unsigned>(local.tm_hour) % 100u,
             static_cast<unsigned>(local.tm_min) % 100u, static_cast<unsigned>(local.tm_sec) % 100u,
             ms % 1000u);
}

void format_log_line(int level, char* buffer, int length, const char* format, va_list args) {
    if (length < kLogTimeLength + 2) {
        if (length > 0) {
            buffer[0] = '\0';
        }
        return;
    }
    format_log_time(buffer);
    int pos = kLogTimeLength;
    if (level <= 2) {
        static const char kErrorWord[] = "Error: ";
        int n = static_cast<int>(sizeof(kErrorWord)) - 1;
        if (n > length - kLogTimeLength - 1) {
            n = length - kLogTimeLength - 1;
        }
        memcpy(buffer + pos, kErrorWord, static_cast<size_t>(n));
        pos += n;
        buffer[pos] = '\0';
    }
    // One byte stays free for the CR inserted before a final line feed.
    const int room = length - pos - 1;
    if (room > 0) {
        vsnprintf(buffer + pos, static_cast<size_t>(room), format, args);
    }
    buffer[length - 1] = '\0';

    char* lf = strrchr(buffer, '\n');
    if (lf != nullptr && lf[1] == '\0') {
        lf[0] = '\r';
        lf[1] = '\n';
        lf[2] = '\0';
    }
}

DebugLogLock::DebugLogLock() {
    log_state().lock.lock();
}

DebugLogLock::~DebugLogLock() {
    log_state().lock.unlock();
}

ScopeTrace::ScopeTrace(const char* name) : name_(name != nullptr ? name : "") {
    debug_log(4, "%s BEGIN\n", name_.c_str());
}

ScopeTrace::~ScopeTrace() {
    debug_log(4, "%s END\n", name_.c_str());
}
