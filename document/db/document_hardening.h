#pragma once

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

// True when |db| carries the settings above (tested through DEFENSIVE).
bool is_document_connection_hardened(CppSQLite3DB& db);

// Runs "VACUUM" on a hardened connection as a query, the failure reported
// into |err|. VACUUM rebuilds the database through a temporary one that it
// attaches itself under an empty file name: while it runs, exactly that
// attach is let through; every other ATTACH stays refused, before, during
// and after.
bool vacuum_document(CppSQLite3DB& db, CppSQLite3Exception* err);
