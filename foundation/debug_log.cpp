#include "foundation/debug_log.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "foundation/circular_buffer.h"
#include "foundation/disk_room.h"
#include "foundation/file64.h"

namespace {

// The address of LogState::ring, published read-only as debug_log_buffer.
// Written only under the log lock.
CircularBuffer* g_ring_address = nullptr;

}  // namespace

constinit CircularBuffer* const& debug_log_buffer = g_ring_address;

namespace {

// Target levels. Read without the lock on every message (the fast reject);
// written only under the log lock.
constinit std::atomic<int> g_file_level{0};
constinit std::atomic<int> g_memory_level{0};
constinit std::atomic<int> g_console_level{0};

struct LogState {
    // The log lock: guards the log file, the ring and its address
    // debug_log_buffer, and the delivery of lines to the targets, so that no
    // target is closed or freed while a line is written to it. Recursive: a
    // target change logs through debug_log, and so does a failing write to the
    // log file. Always taken before a ring's own lock and before console_lock.
    std::recursive_mutex lock;
    File64 log_file;
    std::unique_ptr<CircularBuffer> ring;  // the memory target's; may be null

    // Guards console (the text not yet written to standard output),
    // writer_started and writer_waiting; the writer thread waits on console_ready.
    std::mutex console_lock;
    std::condition_variable console_ready;
    std::string console;
    bool writer_started = false;
    bool writer_waiting = false;
};

// Never destroyed: threads may still log while the process exits.
LogState& log_state() {
    static LogState* state = new LogState;
    return *state;
}

// Set while this thread writes a line to the log file, so that the report of a
// failing write reaches the other targets but never the file again.
thread_local bool t_writing_log_file = false;

// The batch of a thread that holds a DebugLogBatch: the text each target is
// still to get.
struct ThreadBatch {
    bool active = false;
    std::string file;
    std::string ring;
    std::string console;
    size_t Size() const { return file.size() + ring.size() + console.size(); }
};
thread_local ThreadBatch t_batch;

// A batch that grows past this is published at once.
constexpr size_t kMaxBatchBytes = 16 * 1024;
// Console text pending beyond this is written by its publisher itself.
constexpr size_t kMaxPendingConsole = 4 * 1024 * 1024;
// The writer gathers console text this long after it is woken: each round
// costs a wake-up, a sleep and a write to standard output (a pipe or a
// terminal), so a busy server writes its lines in a hundred rounds a second
// at most instead of one round a request.
constexpr auto kWriterGather = std::chrono::milliseconds(10);

// Writes text to standard output after whatever stdio holds.
void write_console(const std::string& text) {
    if (!text.empty()) {
        fwrite(text.data(), 1, text.size(), stdout);
        fflush(stdout);
    }
}

// Writes the pending console text on the calling thread.
void flush_console(LogState& state) {
    std::string text;
    {
        std::lock_guard<std::mutex> guard(state.console_lock);
        text.swap(state.console);
    }
    write_console(text);
}

void console_writer() {
    LogState& state = log_state();
    std::string text;
    for (;;) {
        {
            std::unique_lock<std::mutex> guard(state.console_lock);
            state.writer_waiting = true;
            state.console_ready.wait(guard, [&state] { return !state.console.empty(); });
            state.writer_waiting = false;
        }
        std::this_thread::sleep_for(kWriterGather);
        {
            std::lock_guard<std::mutex> guard(state.console_lock);
            text.swap(state.console);
        }
        write_console(text);
        text.clear();
    }
}

void start_console_writer(LogState& state) {
    // Made with every signal blocked, so no process signal is ever delivered
    // to it (the signal thread takes them). It lives until the process ends.
    sigset_t all;
    sigset_t old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    try {
        std::thread(console_writer).detach();
        state.writer_started = true;
        std::atexit([] { flush_console(log_state()); });
    } catch (const std::system_error&) {
        // No writer: published console text is written by its publisher.
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

// Hands console text of a published batch to the writer (called with the log
// lock held, so console text keeps the order of delivery).
void queue_console(LogState& state, const std::string& text) {
    bool wake = false;
    {
        std::lock_guard<std::mutex> guard(state.console_lock);
        if (!state.writer_started) {
            start_console_writer(state);
        }
        if (!state.writer_started) {
            state.console += text;
            std::string now;
            now.swap(state.console);
            write_console(now);
            return;
        }
        wake = state.console.empty() && state.writer_waiting;
        state.console += text;
        if (state.console.size() > kMaxPendingConsole) {
            // The reader of standard output does not keep up: the publisher
            // waits for it instead of the text growing without bound.
            std::string now;
            now.swap(state.console);
            write_console(now);
            return;
        }
    }
    if (wake) {
        state.console_ready.notify_one();
    }
}

// Makes `ring` the memory target's ring, deleting the one before; called with
// the log lock held.
void replace_ring(LogState& state, std::unique_ptr<CircularBuffer> ring) {
    g_ring_address = ring.get();
    state.ring = std::move(ring);
}

// Delivers text to the targets; called with the log lock held.
void deliver_text(LogState& state, const std::string& file, const std::string& ring,
                  const std::string& console, bool console_now) {
    if (!file.empty() && !t_writing_log_file && state.log_file.IsOpen()) {
        t_writing_log_file = true;
        // The log's own file failing is not the failure of the writes the
        // thread noted (disk_room.h): that stays as it was.
        const int noted = take_write_failure();
        state.log_file.Write(file.data(), static_cast<int>(file.size()));
        take_write_failure();
        if (noted != 0) {
            note_write_failure(noted);
        }
        t_writing_log_file = false;
    }
    if (!ring.empty() && debug_log_buffer != nullptr) {
        debug_log_buffer->Append(ring.c_str());
    }
    if (console.empty()) {
        return;
    }
    if (console_now) {
        std::string text;
        {
            std::lock_guard<std::mutex> guard(state.console_lock);
            state.console += console;
            text.swap(state.console);
        }
        write_console(text);
    } else {
        queue_console(state, console);
    }
}

void publish_batch() {
    ThreadBatch& batch = t_batch;
    if (batch.Size() == 0) {
        return;
    }
    LogState& state = log_state();
    {
        std::lock_guard<std::recursive_mutex> guard(state.lock);
        deliver_text(state, batch.file, batch.ring, batch.console, false);
    }
    batch.file.clear();
    batch.ring.clear();
    batch.console.clear();
}

void deliver(int level, const char* line) {
    const bool to_file = g_file_level.load(std::memory_order_relaxed) >= level;
    const bool to_ring = g_memory_level.load(std::memory_order_relaxed) >= level;
    const bool to_console = g_console_level.load(std::memory_order_relaxed) >= level;
    ThreadBatch& batch = t_batch;
    if (batch.active) {
        const std::string_view text(line);
        if (to_file) {
            batch.file += text;
        }
        if (to_ring) {
            batch.ring += text;
        }
        if (to_console) {
            batch.console += text;
        }
        if (batch.Size() > kMaxBatchBytes) {
            publish_batch();
        }
        return;
    }
    static const std::string kNone;
    const std::string text(line);
    LogState& state = log_state();
    std::lock_guard<std::recursive_mutex> guard(state.lock);
    deliver_text(state, to_file ? text : kNone, to_ring ? text : kNone, to_console ? text : kNone,
                 true);
}

// Called with the log lock held.
void open_log_file(LogState& state, int level, const char* path) {
    // Nothing reaches the file target while it changes.
    g_file_level.store(0, std::memory_order_relaxed);
    state.log_file.Close();  // its lock goes with the handle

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
            if (state.log_file.Open(name, kFileWrite | kFileShareRead | kFileCreate,
                                    kFileModePrivate) &&
                state.log_file.Lock(true)) {
                debug_log(4, "Added log file target:%s\n", name.c_str());
                g_file_level.store(level, std::memory_order_relaxed);
                return;
            }
            state.log_file.Close();
        }
    }
    debug_log(2, "Failed to open log file target:%s\n", path != nullptr ? path : "");
}

}  // namespace

