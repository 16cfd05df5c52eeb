#pragma once

// Whole-file and directory utilities: copies, directory walks, the writeable
// test and text conversions between the legacy 8-bit code page and UTF-8.

#include <cstddef>
#include <cstdint>
#include <string>

// Called with the full path of each entry; returning false stops the walk of
// the directory the entry is in (the parents' walks go on).
using EnumDirCallback = bool (*)(const char* path, void* user_data);

// Walk flags.
enum EnumDirFlags : unsigned {
    kEnumFiles = 1,    // call the callback for files
    kEnumDirs = 2,     // call it for directories
    kEnumRecurse = 4,  // descend into directories
};

// Copies one file's bytes. A new target gets the source's permission bits (so a
// private file stays private); an existing one is truncated first. On any
// failure the result is false and a partly written target is removed.
bool copy_file(const char* source, const char* target);

// Copies a directory tree into `target`, merging into what exists there. The
// first entry that fails ends the copy with false; what was copied stays.
// Symbolic links are copied as the files they point to and never descended.
bool copy_dir(const char* source, const char* target);

// Walks `dir` through GLib. Paths are `dir`, a '/' unless it already ends in a
// separator, and the entry name, without length limit. A symbolic link to a
// directory counts as a directory but is never descended into. Returns 0.
int enum_dir_utf8(const char* dir, EnumDirCallback callback, void* user_data, unsigned flags);
// The same walk through the C library's directory functions. Returns 0.
int enum_dir(const char* dir, EnumDirCallback callback, void* user_data, unsigned flags);

// False (logged at level 5) for a missing file or one whose write bits are all
// clear (the read-only attribute); otherwise has_write_access.
bool is_file_writeable(const std::string& path);

// Writes all |size| bytes to the descriptor |fd|, going on after short
// writes and interrupts; false (errno set, or 0 when the descriptor took
// nothing) on the first failure.
bool write_all(int fd, const char* data, size_t size);

// The device and inode of the file a path names (links followed), which tell
// whether two paths name one file whatever their texts; false when the path
// cannot be examined.
bool get_file_identity(const std::string& path, uint64_t& device, uint64_t& inode);
// Whether the calling process may write the file by its permissions.
bool has_write_access(const char* path);

// Valid UTF-8 passes unchanged; any other text is read as Windows-1252 (its
// five unassigned bytes as the C1 controls of the same value).
std::string ansi_to_utf8(const char* text);
bool ansi_to_utf8(std::string& text);  // in place; always true
// The 8-bit code page is UTF-8 here: both return the text unchanged.
std::string utf8_to_ansi(const char* text);
bool utf8_to_ansi(std::string& text);  // always true
// Converts to the C library locale's character set; on failure `out` holds the
// unconverted text and the result is false.
bool utf8_to_locale(const char* text, std::string& out);
