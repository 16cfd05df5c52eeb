#pragma once

// A stored document is data, not a program. A database whose schema holds a
// view or a trigger, or in which one of the format's tables is anything but
// a plain table (a view, a virtual table, another object of that name, a
// table with generated columns), is refused at load like a damaged file: its
// own SQL would otherwise run inside the server's queries and writes.
//
// SQLite builds each schema object from its stored SQL text, not from the
// type and name columns beside it, so the check reads the text's leading
// keywords and asks SQLite for the objects it built. The connection's
// hardening keeps views and triggers from running at all; this check gives
// such a file a clear refusal instead of failures halfway through a load.

#include <string>

#include "document/db/cpp_sqlite3.h"

// True when the schema is plain. False with the offending object described
// in `reason`, or with `reason` empty and the failure in `err` when the
// schema cannot be read (a damaged file, a wrong key, a lock).
bool check_document_schema(CppSQLite3DB& db, std::string& reason, CppSQLite3Exception* err);

// The kind word of a CREATE statement in lower case ("table", "view",
// "trigger", "index", "virtual"): the first word after CREATE and the
// optional TEMP, TEMPORARY and UNIQUE, with white space and comments skipped
// as SQLite's tokenizer skips them. Empty when the text is no CREATE
// statement.
std::string create_statement_kind(const std::string& sql);
