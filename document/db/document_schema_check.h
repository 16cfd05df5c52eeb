#pragma once

// A stored document is data, not a program, and its tables are the format's
// tables. At load the schema is compared with what the format itself makes,
// in its current layout and in the older ones that the upgrade reads:
//
//  - no view or trigger anywhere, and only plain tables and indexes (no
//    virtual tables, no objects of other kinds);
//  - every table and index statement is plain (schema_statement.h): no CHECK
//    constraint, COLLATE clause, foreign key, computed default, generated
//    column, ON CONFLICT clause or table option, and indexes over plain
//    columns without a WHERE;
//  - each of the format's columns, where present, has the format's
//    definition: the same type affinity, NOT NULL, PRIMARY KEY, UNIQUE and
//    default (the one old layout the load repairs, custom properties with a
//    UNIQUE, is let through);
//  - each index under one of the format's index names is the format's index
//    (its table and column, not UNIQUE); another index on a format table is
//    not UNIQUE either;
//  - columns, tables and indexes the format does not know (a newer layout
//    may add them) are inert: not a key of a format table, nothing computed.
//
// What SQLite built is asked for as well (PRAGMA table_xinfo, index_list,
// index_xinfo, foreign_key_list and the columns' collations), so a statement
// that reads differently to SQLite than to the parser cannot slip through.
// No stored SQL is run: the statements are read as text.
//
// Anything else is refused at load like a damaged file, with the object and
// what was found in `reason`. The connection's hardening keeps views and
// triggers from running at all; this check gives such a file a clear
// refusal instead of failures halfway through a load, and keeps stored
// expressions (which can make one statement allocate or compute without
// bound) out of every statement the format runs.

#include <string>

#include "document/db/cpp_sqlite3.h"

// True when the schema is the format's. False with the offending object
// described in `reason`, or with `reason` empty and the failure in `err`
// when the schema cannot be read (a damaged file, a wrong key, a lock).
bool check_document_schema(CppSQLite3DB& db, std::string& reason, CppSQLite3Exception* err);

// The kind word of a CREATE statement in lower case ("table", "view",
// "trigger", "index", "virtual"): the first word after CREATE and the
// optional TEMP, TEMPORARY and UNIQUE, with white space and comments skipped
// as SQLite's tokenizer skips them. Empty when the text is no CREATE
// statement.
std::string create_statement_kind(const std::string& sql);
