#pragma once

// Path texts, the home and data directories and the running program's path.
//
// A path is a std::string of UTF-8 bytes. Both '/' and '\' count as separators
// wherever a path is parsed (paths stored by documents written on other systems
// use '\'); every path this system builds uses '/'.
//
// Only make_dirs, make_data_dir, get_app_path, is_directory and
// get_temp_file_name touch the disk. A null `const char*` path is read as the
// empty text.

#include <sys/types.h>
#include <string>

inline constexpr char kPathSeparator = '/';

inline bool is_path_separator(char c) {
    return c == '/' || c == '\\';
}

// --- Directories -------------------------------------------------------------

// The user's home directory, fixed by the first call for the whole process:
// $QUILLBOXPRO_HOME when set, else $HOME when set; when the value taken is
// empty (or neither is set), GLib's home directory. Later changes of the
// environment have no effect. Thread-safe.
std::string get_home_dir();

// The lookup get_home_dir performs on its first call, done again on every call
// (it reads the environment now and caches nothing).
std::string find_home_dir();

// get_home_dir() followed by "/.quillbox/" (ends with a separator, so file
// names are appended directly). The directory is not created here. The text
// never changes during the process and the pointer stays valid until exit.
const char* get_data_dir();

// Creates get_data_dir() and its missing parents; the data directory itself is
// created with mode 0700 (it holds settings, keys and the databases). An
// existing directory is left as it is. True unless a creation failed.
bool make_data_dir();

// The full path of the running program file (from /proc/self/exe), read once
// and kept for the process; "" when it cannot be read.
std::string get_app_path();

// Creates `path` and every missing parent with `mode` (before the umask).
// When `path` is the data directory or lies inside it, a missing data
// directory is created first with mode 0700, whatever `mode` says. True when
// the directory exists afterwards.
bool make_dirs(const std::string& path, mode_t mode = 0777);

// True when `path` names a directory (following symbolic links). False for a
// null or empty text; a text of 4 or more characters loses one trailing
// separator first.
bool is_directory(const char* path);

// The system's temporary directory, ending with a separator.
std::string get_temp_dir();

// The first of "<temp dir>temp0.<extension>" ... "temp40.<extension>" that does
// not exist yet; "" when all 41 exist. The name is not reserved: another
// process may take it before the caller creates it.
std::string get_temp_file_name(const char* extension);

// --- Parts of a path ---------------------------------------------------------

// One trailing separator is dropped; then the text after the last separator,
// or the whole text when there is none. "a/b/" -> "b", "/" -> "".
std::string get_file_name(const char* path);

// The text up to and including the last separator; the whole text when there
// is no separator ("b.qbd" -> "b.qbd").
std::string get_dir_part(const char* path);

// One trailing separator is dropped, the text is cut before its last separator
// (to nothing when there is none, or only one at the very start), then
// `separator` is appended unless the result already ends with a separator.
// "/a/b.qbd" -> "/a/", "b.qbd" -> "/".
std::string get_parent_dir(const char* path, char separator = kPathSeparator);

// The folder whose entry `path` is, as a name to open (to flush a rename to
// disk): the text before the last '/', "/" when that '/' is the first byte,
// "." when there is none ("a/b" -> "a", "a/b/" -> "a/b", "/b" -> "/"). Only
// '/' counts here: the paths are the ones this system builds for its writes.
std::string get_entry_folder(const std::string& path);

// The extension of get_file_name from its last '.', dot included (".gz" of
// "x.tar.gz"); "" when the file name has no dot.
std::string get_extension(const char* path);

// get_file_name without its extension.
std::string get_base_name(const char* path);

// Removes as many characters from the end as get_extension(path) has.
void strip_extension(std::string& path);

// strip_extension, then appends `extension` (dot included by the caller).
void replace_extension(std::string& path, const char* extension);

// Removes one final separator, if any.
void strip_trailing_separator(std::string& path);

// Appends `separator` unless the text ends with a separator; "" becomes the
// separator alone.
void ensure_trailing_separator(std::string& path, char separator = kPathSeparator);

bool ends_with_separator(const std::string& path);

// Non-empty and rooted: a leading separator, or a drive letter followed by ':'
// (paths of documents written on Windows).
bool is_absolute_path(const std::string& path);

// --- Tests by extension (case-insensitive) -----------------------------------

bool is_document_file(const char* path);         // .qbd .qbe .qbdb .qbde .qbz
bool is_html_document(const char* path);         // .qbd .qbe .qbz
bool is_encrypted_document(const char* path);    // .qbe .qbde
bool is_sqlite_document(const char* path);       // .qbdb .qbde
bool is_unencrypted_document(const char* path);  // .qbd .qbdb .qbz
bool is_image_file(const char* path);            // .jpg .jpeg .png .gif

// --- Links -------------------------------------------------------------------

// Begins with "file:///" or "lua:///".
bool is_link_url(const std::string& text);

// When `text` begins with "file://" or "lua://": removes that prefix and, when
// a drive letter path ("/C:...") follows, the '/' before it, so "file:///C:/x"
// gives "C:/x" and "file:///home/x" gives "/home/x"; returns true. Otherwise
// returns false and leaves the text unchanged.
bool link_to_local_path(std::string& text);

// Makes `path` absolute against the directory `base` (when `base` is not
// empty), resolves "../" and removes "./"; the result uses '/'. Always true.
// A "../" that would climb above the first component is dropped ("C:/" +
// "../../x" -> "C:/x").
bool normalize_path(std::string& path, const std::string& base);

// Rewrites the absolute `path` relative to the directory `base`, which must end
// with a separator; leading directories are compared ignoring case. The result
// uses '/'. False when the two have no leading directory in common (the path
// is then only converted to '/').
bool make_relative_path(std::string& path, const std::string& base);
