/*
 * Walks the rows of one prepared statement and reads the fields of the current row by index or by
 * name. The statement arrives already stepped, with the end flag telling whether a row is there;
 * NextRow moves on and sets that flag at the end or on a failure. A query either owns its
 * statement and finalizes it, or borrows it and merely lets go. Text or blob reads that run out of
 * memory set a shared flag, which CheckValues reports and NextRow turns into a failure.
 */
#include "document/db/cpp_sqlite3_query.h"

#include <sqlite3.h>

#include <cstring>
#include <utility>

// The column count is taken once; it is 0 without a statement, so no index can pass CheckIndex.
CppSQLite3Query::CppSQLite3Query(sqlite3* db, sqlite3_stmt* stmt, bool eof, bool owns_statement)
    : db_(db),
      stmt_(stmt),
      eof_(eof),
      column_count_(stmt ? sqlite3_column_count(stmt) : 0),
      owns_statement_(owns_statement) {}

// The source is left ended, without statement or ownership, so the statement is finalized once.
CppSQLite3Query::CppSQLite3Query(CppSQLite3Query&& other) noexcept
    : db_(other.db_),
      stmt_(std::exchange(other.stmt_, nullptr)),
      eof_(std::exchange(other.eof_, true)),
      column_count_(std::exchange(other.column_count_, 0)),
      owns_statement_(std::exchange(other.owns_statement_, false)),
      value_failed_(std::exchange(other.value_failed_, false)) {}

CppSQLite3Query& CppSQLite3Query::operator=(CppSQLite3Query&& other) noexcept {
    if (this != &other) {
        // The old statement must go before its pointer is overwritten, or an owned one would leak.
        Release();
        db_ = other.db_;
        stmt_ = std::exchange(other.stmt_, nullptr);
        eof_ = std::exchange(other.eof_, true);
        column_count_ = std::exchange(other.column_count_, 0);
        owns_statement_ = std::exchange(other.owns_statement_, false);
        value_failed_ = std::exchange(other.value_failed_, false);
    }
    return *this;
}

CppSQLite3Query::~CppSQLite3Query() {
    Release();
}

void CppSQLite3Query::Release() {
    if (stmt_ && owns_statement_) {
        sqlite3_finalize(stmt_);  // a failure here was reported by the step
    }
    stmt_ = nullptr;
}

bool CppSQLite3Query::CheckStatement(CppSQLite3Exception* err) const {
    if (!stmt_) {
        CppSQLite3Exception::Report(err, CPPSQLITE_ERROR, "Null Virtual Machine pointer");
        return false;
    }
    return true;
}

bool CppSQLite3Query::CheckIndex(int index, CppSQLite3Exception* err) const {
    if (!CheckStatement(err)) {
        return false;
    }
    if (index < 0 || index >= column_count_) {
        CppSQLite3Exception::Report(err, CPPSQLITE_ERROR, "Invalid field index requested");
        return false;
    }
    return true;
}

// Call after reading values, to tell a default returned for lack of memory from a real NULL. The
// flag stays set on later rows.
bool CppSQLite3Query::CheckValues(CppSQLite3Exception* err) const {
    if (!value_failed_) {
        return true;
    }
    CppSQLite3Exception::Report(err, SQLITE_NOMEM, sqlite3_errstr(SQLITE_NOMEM));
    return false;
}

void CppSQLite3Query::NextRow(CppSQLite3Exception* err) {
    // An ended query is not stepped again: SQLite would restart the statement and deliver its
    // first row anew.
    if (!CheckStatement(err) || eof_) {
        eof_ = true;
        return;
    }
    // A value lost on the current row ends the walk as SQLITE_NOMEM without another step, so a
    // loop that only checks NextRow still learns of it.
    int rc = value_failed_ ? SQLITE_NOMEM : sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) {
        return;
    }
    eof_ = true;
    if (rc == SQLITE_DONE) {
        return;
    }
    if (owns_statement_) {
        const int finalized = sqlite3_finalize(stmt_);
        // Finalize repeats the error of a failed step. After a lost value the last step had
        // succeeded and finalize could return 0, so the code set above is kept.
        rc = value_failed_ ? rc : finalized;
    } else {
        // A borrowed statement belongs to its CppSQLite3Statement, which
        // finalizes it: only reset it here so it can run again.
        sqlite3_reset(stmt_);
    }
    // Cleared for both kinds of ownership; a further NextRow reports the null pointer error
    // instead of touching the statement.
    stmt_ = nullptr;
    CppSQLite3Exception::Report(err, rc,
                                value_failed_ || !db_ ? sqlite3_errstr(rc) : sqlite3_errmsg(db_));
}

void CppSQLite3Query::Finalize(CppSQLite3Exception* err) {
    eof_ = true;
    if (!stmt_) {
        return;
    }
    if (!owns_statement_) {
        // A borrowed statement is not reset here; that is left to its owner.
        stmt_ = nullptr;
        return;
    }
    int rc = sqlite3_finalize(stmt_);
    stmt_ = nullptr;
    if (rc != SQLITE_OK) {
        CppSQLite3Exception failure(rc, db_ ? sqlite3_errmsg(db_) : "");
        if (err) {
            err->Assign(failure);
        }
    }
}

