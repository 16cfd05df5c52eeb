#pragma once

// What loading a stored document may make of it, and what a change may add
// to a database document. Stored files come from uploads: a compressed body
// of a few kilobytes can claim gigabytes, and a database can ask SQLite for
// values of any length, so the formats check what they make against these
// limits while they make it and refuse the file (as damaged) once they are
// passed.
//
// A value, copied into every load (NoteDocument::Load hands the document's
// limits to its format object), so concurrent loads share nothing.

#include <climits>
#include <cstdint>

struct DocumentLoadLimits {
    // Far above what note documents compress by (their HTML shrinks about
    // five- to tenfold).
    static constexpr int64_t kDefaultMaxInflateRatio = 64;
    // What a compressed body may inflate to beyond the ratio: a short file,
    // or a stretch of text that compresses far better than the rest, loads
    // whole.
    static constexpr int64_t kDefaultInflateAllowance = int64_t{4} << 20;
    // The least length of one SQLite value (text or blob) a document's
    // connection takes: far more than any note or picture needs.
    static constexpr int64_t kMinSqlValueBytes = int64_t{64} << 20;
    // A row holds its largest value and a few small columns.
    static constexpr int64_t kSqlRowSlack = int64_t{1} << 20;
    // The server's default largest request body.
    static constexpr int64_t kDefaultWriteAllowance = int64_t{1} << 30;

    // The most bytes a compressed body may inflate to, as a multiple of the
    // compressed bytes read from it; below 1 counts as 1.
    int64_t max_inflate_ratio = kDefaultMaxInflateRatio;
    // Added to that multiple; below 0 counts as 0.
    int64_t inflate_allowance = kDefaultInflateAllowance;
    // The most bytes any stored file may inflate to, whatever its size;
    // below 1 counts as 1.
    int64_t max_inflated_bytes = INT64_MAX;
    // The longest value, and row, a document's SQLite connection reads or
    // writes (SQLite's length limit; SQLite's own ceiling, 10^9 bytes, caps
    // it).
    int64_t max_sql_value_bytes = kMinSqlValueBytes;
    // The most one change may write into a database document (the largest
    // request body), from which its page limit follows (sql_work_bound.h);
    // below 0 counts as 0.
    int64_t write_allowance = kDefaultWriteAllowance;

    // The most bytes a compressed body may have inflated to once
    // `bytes_read` of its compressed bytes were read (at least 1, never above
    // max_inflated_bytes). Bytes of the file that inflate never consumed
    // (after the end of the stream) buy nothing.
    int64_t MaxInflatedBytes(int64_t bytes_read) const {
        const int64_t ratio = max_inflate_ratio < 1 ? 1 : max_inflate_ratio;
        const int64_t ceiling = max_inflated_bytes < 1 ? 1 : max_inflated_bytes;
        const int64_t allowance = inflate_allowance < 0 ? 0 : inflate_allowance;
        const int64_t read = bytes_read < 0 ? 0 : bytes_read;
        // read * ratio + allowance, saturating at the ceiling.
        if (read > ceiling / ratio) {
            return ceiling;
        }
        const int64_t scaled = read * ratio;
        const int64_t limit = allowance > ceiling - scaled ? ceiling : scaled + allowance;
        return limit < 1 ? 1 : limit;
    }

    // The SQLite value length that request bodies of up to
    // `max_request_bytes` need: a note's text or an attachment's bytes come
    // whole in one body, so one row holds at most a body and a few columns.
    // At least kMinSqlValueBytes; at most what sqlite3_limit takes.
    static int64_t SqlValueBytesFor(int64_t max_request_bytes) {
        const int64_t body = max_request_bytes < 0 ? 0 : max_request_bytes;
        const int64_t needed = body > INT_MAX - kSqlRowSlack ? INT_MAX : body + kSqlRowSlack;
        return needed < kMinSqlValueBytes ? kMinSqlValueBytes : needed;
    }
};
