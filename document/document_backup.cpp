// Timestamped backups of a document file before it is replaced, with a
// count limit (NoteDocument::BackupFile).

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "document/document_files.h"
#include "document/note_document.h"
#include "foundation/debug_log.h"
#include "foundation/file64.h"
#include "foundation/file_utils.h"
#include "foundation/paths.h"

namespace {

constexpr size_t kIdPartLength = 5;

// The document ID's first characters as one safe name part: an ID read from
// a file may hold anything, and the backup's name must stay inside its folder.
std::string backup_id_part(const std::string& doc_id) {
    std::string part = doc_id.substr(0, kIdPartLength);
    for (char& c : part) {
        bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        if (!plain) {
            c = '_';
        }
    }
    return part;
}

std::string local_time_part() {
    std::time_t now = std::time(nullptr);
    struct tm local;
    if (!localtime_r(&now, &local)) {
        return std::string();
    }
    char text[32];
    std::snprintf(text, sizeof(text), "%04d%02d%02d_%02d%02d%02d", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    return text;
}

// Clears every write bit: the backup is read-only.
void make_read_only(const std::string& file) {
    struct stat st;
    if (::stat(file.c_str(), &st) == 0) {
        ::chmod(file.c_str(), st.st_mode & 07555);
    }
}

struct BackupScan {
    std::string prefix;
    std::string suffix;
    std::vector<std::string> found;
};

bool on_backup_file_found(const char* entry, void* user_data) {
    auto* scan = static_cast<BackupScan*>(user_data);
    std::string name = entry;
    if (name.size() > scan->prefix.size() && name.size() > scan->suffix.size() &&
        name.compare(0, scan->prefix.size(), scan->prefix) == 0 &&
        name.compare(name.size() - scan->suffix.size(), scan->suffix.size(), scan->suffix) == 0) {
        scan->found.push_back(std::move(name));
    }
    return true;
}

}  // namespace

std::string document_folder_of(const std::string& file) {
    for (char c : file) {
        if (is_path_separator(c)) {
            return get_parent_dir(file.c_str());
        }
    }
    return "./";
}

namespace {

// The folder the backups go to: the custom one when it exists, else the
// document's own.
std::string backup_folder_for(const std::string& file, const std::string& custom_folder) {
    std::string folder = document_folder_of(file);
    if (!custom_folder.empty()) {
        if (is_directory(custom_folder.c_str())) {
            folder = custom_folder;
            ensure_trailing_separator(folder);
        } else {
            debug_log(4, "Error: custom backup directory [%s] does not exist!\n",
                      custom_folder.c_str());
        }
    }
    return folder;
}

void report_backup_failure(NoteDocument& doc) {
    if (doc.controller) {
        doc.controller->OnBackupFailed();
    }
}

// With `replacing`, a second name for the old file: the file stays where it
// is until the new one is moved over it, and the backup keeps its content.
// Without it only a database format copies its open database.
void write_backup(NoteDocument& doc, bool replacing, const std::string& file,
                  const std::string& backup) {
    if (replacing) {
        if (::link(file.c_str(), backup.c_str()) == 0) {
            debug_log(4, "Linked file [%s] to backup [%s]\n", file.c_str(), backup.c_str());
            return;
        }
        if (copy_file(file.c_str(), backup.c_str())) {
            debug_log(4, "Copied file [%s] to backup [%s]\n", file.c_str(), backup.c_str());
        } else {
            debug_log(4, "Failed to copy file [%s] to backup [%s]\n", file.c_str(), backup.c_str());
            report_backup_failure(doc);
        }
        make_read_only(backup);
    } else if (FormatIO_DynamicBase* database = doc.GetDynamicFormat()) {
        if (!database->BackupTo(backup)) {
            debug_log(4, "Failed to backup db file [%s] to [%s]\n", file.c_str(), backup.c_str());
            report_backup_failure(doc);
        }
        make_read_only(backup);
        debug_log(4, "Backed up the db-based file [%s] to [%s]\n", file.c_str(), backup.c_str());
    }
}

// Deletes the oldest backups named "<prefix>...<suffix>" in the folder
// beyond `count`.
void delete_old_backups(const std::string& folder, const std::string& prefix,
                        const std::string& suffix, int count) {
    BackupScan scan;
    scan.prefix = prefix;
    scan.suffix = suffix;
    enum_dir_utf8(folder.c_str(), on_backup_file_found, &scan, kEnumFiles);
    // The time part sorts the names oldest first.
    std::sort(scan.found.begin(), scan.found.end());
    for (size_t i = 0; i + static_cast<size_t>(count) < scan.found.size(); ++i) {
        debug_log(4, "Delete old backup due to count limit [%s]\n", scan.found[i].c_str());
        File64::Remove(scan.found[i]);
    }
}

}  // namespace

void backup_document_file(NoteDocument& doc, bool replacing, int count, const std::string& file,
                          const std::string& custom_folder) {
    // No backups: nothing to do. (A replaced file is not deleted here: the
    // move of the new file over it replaces it in one step.)
    if (count < 1) {
        return;
    }
    if (!File64::Exists(file)) {
        debug_log(4, "Error: document to be backed up does not exist: [%s]!\n", file.c_str());
        return;
    }
    const std::string folder = backup_folder_for(file, custom_folder);
    const std::string base = get_base_name(file.c_str());
    const std::string extension = get_extension(file.c_str());
    const std::string id_part = backup_id_part(doc.doc_id);
    const std::string backup =
        folder + base + "_" + id_part + "_" + local_time_part() + ".bak" + extension;
    debug_log(4, "Create document backup at [%s]\n", backup.c_str());
    File64::Remove(backup);

    write_backup(doc, replacing, file, backup);

    if (File64::Exists(backup)) {
        debug_log(4, "Backup file correctly found on disk at [%s]\n", backup.c_str());
    } else {
        debug_log(3, "Backup file not created on disk at [%s]\n", backup.c_str());
    }
    delete_old_backups(folder, folder + base + "_" + id_part, ".bak" + extension, count);
}
