/*
 * Prepares an open SQLite connection for a document: it turns settings off or on, lowers run-time
 * limits, sizes the page cache, reports memory use and runs VACUUM. The functions keep no state of
 * their own; settings, limits and the authorizer live in the sqlite3 handle. Hardening installs an
 * authorizer that refuses ATTACH, and the VACUUM path swaps it for a narrower one and then puts it
 * back. Failures reach the caller as false plus an optional exception object.
 */
#include "document/db/document_hardening.h"

#include <sqlite3.h>

#include <algorithm>
#include <climits>
#include <string>

namespace {

// The format's statements are a few kilobytes, its schema statements about
// one; its widest result has 40 columns (the note tree) and its widest
// table 23; its expressions nest a few levels, call functions of at most
// three arguments and bind at most a few dozen parameters; it runs no
// compound select, LIKE or trigger.
constexpr int kSqlLength = 1 << 20;
constexpr int kColumns = 100;
constexpr int kExpressionDepth = 100;
constexpr int kCompoundSelect = 4;
constexpr int kProgramOps = 250000;
constexpr int kFunctionArguments = 8;
// Zero would make VACUUM fail, because its temporary database counts as an attached one.
constexpr int kAttached = 1;
constexpr int kLikePattern = 256;
constexpr int kVariables = 256;
constexpr int kTriggerDepth = 1;
// With zero, sorting stays on the calling thread.
constexpr int kWorkerThreads = 0;

int refuse_attach(void*, int action, const char*, const char*, const char*, const char*) {
    return action == SQLITE_ATTACH || action == SQLITE_DETACH ? SQLITE_DENY : SQLITE_OK;
}

// While VACUUM runs: its own attach of a temporary database (the empty file
// name) passes, nothing else that opens a file does.
int allow_vacuum_attach(void*, int action, const char* file, const char*, const char*,
                        const char*) {
    if (action == SQLITE_ATTACH) {
        // SQLite passes a null file when the name is not a plain literal, such as a bound
        // parameter; that is denied too, since the name cannot be checked here.
        return file && *file == '\0' ? SQLITE_OK : SQLITE_DENY;
    }
    return action == SQLITE_DETACH ? SQLITE_DENY : SQLITE_OK;
}

// SQLite writes the resulting setting into now. Starting at -1, which is neither 0 nor 1, makes a
// setting that was never reported count as a failure.
bool set_flag(sqlite3* db, int option, int value, CppSQLite3Exception* err) {
    int now = -1;
    int rc = sqlite3_db_config(db, option, value, &now);
    if (rc != SQLITE_OK || now != value) {
        // When the call succeeds but the value did not take, rc is SQLITE_OK, so SQLITE_ERROR
        // stands in to keep the report from carrying a success code.
        CppSQLite3Exception::Report(err, rc != SQLITE_OK ? rc : SQLITE_ERROR,
                                    "cannot harden the document connection");
        return false;
    }
    return true;
}

}  // namespace

bool harden_document_connection(CppSQLite3DB& db, CppSQLite3Exception* err) {
    sqlite3* handle = db.Handle();
    if (!handle) {
        CppSQLite3Exception::Report(err, CPPSQLITE_ERROR, "Database not open");
        return false;
    }
    // The first refusal ends the chain, and flags already set stay set: a false result can leave
    // the connection partly configured.
    if (!set_flag(handle, SQLITE_DBCONFIG_DEFENSIVE, 1, err) ||
        !set_flag(handle, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, err) ||
        !set_flag(handle, SQLITE_DBCONFIG_ENABLE_VIEW, 0, err) ||
        !set_flag(handle, SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, err)) {
        return false;
    }
    int rc = sqlite3_set_authorizer(handle, refuse_attach, nullptr);
    if (rc != SQLITE_OK) {
        CppSQLite3Exception::Report(err, rc, sqlite3_errmsg(handle));
        return false;
    }
    return true;
}

