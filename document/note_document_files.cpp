// NoteDocument: the extension table, Load, Save and BackupFile, handed to
// the loading and saving unit (document_files.h), which stands above the
// document and the formats.

#include "document/document_files.h"
#include "document/note_document.h"

int NoteDocument::GetFormatFromExtension(const std::string& file_path) {
    return format_from_extension(file_path);
}

int NoteDocument::Load(const std::string& load_path, const std::string& load_password, int format,
                       bool shared, bool merge, int insert_index) {
    return load_document(*this, load_path, load_password, format, shared, merge, insert_index);
}

int NoteDocument::Save(const std::string& save_path, const DocumentWalk& walk, bool adopt,
                       int backup_count, const std::string& backup_folder,
                       const std::string& save_password, int format, int clone_handling,
                       bool keep_id) {
    SaveRequest request;
    request.path = save_path;
    request.walk = &walk;
    request.adopt = adopt;
    request.backup_count = backup_count;
    request.backup_folder = backup_folder;
    request.password = save_password;
    request.format = format;
    request.clone_mode = clone_handling;
    request.keep_id = keep_id;
    const int result = save_document(*this, request);
    WipePassword(request.password);
    return result;
}

void NoteDocument::BackupFile(bool replacing, int count, const std::string& file,
                              const std::string& backup_folder) {
    backup_document_file(*this, replacing, count, file, backup_folder);
}
