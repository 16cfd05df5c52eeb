#pragma once

// Room on disk. Files that come and go (request bodies and replies waiting
// in the temporary folder) share a file system with the files that must be
// saved (stored documents): they may take what is free there less a margin,
// so a save still finds room when they have taken all they may.
//
// A write that fails for want of room (the disk or the user's quota full)
// passes once room comes free: the client may try again later (503).
// Another I/O failure does not (500). The writers (SafeFileWriter,
// ScratchFile, the database files) note each failure on their thread, so a
// route tells the two apart after a save that failed deep in a format's
// code.

#include <cstdint>
#include <string>

// Whether errno value error means the disk or a quota is full.
bool is_out_of_room(int error);

// Notes a failed write (errno value error) on this thread.
void note_write_failure(int error);
// The failure noted on this thread since the last call (0 for none); it is
// forgotten.
int take_write_failure();

// The margin kept on a file system of total bytes: the larger of 64 MiB and
// a tenth of it, at most 4 GiB.
int64_t disk_margin(int64_t total);
// Bytes that may still be written to the file system that holds folder,
// beyond its margin (negative when it is short already); INT64_MAX when the
// file system cannot be asked.
int64_t disk_room(const std::string& folder);
