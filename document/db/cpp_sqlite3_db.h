#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "document/db/cpp_sqlite3_exception.h"
#include "document/db/cpp_sqlite3_query.h"
#include "document/db/cpp_sqlite3_statement.h"
#include "document/db/cpp_sqlite3_table.h"
#include "document/db/statement_cache.h"

struct sqlite3;
struct sqlite3_stmt;

// One SQLite connection. Closed at construction; the destructor closes it.
// Operations on a closed connection report "Database not open" (code
// CPPSQLITE_ERROR) and return their failure value. No lock: a connection and
// everything made from it is used by one thread at a time.
class CppSQLite3DB {
  public:
    // Signature of the statement trace callback (sqlite3_trace_v2).
    using TraceCallback = int (*)(unsigned mask, void* context, void* p, void* x);

    static constexpr int kDefaultBusyTimeoutMs = 60000;

    CppSQLite3DB() = default;
    // Takes ownership of an open connection made directly with SQLite.
    explicit CppSQLite3DB(sqlite3* handle);
    CppSQLite3DB(const CppSQLite3DB&) = delete;
    CppSQLite3DB& operator=(const CppSQLite3DB&) = delete;
    virtual ~CppSQLite3DB();

    // Opens (creating when missing) the UTF-8 path through the page codec's
    // VFS, turns extended result codes on and applies the busy timeout. The
    // path is always a file name, never a URI. A connection already open is
    // closed first. False when SQLite refuses; the connection is then closed.
    bool Open(const char* path, CppSQLite3Exception* err = nullptr);
    // The errno behind the last failed Open (0 when unknown or after a good
    // one): tells a shortage of descriptors from a file that cannot open.
    int GetOpenErrno() const { return open_errno_; }
    // Closes the connection (kept statements are finalized first); SQLite's
    // result (0 when it was not open). With
    // statements still alive SQLite answers SQLITE_BUSY: the connection is
    // then released once the last of them is finalized.
    int Close();
    bool IsOpen() const { return db_ != nullptr; }
    // The raw connection, for SQLite interfaces the wrapper does not cover
    // (backup, ...); null when closed. The object keeps ownership.
    sqlite3* Handle() const { return db_; }

    void SetBusyTimeout(int milliseconds);
    int BusyTimeout() const { return busy_timeout_ms_; }
    // sqlite3_progress_handler with `callback` every `instructions` virtual
    // machine instructions, on this connection and every later one this
    // object opens; a null callback removes it.
    void SetProgressHandler(int instructions, int (*callback)(void*), void* context);

    // Keys the page codec with the password's bytes (codec_key.h). Call it
    // right after Open, before the first statement; "" leaves the database
    // plain. A wrong password surfaces at the first read of the file as
    // SQLITE_NOTADB (26). On failure the connection is closed.
    bool Key(const char* password, CppSQLite3Exception* err = nullptr);
    // Rewrites the database under a new password ("" removes the
    // encryption): its committed content is copied through the online
    // backup into a keyed file that replaces the database in one step, and
    // the connection is reopened on it and keyed. Needs no open transaction
    // and no live statement. The busy timeout, the trace callback, the
    // synchronous setting and the document hardening carry over; other
    // per-connection settings do not. On failure the file keeps its old key
    // and the connection is closed.
    bool Rekey(const char* password, CppSQLite3Exception* err = nullptr);

    // Prepares one statement; null on failure (and for a text without SQL).
    sqlite3_stmt* Prepare(const char* sql, CppSQLite3Exception* err = nullptr);
    CppSQLite3Statement PrepareStatement(const char* sql, CppSQLite3Exception* err = nullptr);

    // Keeps up to `capacity` statements prepared for reuse (statement_cache.h)
    // from now on, across reopenings; 0 turns keeping off.
    void SetStatementCache(size_t capacity);
    // A statement for `sql`: a kept one, reset and unbound, or a freshly
    // prepared one (failures reported as by Prepare; the statement is then
    // empty). Hand it back with ReturnStatement when done.
    CppSQLite3Statement TakeStatement(const char* sql, CppSQLite3Exception* err = nullptr);
    // Keeps `stmt` (taken for `sql`) for the next TakeStatement of the same
    // text, or finalizes it when keeping is off, the cache is full or it was
    // prepared on a connection this object has closed since.
    void ReturnStatement(const char* sql, CppSQLite3Statement&& stmt);

    // Runs every statement of |sql| in order, whatever the holder holds:
    // the changed row count, or -1.
    int Execute(const char* sql, CppSQLite3Exception* err = nullptr);
    // Prepares and steps once. While the holder holds a failure (from this
    // prepare or any earlier call) nothing is stepped and the query comes
    // back ended, so a run through one holder yields no rows after its
    // first failure.
    CppSQLite3Query ExecuteQuery(const char* sql, CppSQLite3Exception* err = nullptr);
    // First column of the first row as an integer (NULL gives 0); -1 with
    // "Invalid scalar query" when there is no row or column, and -1 with
    // SQLite's failure when the statement fails to prepare or step.
    int ExecuteScalar(const char* sql, CppSQLite3Exception* err = nullptr);
    CppSQLite3Table QueryTable(const char* sql, CppSQLite3Exception* err = nullptr);

    bool TableExists(const char* table);
    // Column of a table in any attached database.
    bool ColumnExists(const char* table, const char* column);
    bool IndexExists(const char* index);
    int64_t LastInsertRowId();
    void SetTrace(TraceCallback callback, void* context);

  private:
    bool CheckOpen(CppSQLite3Exception* err) const;

    sqlite3* db_ = nullptr;
    int open_errno_ = 0;                     // the system's error of the last failed Open
    std::unique_ptr<StatementCache> cache_;  // null: statements are not kept
    int busy_timeout_ms_ = kDefaultBusyTimeoutMs;
    int progress_instructions_ = 0;
    int (*progress_callback_)(void*) = nullptr;  // applied at every Open
    void* progress_context_ = nullptr;
    TraceCallback trace_callback_ = nullptr;  // kept for Rekey's reopen
    void* trace_context_ = nullptr;
};
