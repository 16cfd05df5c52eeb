// Kept apart from the rest of CppSQLite3DB: the key entry points come from
// the page codec, and only programs that encrypt databases link them in.
#include <sqlite3.h>

#include "document/db/cpp_sqlite3_db.h"

#include <cstring>

// Provided by the page codec (not declared by SQLite's header without codec
// support).
extern "C" int sqlite3_key(sqlite3* db, const void* key, int length);
extern "C" int sqlite3_rekey(sqlite3* db, const void* key, int length);

namespace {

// SQLite's error text is gone once the connection is closed, so the message
// carries the generic text of the code.
bool report_key_failure(CppSQLite3DB& db, int rc, CppSQLite3Exception* err) {
    db.Close();
    CppSQLite3Exception::Report(err, rc, sqlite3_errstr(rc));
    return false;
}

}  // namespace

bool CppSQLite3DB::Key(const char* password, CppSQLite3Exception* err) {
    if (!CheckOpen(err)) {
        return false;
    }
    const char* text = password ? password : "";
    int rc = sqlite3_key(db_, text, static_cast<int>(std::strlen(text)));
    return rc == SQLITE_OK || report_key_failure(*this, rc, err);
}

bool CppSQLite3DB::Rekey(const char* password, CppSQLite3Exception* err) {
    if (!CheckOpen(err)) {
        return false;
    }
    const char* text = password ? password : "";
    int rc = sqlite3_rekey(db_, text, static_cast<int>(std::strlen(text)));
    return rc == SQLITE_OK || report_key_failure(*this, rc, err);
}
