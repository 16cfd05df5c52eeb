#pragma once

// Statements of the document formats with bound parameters: every text that
// comes from a document (IDs, titles, names, colours, bytes) reaches SQL as a
// parameter, never as part of the statement text. Only the first statement
// of a text is compiled, so a statement built here never runs a second one.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "document/db/cpp_sqlite3.h"

// One parameter value.
class SqlArg {
  public:
    enum Kind { kText, kInteger, kNull, kBlob };

    SqlArg(const std::string& text) : kind_(kText), text_(text) {}  // NOLINT: implicit by design
    SqlArg(const char* text) : kind_(text ? kText : kNull), text_(text ? text : "") {}  // NOLINT
    SqlArg(int value) : kind_(kInteger), number_(value) {}                              // NOLINT
    SqlArg(int64_t value) : kind_(kInteger), number_(value) {}                          // NOLINT
    static SqlArg Null() { return SqlArg(static_cast<const char*>(nullptr)); }
    static SqlArg Blob(std::string_view bytes) {
        SqlArg arg(std::string_view{});
        arg.kind_ = kBlob;
        arg.text_ = bytes;
        return arg;
    }

    // Binds the value as parameter `index` (1-based).
    int Bind(CppSQLite3Statement& stmt, int index, CppSQLite3Exception* err) const;

  private:
    explicit SqlArg(std::string_view) : kind_(kNull) {}

    Kind kind_;
    std::string_view text_;
    int64_t number_ = 0;
};

// Statements here come from the connection's kept statements when it keeps
// them (CppSQLite3DB::SetStatementCache) and go back there when done.

// Prepares `sql`, binds `args` from 1 and runs it: the changed row count, or
// -1 with the failure in `err`.
int execute_bound(CppSQLite3DB& db, const char* sql, std::initializer_list<SqlArg> args,
                  CppSQLite3Exception* err);

// Parameters collected while a statement is built (texts are owned).
class SqlParams {
  public:
    void Add(std::string text) { items_.push_back({Item::kText, std::move(text), 0}); }
    void Add(int64_t value) { items_.push_back({Item::kInteger, std::string(), value}); }
    void Add(int value) { Add(static_cast<int64_t>(value)); }
    void AddNull() { items_.push_back({Item::kNull, std::string(), 0}); }
    bool Empty() const { return items_.empty(); }

    // Binds every parameter from `first` on; false at the first failure.
    bool BindAll(CppSQLite3Statement& stmt, CppSQLite3Exception* err, int first = 1) const;

  private:
    struct Item {
        enum Kind { kText, kInteger, kNull } kind;
        std::string text;
        int64_t number;
    };
    std::vector<Item> items_;
};

// Prepares `sql`, binds `params` and runs it: the changed row count, or -1.
int execute_params(CppSQLite3DB& db, const char* sql, const SqlParams& params,
                   CppSQLite3Exception* err);

// A query over a prepared statement with bound parameters. Rows are read
// while !Eof(); Next steps on. The statement lives as long as the object.
class BoundQuery {
  public:
    BoundQuery(CppSQLite3DB& db, const char* sql, std::initializer_list<SqlArg> args,
               CppSQLite3Exception* err);
    BoundQuery(const BoundQuery&) = delete;
    BoundQuery& operator=(const BoundQuery&) = delete;
    // Hands the statement back to the connection.
    ~BoundQuery();

    bool Eof() const { return query_.Eof(); }
    void Next(CppSQLite3Exception* err) { query_.NextRow(err); }
    CppSQLite3Query& Row() { return query_; }
    const CppSQLite3Query& Row() const { return query_; }

  private:
    CppSQLite3DB& db_;
    const char* sql_;
    // Declared before the query, so that the query, which borrows the
    // statement, ends first.
    CppSQLite3Statement stmt_;
    CppSQLite3Query query_;
};

// `name` as an SQL identifier in double quotes, inner quotes doubled: safe
// for any name a file may hold.
std::string quote_sql_identifier(std::string_view name);

// The text of a query column as a string ("" for NULL).
inline std::string column_text(const CppSQLite3Query& q, int index) {
    return q.GetString(index, "");
}

// SQLite's primary result code of `code`: an extended code carries it in
// its low byte.
inline int primary_result(int code) {
    constexpr int kPrimaryCodeMask = 0xff;
    return code & kPrimaryCodeMask;
}

// The primary result code of the failure in `err`.
inline int primary_code(const CppSQLite3Exception& err) {
    return primary_result(err.Code());
}

// True for a failure that left a statement's work undone for want of
// resources or of a sound file, whatever the statement asked: a full file
// or disk, an I/O error, SQLite out of memory, an interrupt (the work
// bound's deadline), a damaged file. What such a statement read or wrote
// may be incomplete.
bool leaves_work_undone(int code);
