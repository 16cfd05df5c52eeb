#pragma once

// Names of the files an HTML export writes beside its page (attachments,
// pictures, frameset pages). They come from note and attachment titles and
// note IDs, which documents carry as they like, so each is reduced to one
// plain path component before it is joined to a folder of the export.

#include <string>
#include <string_view>

// `name` as one file name: separators ('/' and '\'), control characters and
// NUL become '_'; the result is cut to at most kMaxExportFileName bytes at a
// character boundary. "" for a name that is empty, "." or ".." (the caller
// then uses its numbered default name).
std::string safe_export_file_name(std::string_view name);

inline constexpr size_t kMaxExportFileName = 200;

// The export files folder of an output path: the file name without a final
// ".part", cut before its last '.', followed by "_files"
// ("/web/Notes.html.part" -> "Notes_files").
std::string export_folder_name(const std::string& output_path);
