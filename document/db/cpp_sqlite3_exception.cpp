/*
 * Formats and stores the last failure of a run of SQLite calls. The static reporters build a
 * temporary failure and Assign it to the caller's holder, or drop it when there is no holder. Each
 * object owns its message buffer, which comes from SQLite's allocator and must go back through
 * sqlite3_free, so copies format a buffer of their own.
 */
#include "document/db/cpp_sqlite3_exception.h"

#include <sqlite3.h>

CppSQLite3Exception::CppSQLite3Exception(int code, const char* text, bool take_ownership)
    : code_(code) {
    // Code 1000 with "Database not open" gives "CPPSQLITE_ERROR[1000]: Database not open". The
    // text is copied here, before the owned buffer is freed below.
    message_ = sqlite3_mprintf("%s[%d]: %s", CodeName(code), code, text ? text : "");
    if (take_ownership && text) {
        sqlite3_free(const_cast<char*>(text));
    }
}

// Assign frees the old message first; the member defaults make that a null pointer here.
CppSQLite3Exception::CppSQLite3Exception(const CppSQLite3Exception& other) {
    Assign(other);
}

CppSQLite3Exception& CppSQLite3Exception::operator=(const CppSQLite3Exception& other) {
    Assign(other);
    return *this;
}

CppSQLite3Exception::~CppSQLite3Exception() {
    sqlite3_free(message_);
}

void CppSQLite3Exception::Assign(const CppSQLite3Exception& other) {
    // Without this check a self-assignment would free the message and then copy from it.
    if (this == &other) {
        return;
    }
    sqlite3_free(message_);
    message_ = other.message_ ? sqlite3_mprintf("%s", other.message_) : nullptr;
    code_ = other.code_;
}

const char* CppSQLite3Exception::CodeName(int code) {
    // Matches whole codes: 5 gives "SQLITE_BUSY", but the extended 261 (5 + 256) falls to the
    // default. The number in the message still tells them apart.
    switch (code) {
        case SQLITE_OK:
            return "SQLITE_OK";
        case SQLITE_ERROR:
            return "SQLITE_ERROR";
        case SQLITE_INTERNAL:
            return "SQLITE_INTERNAL";
        case SQLITE_PERM:
            return "SQLITE_PERM";
        case SQLITE_ABORT:
            return "SQLITE_ABORT";
        case SQLITE_BUSY:
            return "SQLITE_BUSY";
        case SQLITE_LOCKED:
            return "SQLITE_LOCKED";
        case SQLITE_NOMEM:
            return "SQLITE_NOMEM";
        case SQLITE_READONLY:
            return "SQLITE_READONLY";
        case SQLITE_INTERRUPT:
            return "SQLITE_INTERRUPT";
        case SQLITE_IOERR:
            return "SQLITE_IOERR";
        case SQLITE_CORRUPT:
            return "SQLITE_CORRUPT";
        case SQLITE_NOTFOUND:
            return "SQLITE_NOTFOUND";
        case SQLITE_FULL:
            return "SQLITE_FULL";
        case SQLITE_CANTOPEN:
            return "SQLITE_CANTOPEN";
        case SQLITE_PROTOCOL:
            return "SQLITE_PROTOCOL";
        case SQLITE_EMPTY:
            return "SQLITE_EMPTY";
        case SQLITE_SCHEMA:
            return "SQLITE_SCHEMA";
        case SQLITE_TOOBIG:
            return "SQLITE_TOOBIG";
        case SQLITE_CONSTRAINT:
            return "SQLITE_CONSTRAINT";
        case SQLITE_MISMATCH:
            return "SQLITE_MISMATCH";
        case SQLITE_MISUSE:
            return "SQLITE_MISUSE";
        case SQLITE_NOLFS:
            return "SQLITE_NOLFS";
        case SQLITE_AUTH:
            return "SQLITE_AUTH";
        case SQLITE_FORMAT:
            return "SQLITE_FORMAT";
        case SQLITE_RANGE:
            return "SQLITE_RANGE";
        case SQLITE_ROW:
            return "SQLITE_ROW";
        case SQLITE_DONE:
            return "SQLITE_DONE";
        case CPPSQLITE_ERROR:
            return "CPPSQLITE_ERROR";
        default:
            return "UNKNOWN_ERROR";
    }
}

void CppSQLite3Exception::Report(CppSQLite3Exception* holder, int code, const char* text) {
    if (holder) {
        // Formatted before Assign frees the holder's old message, so the text may even point into
        // that message.
        CppSQLite3Exception failure(code, text);
        holder->Assign(failure);
    }
}

void CppSQLite3Exception::ReportOwned(CppSQLite3Exception* holder, int code, char* sqlite_text) {
    if (holder) {
        CppSQLite3Exception failure(code, sqlite_text, true);
        holder->Assign(failure);
    } else {
        // With no holder nobody else would free SQLite's buffer.
        sqlite3_free(sqlite_text);
    }
}
