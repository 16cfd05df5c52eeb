#pragma once

// Whole-file moves of message bodies for route handlers.

#include <string>

// Writes data to path (created or truncated) and flushes it to the disk.
// False when the file cannot be opened ("Failed to open output file\n" at
// level 3) or unless every byte was written, flushed and the file closed.
bool save_string_to_file(const std::string& data, const std::string& path);

// Appends the whole file to out. False when it cannot be opened ("Failed to
// open input file: %s\n" at level 3) or a read fails.
bool load_file_to_string(const std::string& path, std::string& out);
