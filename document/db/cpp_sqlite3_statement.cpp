/*
 * Runs one prepared statement repeatedly and reports SQLite's failures into an optional holder.
 * Values are bound first, then the statement is stepped, either to its end in Execute or onto its
 * first row in ExecuteQuery, which hands the same statement to a borrowing query. Calls that need
 * a live statement pass through Check first. Reset makes a stepped statement ready for new values,
 * and Finalize, Detach or a move leaves the object without one.
 */
#include "document/db/cpp_sqlite3_statement.h"

#include <sqlite3.h>

#include <utility>

CppSQLite3Statement::CppSQLite3Statement(CppSQLite3Statement&& other) noexcept
    : db_(other.db_), stmt_(std::exchange(other.stmt_, nullptr)) {}

CppSQLite3Statement& CppSQLite3Statement::operator=(CppSQLite3Statement&& other) noexcept {
    // Without this test a self-move would finalize the statement and then store the freed pointer
    // back.
    if (this != &other) {
        if (stmt_) {
            sqlite3_finalize(stmt_);
        }
        db_ = other.db_;
        stmt_ = std::exchange(other.stmt_, nullptr);
    }
    return *this;
}

CppSQLite3Statement::~CppSQLite3Statement() {
    if (stmt_) {
        sqlite3_finalize(stmt_);
    }
}

// The connection is tested first, so a default-constructed object reports a closed database. One
// that was moved from, detached or finalized keeps db_ and reports the missing statement.
bool CppSQLite3Statement::Check(CppSQLite3Exception* err) const {
    if (!db_) {
        CppSQLite3Exception::Report(err, CPPSQLITE_ERROR, "Database not open");
        return false;
    }
    if (!stmt_) {
        CppSQLite3Exception::Report(err, CPPSQLITE_ERROR, "Null Virtual Machine pointer");
        return false;
    }
    return true;
}

int CppSQLite3Statement::Execute(CppSQLite3Exception* err) {
    if (!Check(err)) {
        return -1;
    }
    int step = sqlite3_step(stmt_);
    if (step == SQLITE_DONE) {
        int changes = sqlite3_changes(db_);
        int rc = sqlite3_reset(stmt_);
        if (rc != SQLITE_OK) {
            CppSQLite3Exception::Report(err, rc, sqlite3_errmsg(db_));
            return -1;
        }
        return changes;
    }
    // Reset returns the error of the failed step again, but SQLITE_OK after a row: a SELECT that
    // yields one has step 100 and rc 0, so code 100 is reported.
    int rc = sqlite3_reset(stmt_);
    // A row-producing statement resets cleanly; it is still no success here,
    // and a report of code 0 would hide earlier failures in the holder.
    int code = rc != SQLITE_OK ? rc : step;
    CppSQLite3Exception::Report(err, code,
                                rc != SQLITE_OK ? sqlite3_errmsg(db_) : sqlite3_errstr(step));
    return -1;
}

CppSQLite3Query CppSQLite3Statement::ExecuteQuery(CppSQLite3Exception* err) {
    if (!Check(err)) {
        return CppSQLite3Query();
    }
    int step = sqlite3_step(stmt_);
    if (step == SQLITE_DONE) {
        // The last argument is false in both returns, so the query never finalizes the statement
        // that stmt_ still owns.
        return CppSQLite3Query(db_, stmt_, true, false);
    }
    if (step == SQLITE_ROW) {
        return CppSQLite3Query(db_, stmt_, false, false);
    }
    int rc = sqlite3_reset(stmt_);
    CppSQLite3Exception::Report(err, rc != SQLITE_OK ? rc : step, sqlite3_errmsg(db_));
    // A default query is already at its end, so a loop on Eof runs zero times after a failure.
    return CppSQLite3Query();
}

int CppSQLite3Statement::ReportBind(int rc, const char* text, CppSQLite3Exception* err) const {
    if (rc != SQLITE_OK) {
        CppSQLite3Exception::Report(err, rc, text);
    }
    return rc;
}

// Length -1 makes SQLite measure up to the terminating zero; a null |value| binds NULL.
int CppSQLite3Statement::BindText(int param, const char* value, CppSQLite3Exception* err) {
    if (!Check(err)) {
        return CPPSQLITE_ERROR;
    }
    return ReportBind(sqlite3_bind_text(stmt_, param, value, -1, SQLITE_TRANSIENT),
                      "Error binding string param", err);
}

int CppSQLite3Statement::BindInt(int param, int value, CppSQLite3Exception* err) {
    if (!Check(err)) {
        return CPPSQLITE_ERROR;
    }
    return ReportBind(sqlite3_bind_int(stmt_, param, value), "Error binding int param", err);
}

int CppSQLite3Statement::BindInt64(int param, int64_t value, CppSQLite3Exception* err) {
    if (!Check(err)) {
        return CPPSQLITE_ERROR;
    }
    return ReportBind(sqlite3_bind_int64(stmt_, param, value), "Error binding int param", err);
}

int CppSQLite3Statement::BindDouble(int param, double value, CppSQLite3Exception* err) {
    if (!Check(err)) {
        return CPPSQLITE_ERROR;
    }
    return ReportBind(sqlite3_bind_double(stmt_, param, value), "Error binding double param", err);
}

// Null |bytes| bind NULL even with length 0, so an empty blob needs a non-null pointer.
int CppSQLite3Statement::BindBlob(int param, const void* bytes, int length,
                                  CppSQLite3Exception* err) {
    if (!Check(err)) {
        return CPPSQLITE_ERROR;
    }
    return ReportBind(sqlite3_bind_blob(stmt_, param, bytes, length, SQLITE_TRANSIENT),
                      "Error binding blob param", err);
}

int CppSQLite3Statement::BindNull(int param, CppSQLite3Exception* err) {
    if (!Check(err)) {
        return CPPSQLITE_ERROR;
    }
    return ReportBind(sqlite3_bind_null(stmt_, param), "Error binding NULL param", err);
}

// The caller must finalize the returned statement, since the destructor then finds nothing to
// free.
sqlite3_stmt* CppSQLite3Statement::Detach() {
    return std::exchange(stmt_, nullptr);
}

// Bound values survive a reset. The code reported is that of the latest step, so a failure here
// may stem from an earlier run.
void CppSQLite3Statement::Reset(CppSQLite3Exception* err) {
    if (!Check(err)) {
        return;
    }
    int rc = sqlite3_reset(stmt_);
    if (rc != SQLITE_OK) {
        CppSQLite3Exception::Report(err, rc, sqlite3_errmsg(db_));
    }
}

// Skips Check, so finalizing an empty or already finalized object is silent.
void CppSQLite3Statement::Finalize(CppSQLite3Exception* err) {
    if (!stmt_) {
        return;
    }
    int rc = sqlite3_finalize(stmt_);
    // SQLite frees the statement even when it returns an error, so the pointer is dropped before
    // the result is looked at.
    stmt_ = nullptr;
    if (rc != SQLITE_OK) {
        CppSQLite3Exception::Report(err, rc, sqlite3_errmsg(db_));
    }
}
