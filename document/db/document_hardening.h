#pragma once

#include <cstdint>

#include "document/db/cpp_sqlite3_db.h"
#include "document/db/cpp_sqlite3_exception.h"

// Document databases come from uploads and are hostile. Every connection that
// opens one is hardened right after Open (and Key), before its first
// statement:
//  - SQLITE_DBCONFIG_DEFENSIVE on: no writes to sqlite_schema, no
//    PRAGMA writable_schema, no journal_mode=OFF tricks that corrupt the file;
//  - trusted_schema off: expressions stored in the file (defaults, checks,
//    indexes) may call only functions marked innocuous, so a crafted schema
//    cannot reach anything outside the file;
//  - views and triggers off: a view stored in the file cannot be read and a
//    trigger stored in it never fires, so the file's own SQL never runs
//    inside the format's statements;
//  - an authorizer that refuses ATTACH and DETACH, so no statement can open
//    another file through the connection.
// False (reported into |err|) when the connection is closed or SQLite refuses
// a setting; the connection must then not be used for the document.
// CppSQLite3DB::Rekey keeps a connection hardened when it reopens it.
bool harden_document_connection(CppSQLite3DB& db, CppSQLite3Exception* err = nullptr);

// SQLite's limits on what one statement of a document connection may make,
// sized to the format: a value (text or blob) and a row of at most
// `max_value_bytes` (DocumentLoadLimits::max_sql_value_bytes, SQLite's own
// ceiling of 10^9 bytes capping it) and statements, expressions, column
// lists, compound selects, function calls, LIKE patterns, bound parameters
// and programs a little beyond the largest the format writes; one attached
// database (VACUUM's own temporary one). Stored SQL (the schema) is read
// under the same limits, so a schema that passes them does not load. Applied
// with the hardening, before the first statement; CppSQLite3DB::Rekey keeps
// a connection's limits when it reopens it. False (reported into |err|)
// when the connection is closed.
bool limit_document_connection(CppSQLite3DB& db, int64_t max_value_bytes,
                               CppSQLite3Exception* err = nullptr);

// The page cache of a document connection, in KiB: what the format's
// statements touch at once (a note's rows, the overflow pages of a long
// text, the tree's pages while a load scans them) with room to spare; as
// much as SQLite's own default.
constexpr int kDocumentCacheKiB = 2048;

// Sets the page cache of a document connection to kDocumentCacheKiB.
// Without it SQLite takes the size from the file's header (the "default
// cache size" that PRAGMA default_cache_size writes there), and a stored
// file could give its connection a cache of any size, held for as long as
// its document is open. Runs a statement, which reads the schema: called
// after the hardening and the limits above (and the key), before any
// statement of the format. False (reported into |err|) when the connection
// is closed or the statement fails (a schema SQLite cannot read, a wrong
// key).
bool size_document_cache(CppSQLite3DB& db, CppSQLite3Exception* err = nullptr);

// The memory a connection holds now, in bytes: its page cache, the schema it
// read and its prepared statements (sqlite3_db_status); 0 for a closed one.
int64_t document_connection_memory(const CppSQLite3DB& db);

// True when |db| carries the settings above (tested through DEFENSIVE).
bool is_document_connection_hardened(CppSQLite3DB& db);

// Runs "VACUUM" on a hardened connection as a query, the failure reported
// into |err|. VACUUM rebuilds the database through a temporary one that it
// attaches itself under an empty file name: while it runs, exactly that
// attach is let through; every other ATTACH stays refused, before, during
// and after.
bool vacuum_document(CppSQLite3DB& db, CppSQLite3Exception* err);
