#pragma once

// Keys and copies of encrypted databases. The page codec lives in a VFS of
// its own (codec_vfs.h) below SQLite; every CppSQLite3DB connection opens
// through it, and an unkeyed connection reads and writes plain pages.

#include <string>

#include "document/db/cpp_sqlite3_exception.h"

struct sqlite3;

// Keys the main database of |db| with the password's bytes (only the first 32
// count). Must be called after the connection is opened and before its first
// statement: the key reaches the VFS through a file control, never through
// the file name. A password of length 0 leaves the database plain. Keying
// also keeps temporary data of the connection in memory (temp_store=MEMORY);
// write-ahead logging and memory mapping are refused for keyed databases.
// A wrong password is not detected here: the first statement that reads the
// file fails with SQLITE_NOTADB ("file is not a database").
// Returns an SQLite result code: SQLITE_MISUSE when the connection has
// already read or written the file, SQLITE_ERROR when it was not opened
// through the codec VFS.
int codec_key_database(sqlite3* db, const void* password, int length);

// Copies the committed content of |source|'s main database (as this
// connection sees it, own uncommitted changes included) with the online
// backup into a new database file that replaces |target| in one step
// (through a ".part" file, flushed, renamed, folder flushed). The new file is
// keyed with |password| before its first page is written, so no plain copy
// exists when a password is given; length 0 writes a plain file. On any
// failure the target is untouched, no ".part" file remains, the failure is
// reported into |err| and false is returned.
bool codec_copy_database(sqlite3* source, const std::string& target, const void* password,
                         int length, CppSQLite3Exception* err = nullptr);
