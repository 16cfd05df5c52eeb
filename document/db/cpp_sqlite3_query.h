#pragma once

#include <cstdint>

#include "document/db/cpp_sqlite3_exception.h"

struct sqlite3;
struct sqlite3_stmt;

// Forward-only cursor over the rows of one statement. A query made by
// CppSQLite3DB::ExecuteQuery owns its statement and finalizes it; one made by
// CppSQLite3Statement::ExecuteQuery borrows the statement, which must outlive
// the query. The end flag, once set, never goes back to false.
//
// Column indexes are 0-based. Operations that take a holder report bad
// indexes and missing statements into it (code CPPSQLITE_ERROR); the typed
// getters and FieldIsNull take none and answer their default instead.
class CppSQLite3Query {
  public:
    // An ended query without a statement.
    CppSQLite3Query() = default;
    // |stmt| positioned on its first row unless |eof|.
    CppSQLite3Query(sqlite3* db, sqlite3_stmt* stmt, bool eof, bool owns_statement);
    CppSQLite3Query(CppSQLite3Query&& other) noexcept;
    // Finalizes the statement this query owns, then takes over |other|'s.
    CppSQLite3Query& operator=(CppSQLite3Query&& other) noexcept;
    CppSQLite3Query(const CppSQLite3Query&) = delete;
    CppSQLite3Query& operator=(const CppSQLite3Query&) = delete;
    virtual ~CppSQLite3Query();

    bool Eof() const { return eof_; }
    // Steps to the next row. The end sets Eof; a failed step sets Eof,
    // reports, and lets the statement go: an owned one is finalized, a
    // borrowed one only reset (its owner finalizes it). Does nothing once
    // Eof is set, so the statement is never run a second time. A value a
    // getter could not read (CheckValues) fails it the same way, before it
    // steps.
    void NextRow(CppSQLite3Exception* err = nullptr);
    // False, with SQLITE_NOMEM reported into |err|, when a getter of this
    // query could not read a value because SQLite ran out of memory
    // converting it (a text or blob of another form or encoding): the getter
    // answered its default, which is not the stored value. True while every
    // value read came whole.
    bool CheckValues(CppSQLite3Exception* err) const;
    // Finalizes an owned statement (a borrowed one is only let go) and ends
    // the query.
    void Finalize(CppSQLite3Exception* err = nullptr);

    int FieldCount() const { return column_count_; }
    // Index of the column named |name| (exact bytes), -1 when none.
    int FieldIndex(const char* name, CppSQLite3Exception* err = nullptr) const;
    const char* FieldName(int index, CppSQLite3Exception* err = nullptr) const;
    const char* FieldDeclType(int index, CppSQLite3Exception* err = nullptr) const;
    // SQLite's column type of the current row (5 is NULL); -1 for a bad index.
    int FieldType(int index, CppSQLite3Exception* err = nullptr) const;

    bool FieldIsNull(int index) const;
    bool FieldIsNull(const char* name) const;
    // Text of the column; null for a bad index or a NULL value.
    const char* FieldValue(int index, CppSQLite3Exception* err = nullptr) const;
    const char* FieldValue(const char* name, CppSQLite3Exception* err = nullptr) const;

    // These answer |def| for a NULL value, a bad index or a missing statement,
    // and (CheckValues) for a value SQLite could not convert.
    int GetInt(int index, int def = 0) const;
    int GetInt(const char* name, int def = 0) const;
    int64_t GetInt64(int index, int64_t def = 0) const;
    int64_t GetInt64(const char* name, int64_t def = 0) const;
    double GetDouble(int index, double def = 0.0) const;
    double GetDouble(const char* name, double def = 0.0) const;
    const char* GetString(int index, const char* def = "") const;
    const char* GetString(const char* name, const char* def = "") const;

    // Bytes of the column and their count in |length|; null for an empty or
    // NULL value, for a bad index (reported) and for a value SQLite could
    // not convert (CheckValues).
    const unsigned char* GetBlob(int index, int& length, CppSQLite3Exception* err = nullptr) const;
    const unsigned char* GetBlob(const char* name, int& length,
                                 CppSQLite3Exception* err = nullptr) const;

  private:
    bool CheckStatement(CppSQLite3Exception* err) const;
    bool CheckIndex(int index, CppSQLite3Exception* err) const;
    // True when the column has a value that a typed getter may read.
    bool HasValue(int index) const;
    void Release();

    sqlite3* db_ = nullptr;
    sqlite3_stmt* stmt_ = nullptr;  // null once finalized
    bool eof_ = true;               // true when there is no current row
    int column_count_ = 0;
    bool owns_statement_ = false;
    // Set by a getter that got no value where the row has one.
    mutable bool value_failed_ = false;
};