bool limit_document_connection(CppSQLite3DB& db, int64_t max_value_bytes,
                               CppSQLite3Exception* err) {
    sqlite3* handle = db.Handle();
    if (!handle) {
        CppSQLite3Exception::Report(err, CPPSQLITE_ERROR, "Database not open");
        return false;
    }
    // sqlite3_limit ignores a negative value and takes an int, so 0 or -5 becomes 1 and 3000000000
    // becomes 2147483647 instead of wrapping in the cast.
    const int length = static_cast<int>(std::clamp<int64_t>(max_value_bytes, 1, INT_MAX));
    // The statement length follows the smaller bound: a max_value_bytes of 4096 gives 4096, while
    // 5000000 gives 1048576.
    const struct {
        int id;
        int value;
    } limits[] = {
        {SQLITE_LIMIT_LENGTH, length},
        {SQLITE_LIMIT_SQL_LENGTH, std::min(kSqlLength, length)},
        {SQLITE_LIMIT_COLUMN, kColumns},
        {SQLITE_LIMIT_EXPR_DEPTH, kExpressionDepth},
        {SQLITE_LIMIT_COMPOUND_SELECT, kCompoundSelect},
        {SQLITE_LIMIT_VDBE_OP, kProgramOps},
        {SQLITE_LIMIT_FUNCTION_ARG, kFunctionArguments},
        {SQLITE_LIMIT_ATTACHED, kAttached},
        {SQLITE_LIMIT_LIKE_PATTERN_LENGTH, kLikePattern},
        {SQLITE_LIMIT_VARIABLE_NUMBER, kVariables},
        {SQLITE_LIMIT_TRIGGER_DEPTH, kTriggerDepth},
        {SQLITE_LIMIT_WORKER_THREADS, kWorkerThreads},
    };
    // sqlite3_limit returns the previous limit, not an error code, and quietly lowers a value
    // above the library's compiled-in ceiling, so there is no result to test.
    for (const auto& limit : limits) {
        sqlite3_limit(handle, limit.id, limit.value);
    }
    return true;
}

bool size_document_cache(CppSQLite3DB& db, CppSQLite3Exception* err) {
    if (!db.Handle()) {
        CppSQLite3Exception::Report(err, CPPSQLITE_ERROR, "Database not open");
        return false;
    }
    // Negative: a size in KiB, whatever the file's page size.
    const std::string sql = "PRAGMA cache_size=" + std::to_string(-kDocumentCacheKiB);
    // The outcome is read from a local object, so a failure is noticed even when the caller passes
    // a null err.
    CppSQLite3Exception own;
    db.Execute(sql.c_str(), &own);
    if (own.Code() != 0) {
        if (err) {
            err->Assign(own);
        }
        return false;
    }
    return true;
}

int64_t document_connection_memory(const CppSQLite3DB& db) {
    sqlite3* handle = db.Handle();
    if (!handle) {
        return 0;
    }
    int64_t total = 0;
    for (int op :
         {SQLITE_DBSTATUS_CACHE_USED, SQLITE_DBSTATUS_SCHEMA_USED, SQLITE_DBSTATUS_STMT_USED}) {
        int now = 0;
        int highest = 0;
        // A counter that cannot be read adds nothing, so the total may be low but the call does
        // not fail. The last argument, 0, leaves SQLite's high-water marks alone.
        if (sqlite3_db_status(handle, op, &now, &highest, 0) == SQLITE_OK && now > 0) {
            total += now;
        }
    }
    return total;
}

// Passing -1 reads the flag without changing it.
bool is_document_connection_hardened(CppSQLite3DB& db) {
    int on = 0;
    return db.Handle() &&
           sqlite3_db_config(db.Handle(), SQLITE_DBCONFIG_DEFENSIVE, -1, &on) == SQLITE_OK &&
           on == 1;
}

bool vacuum_document(CppSQLite3DB& db, CppSQLite3Exception* err) {
    sqlite3* handle = db.Handle();
    if (!handle) {
        CppSQLite3Exception::Report(err, CPPSQLITE_ERROR, "Database not open");
        return false;
    }
    const bool hardened = is_document_connection_hardened(db);
    if (hardened) {
        // A connection has one authorizer at a time, so this replaces refuse_attach. An unhardened
        // connection is left without either.
        sqlite3_set_authorizer(handle, allow_vacuum_attach, nullptr);
    }
    CppSQLite3Exception own;
    db.ExecuteQuery("VACUUM", &own);
    if (hardened) {
        // Restored before the error check, so a failed VACUUM does not leave the looser rule in
        // place.
        sqlite3_set_authorizer(handle, refuse_attach, nullptr);
    }
    if (own.Code() != 0) {
        if (err) {
            err->Assign(own);
        }
        return false;
    }
    return true;
}
