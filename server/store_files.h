#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <string>

// File-system calls of the server database and the document store. These are
// the only places in the server that touch those files directly.

// The server's own files (its database, uploads, the first admin password)
// and folders (the document store): the owner's alone.
constexpr mode_t kPrivateFileMode = 0600;
constexpr mode_t kPrivateFolderMode = 0700;

// Makes sure |path| exists as a regular file readable and writable by the
// owner only (mode 0600): a missing file is created empty, an existing one
// keeps its content and gets mode 0600. False on failure.
bool ensure_private_file(const std::string& path);

// Moves |from| to |to| on the same file system without replacing an existing
// |to|. The file's data is flushed before the move and the target folder
// after it, so the move survives a crash once this returns true. False (and
// |from| left in place) on failure.
bool move_file_durably(const std::string& from, const std::string& to);

// Removes a file; true when it is gone afterwards (also when it never was).
bool remove_file(const std::string& path);

// What SQLite keeps beside a database file (its rollback journal,
// write-ahead log and the log's index) belongs to that file alone: a later
// file under the same name would have the journal rolled into it. These
// remove them with their file, and tell whether a name still has any.
// remove_side_files is true when none is left; removing a link removes the
// link only.
bool remove_side_files(const std::string& path);
bool has_side_files(const std::string& path);

// Size in bytes and modification time of a regular file; false when |path|
// is not one (missing, a folder, ...).
bool get_file_info(const std::string& path, int64_t& size, time_t& modified);
