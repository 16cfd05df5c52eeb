// Kept apart from the rest of CppSQLite3DB: the key and re-key of the page
// codec (codec_key.h).
#include <sqlite3.h>

#include <cstring>
#include <string>

#include "document/db/codec_key.h"
#include "document/db/cpp_sqlite3_db.h"
#include "document/db/document_hardening.h"

namespace {

// SQLite's error text is gone once the connection is closed, so the message
// carries the generic text of the code unless the step had its own.
bool report_key_failure(CppSQLite3DB& db, int rc, const char* text, CppSQLite3Exception* err) {
    db.Close();
    CppSQLite3Exception::Report(err, rc, text ? text : sqlite3_errstr(rc));
    return false;
}

}  // namespace

bool CppSQLite3DB::Key(const char* password, CppSQLite3Exception* err) {
    if (!CheckOpen(err)) {
        return false;
    }
    const char* text = password ? password : "";
    int rc = codec_key_database(db_, text, static_cast<int>(std::strlen(text)));
    return rc == SQLITE_OK || report_key_failure(*this, rc, nullptr, err);
}

bool CppSQLite3DB::Rekey(const char* password, CppSQLite3Exception* err) {
    if (!CheckOpen(err)) {
        return false;
    }
    const char* name = sqlite3_db_filename(db_, "main");
    if (!name || !*name) {
        return report_key_failure(*this, SQLITE_MISUSE, "not a database file", err);
    }
    // The copy takes what is committed; the connection is then reopened, which
    // live statements or an open transaction would not survive. Kept idle
    // statements go now.
    if (cache_) {
        cache_->Clear();
    }
    if (!sqlite3_get_autocommit(db_) || sqlite3_next_stmt(db_, nullptr)) {
        return report_key_failure(
            *this, SQLITE_BUSY, "cannot re-key inside a transaction or with live statements", err);
    }
    const std::string path = name;
    const bool hardened = is_document_connection_hardened(*this);
    // The connection's limits (document_hardening.h) outlive the reopen.
    int limits[SQLITE_LIMIT_WORKER_THREADS + 1];
    for (int id = 0; id <= SQLITE_LIMIT_WORKER_THREADS; ++id) {
        limits[id] = sqlite3_limit(db_, id, -1);
    }
    const int synchronous = ExecuteScalar("PRAGMA synchronous");
    // The cache the connection set itself: the reopened one would take the
    // file header's again.
    const int cache_size = ExecuteScalar("PRAGMA cache_size");
    const char* text = password ? password : "";
    const int length = static_cast<int>(std::strlen(text));

    CppSQLite3Exception copy_err;
    if (!codec_copy_database(db_, path, text, length, &copy_err)) {
        Close();
        if (err) {
            err->Assign(copy_err);
        }
        return false;
    }
    Close();
    if (!Open(path.c_str(), err) || !Key(text, err)) {
        return false;
    }
    for (int id = 0; id <= SQLITE_LIMIT_WORKER_THREADS; ++id) {
        sqlite3_limit(db_, id, limits[id]);
    }
    if (hardened && !harden_document_connection(*this, err)) {
        return report_key_failure(*this, SQLITE_ERROR, "cannot harden the connection", err);
    }
    // A negative cache size counts KiB, a positive one pages; 0 is no
    // setting to restore.
    const struct {
        const char* format;
        int value;
        bool keep;
    } settings[] = {
        {"PRAGMA synchronous=%d", synchronous, synchronous >= 0},
        {"PRAGMA cache_size=%d", cache_size, cache_size != 0 && cache_size != -1},
    };
    for (const auto& setting : settings) {
        if (!setting.keep) {
            continue;
        }
        char* pragma = sqlite3_mprintf(setting.format, setting.value);
        int rc = pragma ? sqlite3_exec(db_, pragma, nullptr, nullptr, nullptr) : SQLITE_NOMEM;
        sqlite3_free(pragma);
        if (rc != SQLITE_OK) {
            return report_key_failure(*this, rc, nullptr, err);
        }
    }
    if (trace_callback_) {
        SetTrace(trace_callback_, trace_context_);
    }
    return true;
}