int CppSQLite3Query::FieldIndex(const char* name, CppSQLite3Exception* err) const {
    if (!CheckStatement(err)) {
        return -1;
    }
    if (name) {
        // Names match case-sensitively and the first match wins: for "select x as a, y as a" the
        // name "a" gives 0.
        for (int i = 0; i < column_count_; ++i) {
            const char* column = sqlite3_column_name(stmt_, i);
            if (column && std::strcmp(name, column) == 0) {
                return i;
            }
        }
    }
    CppSQLite3Exception::Report(err, CPPSQLITE_ERROR, "Invalid field name requested");
    return -1;
}

const char* CppSQLite3Query::FieldName(int index, CppSQLite3Exception* err) const {
    return CheckIndex(index, err) ? sqlite3_column_name(stmt_, index) : nullptr;
}

const char* CppSQLite3Query::FieldDeclType(int index, CppSQLite3Exception* err) const {
    return CheckIndex(index, err) ? sqlite3_column_decltype(stmt_, index) : nullptr;
}

int CppSQLite3Query::FieldType(int index, CppSQLite3Exception* err) const {
    // SQLite's own types run from 1 to 5, so -1 cannot be mistaken for one.
    return CheckIndex(index, err) ? sqlite3_column_type(stmt_, index) : -1;
}

bool CppSQLite3Query::FieldIsNull(int index) const {
    // False for a bad index or a missing statement as well, since -1 is not SQLITE_NULL; use
    // HasValue to test that a value is there.
    return FieldType(index) == SQLITE_NULL;
}

bool CppSQLite3Query::FieldIsNull(const char* name) const {
    return FieldIsNull(FieldIndex(name));
}

const char* CppSQLite3Query::FieldValue(int index, CppSQLite3Exception* err) const {
    if (!CheckIndex(index, err)) {
        return nullptr;
    }
    // The text belongs to SQLite and is valid until the next step, the finalize or another
    // conversion of the same column; copy it to keep it.
    return reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
}

const char* CppSQLite3Query::FieldValue(const char* name, CppSQLite3Exception* err) const {
    // An unknown name becomes index -1, so the holder receives the message about an invalid index,
    // not the one about the name.
    return FieldValue(FieldIndex(name), err);
}

// Folds a missing statement, a bad index and NULL into one answer, for which the getters below
// return their default.
bool CppSQLite3Query::HasValue(int index) const {
    int type = FieldType(index);
    return type != -1 && type != SQLITE_NULL;
}

int CppSQLite3Query::GetInt(int index, int def) const {
    // The default does not cover values of another type: the text 'abc' gives 0. Integers beyond
    // 32 bits keep their low half, so 4294967297 gives 1; use GetInt64 for those.
    return HasValue(index) ? sqlite3_column_int(stmt_, index) : def;
}

int CppSQLite3Query::GetInt(const char* name, int def) const {
    return GetInt(FieldIndex(name), def);
}

int64_t CppSQLite3Query::GetInt64(int index, int64_t def) const {
    return HasValue(index) ? sqlite3_column_int64(stmt_, index) : def;
}

int64_t CppSQLite3Query::GetInt64(const char* name, int64_t def) const {
    return GetInt64(FieldIndex(name), def);
}

double CppSQLite3Query::GetDouble(int index, double def) const {
    return HasValue(index) ? sqlite3_column_double(stmt_, index) : def;
}

double CppSQLite3Query::GetDouble(const char* name, double def) const {
    return GetDouble(FieldIndex(name), def);
}

const char* CppSQLite3Query::GetString(int index, const char* def) const {
    if (!HasValue(index)) {
        return def;
    }
    // Null for a value that is there only when SQLite could not make its
    // text (out of memory).
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
    if (!text) {
        value_failed_ = true;
        return def;
    }
    return text;
}

const char* CppSQLite3Query::GetString(const char* name, const char* def) const {
    return GetString(FieldIndex(name), def);
}

const unsigned char* CppSQLite3Query::GetBlob(int index, int& length,
                                              CppSQLite3Exception* err) const {
    // Set before the checks, so the caller sees 0 on failure too.
    length = 0;
    if (!CheckIndex(index, err)) {
        return nullptr;
    }
    // Blob first, then its size: the size is that of the value as converted.
    // Null bytes of a value with a size: SQLite could not make them (out of
    // memory).
    auto bytes = static_cast<const unsigned char*>(sqlite3_column_blob(stmt_, index));
    length = sqlite3_column_bytes(stmt_, index);
    // An empty blob also has null bytes, but its size is 0, so it is not taken for a failure.
    if (!bytes && length > 0) {
        value_failed_ = true;
        length = 0;
    }
    // NULL and an empty blob look the same here, null with length 0; FieldIsNull tells them apart.
    return length > 0 ? bytes : nullptr;
}

const unsigned char* CppSQLite3Query::GetBlob(const char* name, int& length,
                                              CppSQLite3Exception* err) const {
    return GetBlob(FieldIndex(name), length, err);
}
