#pragma once

#include <set>
#include <string>

class ServerStorage;

// Removes at start-up what a crash can leave in the document store: partial
// uploads in its "temp" folder and stored files that no DOCUMENTS row names
// (an upload moved into the store but not yet recorded, or a replaced file
// not yet removed). Only regular files whose names have the store's own form
// (16 lower-case hexadecimal characters, an optional extension, an optional
// ".part") are removed; links are never followed or removed, and every
// removal is logged at level 4.

// True for a name this cleanup may remove: a stored file name, or one
// followed by ".part" (a safe write cut short).
bool is_store_leftover_name(const std::string& name);

// Removes from |folder| every regular file for which is_store_leftover_name
// holds and which |keep| does not hold. Returns the number of files removed,
// -1 when the folder cannot be read.
int remove_store_leftovers(const std::string& folder, const std::set<std::string>& keep);

// The whole start-up cleanup: everything of the store's form in |temp_dir|,
// and in the store (storage.sync_dir()) every such file no DOCUMENTS row
// names. Nothing is removed from the store when the rows cannot be read, and
// nothing at all while another server process holds the store (its lock is
// taken here and kept for the life of the process). Failures are logged; the
// server starts all the same.
void clean_document_store(ServerStorage& storage, const std::string& temp_dir);
