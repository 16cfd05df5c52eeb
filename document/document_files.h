#pragma once

// Loading and saving a NoteDocument: the extension table, the choice and
// set-up of the format object, the ".part" replacement of a saved file and
// the backups. The unit stands above the document and the format interface
// and works through their public operations and the format registry.
// NoteDocument::Load, Save, BackupFile and GetFormatFromExtension keep the
// document's names for these operations and only forward to the functions
// here (note_document_files.cpp, the one file of the document that includes
// this header); nothing else of the document, and nothing of the format
// interface, calls into this unit.
//
// A document is loaded and saved by one thread at a time; nothing here
// locks.

#include <string>

class DocumentWalk;
class NoteDocument;

// The format code (DocFormatCode) of the path's extension: the text from the
// path's last "." on, compared with the table row by row (ASCII case
// ignored, except ".MM" and ".mm"); kFormatUnknown without a "." or a
// matching row.
int format_from_extension(const std::string& path);

// The folder of a file path, ending with a separator; "./" for a bare file
// name.
std::string document_folder_of(const std::string& file);

// NoteDocument::Load (see note_document.h).
int load_document(NoteDocument& doc, const std::string& path, const std::string& password,
                  int format, bool shared_access, bool merge, int insert_index);

// The arguments of NoteDocument::Save (see note_document.h).
struct SaveRequest {
    std::string path;
    const DocumentWalk* walk = nullptr;  // never null
    bool adopt = false;
    int backup_count = 0;
    std::string backup_folder;
    std::string password;
    int format = 0;
    int clone_mode = 0;
    bool keep_id = false;
};

// NoteDocument::Save: returns a SaveResult.
int save_document(NoteDocument& doc, const SaveRequest& request);

// NoteDocument::BackupFile (see note_document.h).
void backup_document_file(NoteDocument& doc, bool replacing, int count, const std::string& path,
                          const std::string& backup_folder);
