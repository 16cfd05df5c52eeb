#pragma once

// Sound copies of database documents' files, taken through SQLite.
//
// A database file alone is not always the database: after a crash, a hot
// rollback journal beside it holds the pages the file must get back, and a
// write-ahead log may hold committed pages not yet in the file. SQLite puts
// that right when a connection first reads the file. So a copy is taken only
// after SQLite has done so, and under SQLite's shared lock, which keeps every
// writer out of the file until the copy is whole: what is copied is exactly
// what SQLite itself would read.
//
// The bytes are copied as the file stores them, so an encrypted database
// stays encrypted under its own key, and no key is needed: the page codec
// keeps the pages of a journal as the file stores them, so an unkeyed
// connection rolls a journal back to the exact stored bytes (codec_vfs.h).
// Neither step runs SQL stored in the file.

#include <cstdint>
#include <memory>
#include <string>

#include "document/db/cpp_sqlite3_exception.h"

class CppSQLite3DB;
struct sqlite3_file;

// What SQLite keeps beside a database file of name N: "N-journal" (the
// rollback journal), "N-wal" (the write-ahead log) and "N-shm" (the log's
// index).
constexpr const char* kDatabaseSideSuffixes[] = {"-journal", "-wal", "-shm"};

// True when a rollback journal beside |path| holds a transaction to roll back
// (its first byte is not zero), or a write-ahead log beside it holds pages:
// the file alone is then not the database.
bool has_unrecovered_side_files(const std::string& path);

// Lets SQLite recover the database file |path| as it does when a connection
// first reads one: a hot journal is rolled back into the file, a
// write-ahead log is merged into it and removed. Then removes a journal or
// log that holds nothing (SQLite ignores those; a crash can leave them),
// unless a writer holds the file: its journal is live, not hot. The file
// must exist (it is never created); a file that is no database, or an
// encrypted one, is recovered all the same. False, reported into |err|,
// when the file cannot be opened or something SQLite would still have to
// recover lies beside it afterwards.
bool recover_database_file(const std::string& path, CppSQLite3Exception* err = nullptr);

// A database file held unchanged for a copy: Open recovers it
// (recover_database_file) and takes SQLite's shared lock on it, which keeps
// every connection, of this process or another, from writing it until the
// object ends.
class DatabaseSnapshot {
  public:
    DatabaseSnapshot();
    ~DatabaseSnapshot();  // gives the lock up
    DatabaseSnapshot(const DatabaseSnapshot&) = delete;
    DatabaseSnapshot& operator=(const DatabaseSnapshot&) = delete;

    // False, reported into |err|, when recovery fails, the lock cannot be had
    // at once (a writer holds the file), or a hot journal or a write-ahead
    // log with pages lies beside the file once it is locked.
    bool Open(const std::string& path, CppSQLite3Exception* err = nullptr);
    // Bytes of the locked file.
    int64_t Size() const { return size_; }
    // Writes the locked file's bytes whole to |fd| at its current position,
    // read through SQLite's own handle of the file (a descriptor of our own
    // on it would drop SQLite's lock when closed). False on a failed read or
    // write.
    bool CopyTo(int fd, CppSQLite3Exception* err = nullptr);

  private:
    void Unlock();

    std::unique_ptr<CppSQLite3DB> db_;
    sqlite3_file* file_ = nullptr;  // the database's handle in db_; set while locked
    int64_t size_ = 0;
};
