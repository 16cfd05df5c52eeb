#pragma once

// Bounds on the SQLite work done for one stored document. A stored document
// comes from an upload, so whatever its schema and rows make SQLite do, an
// operation on it ends in bounded time and the file grows no more than the
// operation can justify; a bound that is hit fails the statement as a
// damaged file fails it.
//
// Deadline: an operation (a public call on the format object) may run for
// kBaseMs plus kMsPerMiB for every MiB of data it works on (the database, and
// what it writes). A progress handler looks at the clock every
// kCheckInstructions virtual machine instructions and interrupts the running
// statement (SQLITE_INTERRUPT) once the deadline has passed. Nested calls
// share the deadline of the outermost one. Work outside SQLite is not
// stopped, but its time counts: the next statement is interrupted. The time
// the handler running the operation spends without its token (waiting at
// its checkpoints for other handlers' turns, handler_waited_us) does not
// count: the deadline bounds the operation's own work, which another
// user's load must not cut short.
//
// Safe points: the same handler is the statements' checkpoint
// (handler_checkpoint) every kCheckpointCalls calls, and at the next call
// once kPieceUs have passed since the last one (a few costly instructions),
// so a long statement gives its worker's token up between pieces of some
// hundred microseconds. SQLite holds only the connection's own mutex there,
// and a document's connection belongs to the one request that holds its
// lease.
//
// Page limit: "PRAGMA max_page_count" = twice the database's pages, plus the
// pages a request may write (kWriteAmplification times the write allowance,
// the largest request body the server takes), plus kSlackPages. A write
// beyond it fails with SQLITE_FULL. It is set again after every commit, so
// it follows the document's legitimate growth.

#include <chrono>
#include <cstdint>

#include "document/db/cpp_sqlite3.h"

class SqlWorkBound {
  public:
    static constexpr int64_t kBaseMs = 10000;
    static constexpr int64_t kMsPerMiB = 500;
    // Small: one instruction can be costly (a function over a value of up
    // to SQLite's length limit), and the clock is cheap to read.
    static constexpr int kCheckInstructions = 100;
    // A checkpoint every so many checks (some thousand instructions, tens
    // of microseconds of simple ones), or after kPieceUs.
    static constexpr int kCheckpointCalls = 16;
    static constexpr int64_t kPieceUs = 250;
    static constexpr int64_t kWriteAmplification = 4;
    static constexpr int64_t kSlackPages = 1024;

    SqlWorkBound() = default;
    SqlWorkBound(const SqlWorkBound&) = delete;
    SqlWorkBound& operator=(const SqlWorkBound&) = delete;

    // Installs the check on `db` and on every connection it opens later.
    // The bound must outlive the connections.
    void Attach(CppSQLite3DB& db);

    // The deadline of an operation over `bytes` of data, in milliseconds.
    static int64_t DeadlineMs(int64_t bytes);
    // Every operation gets `ms` instead of the computed deadline from now on
    // (tests); a negative value returns to the computed one.
    void SetFixedDeadlineMs(int64_t ms) { fixed_ms_ = ms; }

    // True when a statement was interrupted at the deadline since the
    // outermost operation still running (or the last one) began.
    bool Expired() const { return expired_; }
    // True when a statement was interrupted at the deadline since the last
    // ClearTripped: what the operations since then read or wrote may be
    // incomplete.
    bool Tripped() const { return tripped_; }
    // True, and the operation counted as cut off (Expired, Tripped), when
    // an operation runs and its deadline has passed: for work outside
    // SQLite that asks.
    bool PastDeadline();
    void ClearTripped() { tripped_ = false; }

    // One operation: arms the deadline unless an outer operation runs.
    class Operation {
      public:
        Operation(SqlWorkBound& bound, int64_t bytes);
        Operation(const Operation&) = delete;
        Operation& operator=(const Operation&) = delete;
        ~Operation() { --bound_.depth_; }

      private:
        SqlWorkBound& bound_;
    };

  private:
    static int OnProgress(void* self);
    bool PastDeadlineAt(std::chrono::steady_clock::time_point now);
    // The clock less the handler's waits since the outermost operation
    // began: what the deadline is compared with.
    std::chrono::steady_clock::time_point WorkClock(
        std::chrono::steady_clock::time_point now) const;

    std::chrono::steady_clock::time_point deadline_;
    int64_t waited_at_start_us_ = 0;  // handler_waited_us() when the deadline was armed
    int calls_to_checkpoint_ = kCheckpointCalls;
    std::chrono::steady_clock::time_point last_checkpoint_;
    int depth_ = 0;  // operations running; the deadline holds while above 0
    bool expired_ = false;
    bool tripped_ = false;
    int64_t fixed_ms_ = -1;
};

// The page limit above for a database of `pages` pages of `page_size` bytes.
int64_t document_page_limit(int64_t pages, int64_t page_size, int64_t write_allowance);

// Reads the database's page count and page size and sets its page limit;
// `bytes` becomes the database's size. False (reported into `err`) when a
// pragma fails.
bool apply_page_limit(CppSQLite3DB& db, int64_t write_allowance, int64_t& bytes,
                      CppSQLite3Exception* err);
