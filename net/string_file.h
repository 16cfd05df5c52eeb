#pragma once

// Whole-file moves of message bodies for route handlers.

#include <string>

// Replaces the file at path with data (mode 0600) through a SafeFileWriter:
// the file holds its old or its whole new content at every moment. False
// when the ".part" file cannot be created ("Failed to open output file\n" at
// level 3) or unless every byte was written, flushed and renamed into place.
bool save_string_to_file(const std::string& data, const std::string& path);

// Appends the whole file to out. False when it cannot be opened ("Failed to
// open input file: %s\n" at level 3) or a read fails.
bool load_file_to_string(const std::string& path, std::string& out);
