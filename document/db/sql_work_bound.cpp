/*
 * Limits how long SQLite may work on a document and how many pages its file may reach. Attach
 * registers OnProgress, which SQLite calls while statements run, and the outermost Operation sets
 * the deadline it is checked against. Once that has passed, both flags are set and the nonzero
 * return makes SQLite interrupt the statement. The page limit stands apart from this:
 * apply_page_limit reads the database's size and sets a maximum derived from it.
 */
#include "document/db/sql_work_bound.h"

#include <sqlite3.h>

#include <algorithm>
#include <cassert>
#include <limits>
#include <string>

#include "document/db/sql_bound.h"
#include "foundation/handler_turn.h"

namespace {

constexpr int64_t kMiB = int64_t{1} << 20;
constexpr int64_t kMaxInt64 = std::numeric_limits<int64_t>::max();

// a * b, or the largest value when that overflows (all values >= 0).
int64_t saturating_mul(int64_t a, int64_t b) {
    // Dividing keeps the test itself from overflowing; the check for 0 must come before the
    // division.
    return a != 0 && b > kMaxInt64 / a ? kMaxInt64 : a * b;
}

int64_t saturating_add(int64_t a, int64_t b) {
    return b > kMaxInt64 - a ? kMaxInt64 : a + b;
}

// One integer pragma through a kept statement; -1 when it fails.
int64_t pragma_value(CppSQLite3DB& db, const char* sql, CppSQLite3Exception* err) {
    BoundQuery q(db, sql, {}, err);
    return q.Eof() ? -1 : q.Row().GetInt64(0, -1);
}

}  // namespace

void SqlWorkBound::Attach(CppSQLite3DB& db) {
    db.SetProgressHandler(kCheckInstructions, &SqlWorkBound::OnProgress, this);
}

int64_t SqlWorkBound::DeadlineMs(int64_t bytes) {
    // Counts whole MiB only: 3.5 MiB counts as 3 and gives 10000 + 3 * 500 = 11500 ms.
    const int64_t mib = std::max<int64_t>(bytes, 0) / kMiB;
    return saturating_add(kBaseMs, saturating_mul(mib, kMsPerMiB));
}

SqlWorkBound::Operation::Operation(SqlWorkBound& bound, int64_t bytes) : bound_(bound) {
    // The depth rises for nested operations too, because each destructor lowers it; only the
    // outermost goes on to set the deadline.
    if (bound_.depth_++ > 0) {
        return;
    }
    bound_.expired_ = false;
    const int64_t ms = bound_.fixed_ms_ >= 0 ? bound_.fixed_ms_ : DeadlineMs(bytes);
    // steady_clock counts nanoseconds in 64 bits: keep the sum far from
    // overflow (a deadline of a century is none).
    constexpr int64_t kCenturyMs = int64_t{100} * 365 * 24 * 3600 * 1000;
    // Waits from before this operation are in the counter already; WorkClock subtracts this start
    // value to leave them out.
    bound_.waited_at_start_us_ = handler_waited_us();
    bound_.deadline_ =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(std::min(ms, kCenturyMs));
}

std::chrono::steady_clock::time_point SqlWorkBound::WorkClock(
    std::chrono::steady_clock::time_point now) const {
    const int64_t waited = handler_waited_us() - waited_at_start_us_;
    return waited > 0 ? now - std::chrono::microseconds(waited) : now;
}

bool SqlWorkBound::PastDeadline() {
    return PastDeadlineAt(std::chrono::steady_clock::now());
}

bool SqlWorkBound::PastDeadlineAt(std::chrono::steady_clock::time_point now) {
    assert(depth_ >= 0);
    if (depth_ == 0 || WorkClock(now) < deadline_) {
        return false;
    }
    expired_ = true;
    tripped_ = true;
    return true;
}

int SqlWorkBound::OnProgress(void* self) {
    auto* bound = static_cast<SqlWorkBound*>(self);
    auto now = std::chrono::steady_clock::now();
    if (--bound->calls_to_checkpoint_ <= 0 ||
        now - bound->last_checkpoint_ >= std::chrono::microseconds(kPieceUs)) {
        handler_checkpoint();
        // The checkpoint may have waited, and WorkClock takes that wait off; it must come off a
        // time that includes it, so the clock is read again.
        now = std::chrono::steady_clock::now();
        bound->calls_to_checkpoint_ = kCheckpointCalls;
        bound->last_checkpoint_ = now;
    }
    return bound->PastDeadlineAt(now) ? 1 : 0;
}

int64_t document_page_limit(int64_t pages, int64_t page_size, int64_t write_allowance) {
    pages = std::max<int64_t>(pages, 0);
    page_size = std::max<int64_t>(page_size, 512);
    const int64_t written =
        saturating_mul(std::max<int64_t>(write_allowance, 0), SqlWorkBound::kWriteAmplification);
    // With 1000 pages of 4096 bytes and an allowance of 1 MiB, 4 MiB of writes make 1024 + 1
    // pages, and the limit is 2000 + 1025 + 1024 = 4049.
    const int64_t written_pages = written / page_size + 1;
    return saturating_add(saturating_add(saturating_mul(pages, 2), written_pages),
                          SqlWorkBound::kSlackPages);
}

bool apply_page_limit(CppSQLite3DB& db, int64_t write_allowance, int64_t& bytes,
                      CppSQLite3Exception* err) {
    const int64_t pages = pragma_value(db, "PRAGMA page_count", err);
    const int64_t page_size = pragma_value(db, "PRAGMA page_size", err);
    // A database without pages yet passes with a size of 0; only a failed read or a page size of 0
    // stops here.
    if (pages < 0 || page_size <= 0) {
        return false;
    }
    bytes = saturating_mul(pages, page_size);
    // SQLite keeps the limit in 32 bits.
    const int64_t limit = std::min<int64_t>(document_page_limit(pages, page_size, write_allowance),
                                            std::numeric_limits<uint32_t>::max() - 1);
    // A text of its own for every limit: not one to keep prepared.
    const std::string sql = "PRAGMA max_page_count=" + std::to_string(limit);
    CppSQLite3Query q = db.ExecuteQuery(sql.c_str(), err);
    return !q.Eof() && q.GetInt64(0, -1) >= 0;
}
