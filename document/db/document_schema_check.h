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
//  - the format's tables carry the format's indexes alone: each index under
//    one of the format's index names is the format's index (its table and
//    column, not UNIQUE), and no other index is on a format table (every
//    write of a table keeps all its indexes, so an index the format does
//    not make costs every write what no row asked for);
//  - columns and tables the format does not know (a newer layout may add
//    them), and indexes on such tables, are inert: not a key of a format
//    table, nothing computed, a column of a format table with a short
//    default at most (every row a format statement writes carries it);
//  - no planner statistics (ANALYZE's sqlite_stat tables): SQLite reads them
//    with the schema, and a file's own would choose how the format's
//    statements run;
//  - the schema is small: at most 1024 objects and 256 KiB of names and
//    statements, extras counted with the format's own. SQLite keeps the
//    schema in memory for as long as the document is open, and the check
//    reads every object;
//  - pages of at most 8192 bytes, the largest SQLite chooses by itself: a
//    write writes its pages whole, so larger ones multiply what every short
//    change writes.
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
