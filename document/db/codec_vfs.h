#pragma once

// The page codec as an SQLite VFS ("qb-codec") over the unix VFS. Every
// CppSQLite3DB connection opens through it; an unkeyed database passes
// through unchanged.
//
// A main database keyed with the file control below (before its first
// statement) is read and written as whole encrypted pages (page_codec.h):
// SQLite's buffers stay plain, the file holds only ciphertext. Its rollback
// journal holds each page image exactly as the file stores it (encrypted
// under the database key) and checksums over those stored bytes: on disk it
// is the journal an unkeyed connection would write for the encrypted file,
// so any connection, with the right key, a wrong one or none, rolls a hot
// journal back to the exact stored bytes. Write-ahead logs and memory
// mapping are refused for keyed databases.
//
// Main databases report 32-byte sectors without powersafe overwrite, so the
// pager writes journal headers in 32-byte pieces and a journal write of a
// page size is always a page image.

#include "document/db/page_codec.h"

// Name of the VFS; registers it (not as the default) on the first call.
// Null when the unix VFS or OpenSSL's algorithms are missing.
const char* codec_vfs_name();

// sqlite3_file_control opcode that keys a main database; the argument is a
// CodecKeyControl. SQLITE_MISUSE once the file has been read past its
// header or written; SQLITE_NOTFOUND on files of other VFSes.
constexpr int kCodecFileControlKey = 0x51620101;
struct CodecKeyControl {
    CodecKey key;
};
// Opcode asking whether a main database is keyed; the argument is an int*.
constexpr int kCodecFileControlIsKeyed = 0x51620102;
