/*
 * Opens and closes one SQLite connection and runs SQL on it, giving back raw statements, statement
 * wrappers, row queries, whole tables or plain numbers. Open goes through the codec VFS and
 * reapplies the busy timeout and progress handler, which the object remembers while closed.
 * ExecuteQuery and PrepareStatement build on Prepare, ExecuteScalar reads through ExecuteQuery,
 * and the table and index checks use those two. TakeStatement and ReturnStatement bracket the use
 * of a kept statement, and Close empties that cache before it lets go of the connection.
 */
#include "document/db/cpp_sqlite3_db.h"

#include <sqlite3.h>

#include <cstdlib>
#include <string>

#include "document/db/codec_vfs.h"
#include "document/db/statement_cache.h"

// An adopted handle keeps the settings it came with: the default timeout and extended result codes
// are applied by Open, not here.
CppSQLite3DB::CppSQLite3DB(sqlite3* handle) : db_(handle) {}

CppSQLite3DB::~CppSQLite3DB() {
    Close();
}

bool CppSQLite3DB::CheckOpen(CppSQLite3Exception* err) const {
    if (!db_) {
        CppSQLite3Exception::Report(err, CPPSQLITE_ERROR, "Database not open");
        return false;
    }
    return true;
}

bool CppSQLite3DB::Open(const char* path, CppSQLite3Exception* err) {
    // A second open would otherwise lose the first connection.
    Close();
    // SQLite reads a name that starts with "file:" as a URI, whose parameters
    // could pick another VFS or change locking: such a name is made relative.
    std::string name = path ? path : "";
    if (name.compare(0, 5, "file:") == 0) {
        // "file:a.db" becomes "./file:a.db", the same file in the current directory. An absolute
        // path starts with a slash and is never changed.
        name.insert(0, "./");
    }
    int rc = sqlite3_open_v2(name.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                             codec_vfs_name());
    open_errno_ = 0;
    if (rc != SQLITE_OK) {
        // SQLite usually hands out a handle even when the open fails. Its errno and message are
        // read first, because Close frees the handle that holds them.
        open_errno_ = db_ ? sqlite3_system_errno(db_) : 0;
        CppSQLite3Exception::Report(err, rc, db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc));
        Close();
        return false;
    }
    // From here on a failure can carry a detail in its upper bits: a failed read arrives as 266
    // (10 + 256), not as the plain SQLITE_IOERR, 10. Compare with rc & 0xff where only the primary
    // code matters.
    sqlite3_extended_result_codes(db_, 1);
    sqlite3_busy_timeout(db_, busy_timeout_ms_);
    if (progress_callback_) {
        sqlite3_progress_handler(db_, progress_instructions_, progress_callback_,
                                 progress_context_);
    }
    return true;
}

int CppSQLite3DB::Close() {
    if (!db_) {
        return SQLITE_OK;
    }
    // Kept statements count as live ones, so without this sqlite3_close would answer SQLITE_BUSY.
    // The cache object itself stays, ready for the next Open.
    if (cache_) {
        cache_->Clear();
    }
    int rc = sqlite3_close(db_);
    if (rc == SQLITE_BUSY) {
        // Statements are still alive: let SQLite free the connection when
        // the last one is finalized instead of leaking it.
        sqlite3_close_v2(db_);
    }
    // Cleared even after SQLITE_BUSY: for this object the connection is closed, whatever SQLite
    // still holds.
    db_ = nullptr;
    return rc;
}

void CppSQLite3DB::SetBusyTimeout(int milliseconds) {
    busy_timeout_ms_ = milliseconds;
    if (db_) {
        sqlite3_busy_timeout(db_, milliseconds);
    }
}

void CppSQLite3DB::SetProgressHandler(int instructions, int (*callback)(void*), void* context) {
    progress_instructions_ = instructions;
    progress_callback_ = callback;
    progress_context_ = context;
    if (db_) {
        sqlite3_progress_handler(db_, instructions, callback, context);
    }
}

sqlite3_stmt* CppSQLite3DB::Prepare(const char* sql, CppSQLite3Exception* err) {
    if (!CheckOpen(err)) {
        return nullptr;
    }
    sqlite3_stmt* stmt = nullptr;
    // No tail pointer is asked for, so only the first statement of the text is compiled and the
    // rest is ignored. Blank text or a lone comment succeeds with a null statement and reports
    // nothing.
    int rc = sqlite3_prepare_v2(db_, sql ? sql : "", -1, &stmt, nullptr);
    if (rc != SQLITE_OK) {
        CppSQLite3Exception::Report(err, rc, sqlite3_errmsg(db_));
        return nullptr;
    }
    return stmt;
}

CppSQLite3Statement CppSQLite3DB::PrepareStatement(const char* sql, CppSQLite3Exception* err) {
    sqlite3_stmt* stmt = Prepare(sql, err);
    return CppSQLite3Statement(db_, stmt);
}

void CppSQLite3DB::SetStatementCache(size_t capacity) {
    cache_ = capacity > 0 ? std::make_unique<StatementCache>(capacity) : nullptr;
}

CppSQLite3Statement CppSQLite3DB::TakeStatement(const char* sql, CppSQLite3Exception* err) {
    if (cache_ && db_ && sql) {
        if (sqlite3_stmt* kept = cache_->Take(sql)) {
            return CppSQLite3Statement(db_, kept);
        }
    }
    return PrepareStatement(sql, err);
}

