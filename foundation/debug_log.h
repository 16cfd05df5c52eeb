#pragma once

// The process-wide leveled log.
//
// A message goes to up to three targets, each with its own level: the memory
// ring (target 1), the console (target 2, standard output) and the log file
// (target 3). A target whose level is N receives every message of level N or
// lower; level 0 switches the target off. Messages are logged at levels 2 to 6:
// 2 error, 3 handled failure, 4 progress, 5 detail, 6 picture detail.
//
// A line is the local time "hh:mm:ss.mmm ", "Error: " at level 2 or below, the
// formatted text (cut to fit a line buffer of kLogLineSize bytes) and, when the
// text ends in a line feed, CR LF in its place. Lines are delivered whole, in
// the order file, ring, console, under one process-wide log lock.
//
// A thread that holds a DebugLogBatch (the server's connection threads) keeps
// its lines in a buffer of its own and delivers them all under one taking of
// the lock when it publishes (before it waits for its peer) or when the buffer
// fills; a thread's lines keep their order. Console text of published batches
// is written by one writer thread in batches; any other thread's console line
// writes what is pending and its own line before debug_log returns. Nothing is
// dropped: the console is flushed when its target is removed, at exit, and by
// the crash report (debug_log_flush_for_crash).

#include <cstdarg>
#include <memory>
#include <string>

class CircularBuffer;

constexpr int kLogTargetMemory = 1;
constexpr int kLogTargetConsole = 2;
constexpr int kLogTargetFile = 3;

// Size of the line buffer of debug_log, terminating NUL included.
constexpr int kLogLineSize = 10024;
// Length of the time stamp "hh:mm:ss.mmm " that starts every line.
constexpr int kLogTimeLength = 13;

// The ring of the memory target; null until a program installs one with
// debug_log_set_buffer. The log owns the ring: debug_log_remove_target(
// kLogTargetMemory) deletes it. Read-only outside the log; read it under a
// DebugLogLock when another thread may change the targets.
extern CircularBuffer* const& debug_log_buffer;

// Installs `ring` as the memory target's ring, owned by the log from now on;
// a ring installed before is deleted, and null only removes it. Messages reach
// the ring only while it is installed and the memory level admits them.
void debug_log_set_buffer(std::unique_ptr<CircularBuffer> ring);

// Formats one line and delivers it to every target whose level is >= level.
// Returns before formatting anything when no target admits the level.
void debug_log(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// True when at least one target's level is >= level. Costs three relaxed loads.
bool debug_log_level_enabled(int level);

// Target 1 and 2: sets the level (path is ignored). Target 3: closes a log file
// already open, then opens `path`, else `path` + ".1" ... ".9": the first name
// whose file no other handle (of this or another process) keeps locked. It is
// emptied while no other handle can hold it, locked exclusively, and created
// with mode 0600. Logs "Added log file target:%s\n" on success and "Failed to
// open log file target:%s\n" when no name can be had (target 3 then stays off).
void debug_log_add_target(int target, int level, const char* path = nullptr);

// Target 3: closes the log file; 2: console off; 1: deletes the ring and sets
// debug_log_buffer null. Targets 1 and 3 do nothing while their level is 0.
void debug_log_remove_target(int target);

// Removes targets 3, 2 and 1, in that order.
void debug_log_remove_all_targets();

// True when the given target's level is not 0; false for unknown numbers.
bool debug_log_has_target(int target);
bool debug_log_any_target();

// The line debug_log would build at level 4 (time stamp, no "Error: ", CR LF
// ending), built in a buffer of kLogLineSize - 1 bytes, returned as text.
std::string debug_log_format(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Fills `buffer` (of `length` bytes, at least kLogTimeLength + 2) with one log
// line for `level`; always NUL-terminates it.
void format_log_line(int level, char* buffer, int length, const char* format, va_list args)
    __attribute__((format(printf, 4, 0)));

// Writes the 13-character local time stamp and a NUL (14 bytes) to `buffer`.
void format_log_time(char* buffer);

// Collects the calling thread's lines until debug_log_publish or the end of the
// object, which publishes. Batches do not nest: an inner one does nothing.
class DebugLogBatch {
  public:
    DebugLogBatch();
    ~DebugLogBatch();
    DebugLogBatch(const DebugLogBatch&) = delete;
    DebugLogBatch& operator=(const DebugLogBatch&) = delete;

  private:
    bool owner_;
};

// Delivers the calling thread's collected lines (nothing without a batch).
void debug_log_publish();

// For the crash handler: publishes the calling thread's lines and writes the
// console text still pending, on the calling thread.
void debug_log_flush_for_crash();

// Holds the process-wide log lock for its lifetime. The lock is recursive and
// is always taken before the ring's own lock; code that must keep a target
// alive across several calls (the crash report's ring dump) holds it.
class DebugLogLock {
  public:
    DebugLogLock();
    ~DebugLogLock();
    DebugLogLock(const DebugLogLock&) = delete;
    DebugLogLock& operator=(const DebugLogLock&) = delete;
};

// Logs "<name> BEGIN\n" at level 4 when made and "<name> END\n" when destroyed.
class ScopeTrace {
  public:
    explicit ScopeTrace(const char* name);
    ~ScopeTrace();
    ScopeTrace(const ScopeTrace&) = delete;
    ScopeTrace& operator=(const ScopeTrace&) = delete;

  private:
    std::string name_;
};