bool debug_log_level_enabled(int level) {
    return g_file_level.load(std::memory_order_relaxed) >= level ||
           g_memory_level.load(std::memory_order_relaxed) >= level ||
           g_console_level.load(std::memory_order_relaxed) >= level;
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

void debug_log_set_buffer(std::unique_ptr<CircularBuffer> ring) {
    LogState& state = log_state();
    std::lock_guard<std::recursive_mutex> guard(state.lock);
    replace_ring(state, std::move(ring));
}

void debug_log_add_target(int target, int level, const char* path) {
    LogState& state = log_state();
    std::lock_guard<std::recursive_mutex> guard(state.lock);
    switch (target) {
        case kLogTargetMemory:
            g_memory_level.store(level, std::memory_order_relaxed);
            break;
        case kLogTargetConsole:
            g_console_level.store(level, std::memory_order_relaxed);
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
            if (g_file_level.load(std::memory_order_relaxed) != 0) {
                g_file_level.store(0, std::memory_order_relaxed);
                state.log_file.Close();
            }
            break;
        case kLogTargetConsole:
            g_console_level.store(0, std::memory_order_relaxed);
            publish_batch();
            flush_console(state);
            break;
        case kLogTargetMemory:
            if (g_memory_level.load(std::memory_order_relaxed) != 0) {
                g_memory_level.store(0, std::memory_order_relaxed);
                replace_ring(state, nullptr);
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
            return g_memory_level.load(std::memory_order_relaxed) != 0;
        case kLogTargetConsole:
            return g_console_level.load(std::memory_order_relaxed) != 0;
        case kLogTargetFile:
            return g_file_level.load(std::memory_order_relaxed) != 0;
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
    // "hh:mm:ss." of the last second this thread stamped: the local time (and
    // the C library's time-zone lock) is consulted once a second. The zone
    // localtime_r uses changes only through tzset, which also sets these
    // globals; a stamp made after such a change must not reuse the old zone.
    struct ZoneKey {
        time_t second;
        long offset;
        int daylight_rules;
        const char* names[2];
        bool operator==(const ZoneKey&) const = default;
    };
    thread_local ZoneKey cached_key{-1, 0, 0, {nullptr, nullptr}};
    thread_local char cached_prefix[10];
    const ZoneKey key{now.tv_sec, timezone, daylight, {tzname[0], tzname[1]}};
    if (!(key == cached_key)) {
        struct tm local;
        localtime_r(&now.tv_sec, &local);
        // Every field is in range, so the prefix is exactly 9 characters.
        snprintf(cached_prefix, sizeof cached_prefix, "%02u:%02u:%02u.",
                 static_cast<unsigned>(local.tm_hour) % 100u,
                 static_cast<unsigned>(local.tm_min) % 100u,
                 static_cast<unsigned>(local.tm_sec) % 100u);
        // localtime_r may run tzset's first reading of the zone: key on what
        // it left.
        cached_key = ZoneKey{now.tv_sec, timezone, daylight, {tzname[0], tzname[1]}};
    }
    const unsigned ms = static_cast<unsigned>(now.tv_nsec / 1000000) % 1000u;
    memcpy(buffer, cached_prefix, 9);
    buffer[9] = static_cast<char>('0' + ms / 100);
    buffer[10] = static_cast<char>('0' + ms / 10 % 10);
    buffer[11] = static_cast<char>('0' + ms % 10);
    buffer[12] = ' ';
    buffer[13] = '\0';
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

DebugLogBatch::DebugLogBatch() : owner_(!t_batch.active) {
    t_batch.active = true;
}

DebugLogBatch::~DebugLogBatch() {
    if (owner_) {
        publish_batch();
        t_batch.active = false;
    }
}

void debug_log_publish() {
    publish_batch();
}

void debug_log_flush_for_crash() {
    publish_batch();
    t_batch.active = false;  // the report's own lines go out at once
    flush_console(log_state());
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