void CppSQLite3DB::ReturnStatement(const char* sql, CppSQLite3Statement&& stmt) {
    sqlite3_stmt* raw = stmt.Detach();
    // A statement of a connection closed since finalizes with it; its handle
    // stays allocated until then, so it never equals a newer one.
    if (!raw || !cache_ || !sql || !db_ || sqlite3_db_handle(raw) != db_) {
        // Finalizing null does nothing, so an empty wrapper from a failed TakeStatement can be
        // handed back too.
        sqlite3_finalize(raw);
        return;
    }
    cache_->Put(sql, raw);
}

int CppSQLite3DB::Execute(const char* sql, CppSQLite3Exception* err) {
    if (!CheckOpen(err)) {
        return -1;
    }
    char* message = nullptr;
    // Stops at the first statement that fails; the effects of those before it stay unless a
    // surrounding transaction is rolled back.
    int rc = sqlite3_exec(db_, sql ? sql : "", nullptr, nullptr, &message);
    if (rc != SQLITE_OK) {
        CppSQLite3Exception::ReportOwned(err, rc, message);
        return -1;
    }
    sqlite3_free(message);
    // Counts the rows of the latest INSERT, UPDATE or DELETE only. Other statements leave the
    // number alone, so a CREATE TABLE returns the count of an earlier change.
    return sqlite3_changes(db_);
}

CppSQLite3Query CppSQLite3DB::ExecuteQuery(const char* sql, CppSQLite3Exception* err) {
    sqlite3_stmt* stmt = Prepare(sql, err);
    // With an older failure in the holder the new statement may be valid; the ended query owns it
    // and finalizes it.
    if ((err && err->Code() != 0) || !stmt) {
        return CppSQLite3Query(db_, stmt, true, true);
    }
    int rc = sqlite3_step(stmt);
    if (rc == SQLITE_DONE) {
        return CppSQLite3Query(db_, stmt, true, true);
    }
    // The first row is already current: callers read it before their first NextRow.
    if (rc == SQLITE_ROW) {
        return CppSQLite3Query(db_, stmt, false, true);
    }
    // Finalize returns the failure of the step again and leaves its message on the connection, so
    // both can be reported after the statement is gone.
    rc = sqlite3_finalize(stmt);
    CppSQLite3Exception::Report(err, rc, sqlite3_errmsg(db_));
    return CppSQLite3Query();
}

int CppSQLite3DB::ExecuteScalar(const char* sql, CppSQLite3Exception* err) {
    // A holder of its own: a failed prepare or step is reported as what it
    // is, and never read as a value.
    CppSQLite3Exception own;
    CppSQLite3Query query = ExecuteQuery(sql, &own);
    if (own.Code() != 0) {
        if (err) {
            err->Assign(own);
        }
        return -1;
    }
    if (query.Eof() || query.FieldCount() < 1) {
        CppSQLite3Exception::Report(err, CPPSQLITE_ERROR, "Invalid scalar query");
        return -1;
    }
    const char* value = query.FieldValue(0);
    // Converts the leading digits of the text: 3.7 gives 3 and 'abc' gives 0.
    return value ? std::atoi(value) : 0;
}

CppSQLite3Table CppSQLite3DB::QueryTable(const char* sql, CppSQLite3Exception* err) {
    if (!CheckOpen(err)) {
        return CppSQLite3Table();
    }
    char** results = nullptr;
    int rows = 0;
    int columns = 0;
    char* message = nullptr;
    int rc = sqlite3_get_table(db_, sql ? sql : "", &results, &rows, &columns, &message);
    if (rc != SQLITE_OK) {
        sqlite3_free_table(results);
        CppSQLite3Exception::ReportOwned(err, rc, message);
        return CppSQLite3Table();
    }
    sqlite3_free(message);
    // The array starts with the column names, which rows does not count: 2 rows of 3 columns make
    // 9 pointers.
    return CppSQLite3Table(results, rows, columns);
}

bool CppSQLite3DB::TableExists(const char* table) {
    // The name is quoted as a literal, so any name is safe to ask about.
    char* sql =
        sqlite3_mprintf("select count(*) from sqlite_master where type='table' and name=%Q", table);
    // A failed query gives -1 and so reads as "no such table". A null name is formatted as NULL,
    // which equals nothing, and gives 0. The comparison is case-sensitive and sees neither views
    // nor temporary tables.
    int count = sql ? ExecuteScalar(sql) : -1;
    sqlite3_free(sql);
    return count > 0;
}

bool CppSQLite3DB::ColumnExists(const char* table, const char* column) {
    if (!db_ || !table || !column) {
        return false;
    }
    // Also succeeds for "rowid", "oid" and "_rowid_" on an ordinary table that declares no such
    // column.
    return sqlite3_table_column_metadata(db_, nullptr, table, column, nullptr, nullptr, nullptr,
                                         nullptr, nullptr) == SQLITE_OK;
}

bool CppSQLite3DB::IndexExists(const char* index) {
    char* sql = sqlite3_mprintf("PRAGMA index_info(%Q)", index);
    if (!sql) {
        return false;
    }
    CppSQLite3Exception err;
    CppSQLite3Query query = ExecuteQuery(sql, &err);
    sqlite3_free(sql);
    return err.Code() == 0 && !query.Eof();
}

int64_t CppSQLite3DB::LastInsertRowId() {
    return db_ ? sqlite3_last_insert_rowid(db_) : 0;
}

// Open does not reapply the trace; Rekey calls this again with the stored pair after its reopen.
void CppSQLite3DB::SetTrace(TraceCallback callback, void* context) {
    trace_callback_ = callback;
    trace_context_ = context;
    if (db_) {
        sqlite3_trace_v2(db_, SQLITE_TRACE_STMT, callback, context);
    }
}
