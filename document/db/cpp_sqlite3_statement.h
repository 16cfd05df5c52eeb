#pragma once

#include <cstdint>

#include "document/db/cpp_sqlite3_exception.h"
#include "document/db/cpp_sqlite3_query.h"

struct sqlite3;
struct sqlite3_stmt;

// A prepared statement with 1-based bound parameters. It owns its
// sqlite3_stmt and finalizes it when destroyed; after every execution it is
// back in its unstepped state and can be bound and executed again. It keeps
// the connection's handle, so the connection must stay open while it lives.
class CppSQLite3Statement {
  public:
    CppSQLite3Statement() = default;
    CppSQLite3Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
    CppSQLite3Statement(CppSQLite3Statement&& other) noexcept;
    // Finalizes its own statement first, then takes over |other|'s.
    CppSQLite3Statement& operator=(CppSQLite3Statement&& other) noexcept;
    CppSQLite3Statement(const CppSQLite3Statement&) = delete;
    CppSQLite3Statement& operator=(const CppSQLite3Statement&) = delete;
    virtual ~CppSQLite3Statement();

    // Runs a statement that yields no rows: the number of changed rows, or
    // -1 with the failure reported. A statement that yields a row is a
    // failure too (reported as SQLITE_ROW).
    int Execute(CppSQLite3Exception* err = nullptr);
    // Steps once into a query that borrows this statement; the query must
    // not outlive it. Call Reset before binding again.
    CppSQLite3Query ExecuteQuery(CppSQLite3Exception* err = nullptr);

    // Binding functions return SQLite's result (CPPSQLITE_ERROR when the
    // statement is missing). Texts and blobs are copied by SQLite.
    int BindText(int param, const char* value, CppSQLite3Exception* err = nullptr);
    int BindInt(int param, int value, CppSQLite3Exception* err = nullptr);
    int BindInt64(int param, int64_t value, CppSQLite3Exception* err = nullptr);
    int BindDouble(int param, double value, CppSQLite3Exception* err = nullptr);
    int BindBlob(int param, const void* bytes, int length, CppSQLite3Exception* err = nullptr);
    int BindNull(int param, CppSQLite3Exception* err = nullptr);

    // The statement, no longer owned by this object (which is left empty).
    sqlite3_stmt* Detach();
    bool IsEmpty() const { return stmt_ == nullptr; }

    void Reset(CppSQLite3Exception* err = nullptr);
    void Finalize(CppSQLite3Exception* err = nullptr);

  private:
    bool Check(CppSQLite3Exception* err) const;
    int ReportBind(int rc, const char* text, CppSQLite3Exception* err) const;

    sqlite3* db_ = nullptr;
    sqlite3_stmt* stmt_ = nullptr;  // owned
};
