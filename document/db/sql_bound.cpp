/*
 * Runs SQL with values bound as parameters, on statements borrowed from the connection. Each run
 * takes a statement by its SQL text, binds the values in order, executes it and hands it back
 * under the same text. One-shot calls do this within a single function, while a query object holds
 * its statement until it is destroyed. The file also quotes identifiers and sorts SQLite result
 * codes.
 */
#include "document/db/sql_bound.h"

#include <sqlite3.h>

#include <climits>
#include <utility>

int SqlArg::Bind(CppSQLite3Statement& stmt, int index, CppSQLite3Exception* err) const {
    switch (kind_) {
        case kText:
            // The statement binds NUL-terminated texts; a copy keeps a view's
            // end. Texts with NUL bytes end at the first one.
            return stmt.BindText(index, std::string(text_).c_str(), err);
        case kInteger:
            return stmt.BindInt64(index, number_, err);
        case kBlob:
            // The length is passed on as an int, so a larger size would be cut to a wrong value by
            // the cast.
            if (text_.size() > static_cast<size_t>(INT_MAX)) {
                CppSQLite3Exception::Report(err, CPPSQLITE_ERROR, "Error binding blob param");
                return CPPSQLITE_ERROR;
            }
            return stmt.BindBlob(index, text_.data(), static_cast<int>(text_.size()), err);
        case kNull:
            break;
    }
    return stmt.BindNull(index, err);
}

namespace {

bool bind_all(CppSQLite3Statement& stmt, std::initializer_list<SqlArg> args,
              CppSQLite3Exception* err) {
    int index = 1;
    for (const SqlArg& arg : args) {
        if (arg.Bind(stmt, index++, err) != 0) {
            return false;
        }
    }
    return true;
}

}  // namespace

int execute_bound(CppSQLite3DB& db, const char* sql, std::initializer_list<SqlArg> args,
                  CppSQLite3Exception* err) {
    CppSQLite3Statement stmt = db.TakeStatement(sql, err);
    if (stmt.IsEmpty()) {
        return -1;
    }
    // A failed bind skips the run but not the return below, so the statement goes back to the
    // connection either way.
    const int changes = bind_all(stmt, args, err) ? stmt.Execute(err) : -1;
    db.ReturnStatement(sql, std::move(stmt));
    return changes;
}

BoundQuery::BoundQuery(CppSQLite3DB& db, const char* sql, std::initializer_list<SqlArg> args,
                       CppSQLite3Exception* err)
    : db_(db), sql_(sql), stmt_(db.TakeStatement(sql, err)) {
    if (stmt_.IsEmpty()) {
        return;  // the query stays ended
    }
    // After a failed bind the query has no rows, just like an empty result; only `err` tells them
    // apart. `sql_` keeps the caller's pointer, so that text must outlive this object.
    if (bind_all(stmt_, args, err)) {
        query_ = stmt_.ExecuteQuery(err);
    }
}

BoundQuery::~BoundQuery() {
    // The query borrows the statement and must end before the statement is moved away. Member
    // order does not ensure this, as members are destroyed only after this body.
    query_ = CppSQLite3Query();
    db_.ReturnStatement(sql_, std::move(stmt_));
}

std::string quote_sql_identifier(std::string_view name) {
    std::string out;
    out.reserve(name.size() + 2);
    out += '"';
    for (char c : name) {
        out += c;
        // The name a"b becomes "a""b", so an inner quote cannot end the identifier.
        if (c == '"') {
            out += '"';
        }
    }
    out += '"';
    return out;
}

bool SqlParams::BindAll(CppSQLite3Statement& stmt, CppSQLite3Exception* err, int first) const {
    // With `first` 3, two items go to parameters 3 and 4, leaving 1 and 2 to the caller.
    int index = first;
    for (const Item& item : items_) {
        int rc = 0;
        switch (item.kind) {
            case Item::kText:
                rc = stmt.BindText(index, item.text.c_str(), err);
                break;
            case Item::kInteger:
                rc = stmt.BindInt64(index, item.number, err);
                break;
            case Item::kNull:
                rc = stmt.BindNull(index, err);
                break;
        }
        if (rc != 0) {
            return false;
        }
        ++index;
    }
    return true;
}

int execute_params(CppSQLite3DB& db, const char* sql, const SqlParams& params,
                   CppSQLite3Exception* err) {
    CppSQLite3Statement stmt = db.TakeStatement(sql, err);
    if (stmt.IsEmpty()) {
        return -1;
    }
    const int changes = params.BindAll(stmt, err) ? stmt.Execute(err) : -1;
    db.ReturnStatement(sql, std::move(stmt));
    return changes;
}

bool leaves_work_undone(int code) {
    // Extended codes are reduced first: SQLITE_IOERR_READ is 266, and 266 & 0xff is 10,
    // SQLITE_IOERR.
    switch (primary_result(code)) {
        case SQLITE_FULL:
        case SQLITE_IOERR:
        case SQLITE_NOMEM:
        case SQLITE_INTERRUPT:
        case SQLITE_CORRUPT:
            return true;
        default:
            return false;
    }
}
