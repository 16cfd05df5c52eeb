#pragma once

#include <functional>
#include <set>
#include <string>

class ServerStorage;

// Removes at start-up what a crash can leave in the document store: partial
// uploads in its "temp" folder, stored files that no DOCUMENTS row names
// (an upload moved into the store but not yet recorded, or a replaced file
// not yet removed), and journals: recovered into their database, or removed
// where they belong to none. Only regular files whose names have the store's
// own form (16 lower-case hexadecimal characters, an optional extension, an
// optional ".part", or a stored name and a journal's suffix) are touched;
// links are never followed or removed, and every removal is logged at
// level 4.

// True for a name this cleanup may remove: a stored file name, or one
// followed by ".part" (a safe write cut short).
bool is_store_leftover_name(const std::string& name);

// Leaves in |names| (leftover names found in a folder) only those to
// remove; false when that cannot be told.
using LeftoverFilter = std::function<bool(std::set<std::string>& names)>;

// Removes from |folder| every regular file for which is_store_leftover_name
// holds and which |spare| (when set) does not take out of the names. Returns
// the number of files removed, -1 when the folder cannot be read or |spare|
// fails (nothing is removed then).
int remove_store_leftovers(const std::string& folder, const LeftoverFilter& spare);

// True for the name of a file SQLite keeps beside a stored file: a stored
// file name followed by "-journal", "-wal" or "-shm"; |stored| gets the
// stored file's name.
bool is_store_side_file_name(const std::string& name, std::string& stored);

// Deals with what SQLite kept beside the stored files of |folder| (a crash
// leaves a hot journal beside a database that was being written): beside a
// database document (".qbdb", ".qbde") that exists, SQLite recovers the file
// now, as the document's next load would (recover_database_file), and what
// holds nothing is removed; beside no file, or a file of another format,
// they belong to nothing and are removed. Only regular files are touched;
// each recovery and removal is logged at level 4, a failed recovery at
// level 2 (the journal then stays for the next try). Returns the number of
// documents recovered and files removed, -1 when the folder cannot be read.
int recover_store_journals(const std::string& folder);

// The whole start-up cleanup: everything of the store's form in |temp_dir|,
// in the store (storage.sync_dir()) every such file no DOCUMENTS row names,
// and then the journals of the store (recover_store_journals). No stored
// file is removed when the rows cannot be read, and nothing at all happens
// while another server process holds the store (its lock is taken here and
// kept for the life of the process). Failures are logged; the server starts
// all the same.
void clean_document_store(ServerStorage& storage, const std::string& temp_dir);
