// NoteDocument: the extension table, Load and Save.

#include <glib/gstdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <ctime>

#include "document/document_walk.h"
#include "document/format_registry.h"
#include "document/note_document.h"
#include "foundation/debug_log.h"
#include "foundation/file64.h"
#include "foundation/paths.h"
#include "foundation/safe_file.h"
#include "foundation/text_helpers.h"

namespace {

struct ExtensionRow {
    const char* extension;
    int code;
    bool exact_case;
};

// In the order they are compared; the first match wins.
constexpr ExtensionRow kExtensions[] = {
    {".qbd", 2, false},   {".hqb", 1, false},       {".qbe", 3, false},      {".gjots2", 4, false},
    {".xml", 5, false},   {".html", 7, false},      {".txt", 6, false},      {".MM", 8, true},
    {".kno", 10, false},  {".knt", 11, false},      {".hjt", 12, false},     {".tux", 13, false},
    {".mm", 14, true},    {".qbdb", 15, false},     {".qbde", 16, false},    {".note", 17, false},
    {".vlt", 18, false},  {".vltxml", 19, false},   {".rtf", 20, false},     {".tab", 21, false},
    {".opml", 22, false}, {".qbz", 23, false},      {".otl", 24, false},     {".htm", 7, false},
    {".palm", 25, false}, {".nbk", 26, false},      {".xmind", 27, false},   {".ndb", 28, false},
    {".csv", 29, false},  {".mmap", 31, false},     {".baskets", 32, false}, {".htmao", 33, false},
    {".leo", 34, false},  {".toodledo", 35, false}, {".phat", 36, false},    {".psi", 37, false},
    {".tex", 38, false},  {".psicsv", 39, false},   {".enex", 40, false},    {".md", 42, false},
    {".epub", 43, false},
};

constexpr const char* kOwnGenerator = "Quillbox Pro";
constexpr const char* kOwnVersion = "4.3.4";
constexpr int kNewestDatabaseVersion = 19;

bool is_database_format(int code) {
    return code == kFormatSqlite || code == kFormatSqliteEnc;
}

// Both paths name one existing file (same device and inode).
bool same_file(const std::string& a, const std::string& b) {
    if (a.empty() || b.empty()) {
        return false;
    }
    struct stat sa;
    struct stat sb;
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

}  // namespace

int NoteDocument::GetFormatFromExtension(const std::string& file_path) {
    size_t dot = file_path.rfind('.');
    if (dot == std::string::npos) {
        return -1;
    }
    const char* extension = file_path.c_str() + dot;
    const size_t length = file_path.size() - dot;
    for (const ExtensionRow& row : kExtensions) {
        if (std::strlen(row.extension) != length) {
            continue;
        }
        bool match = row.exact_case ? std::strcmp(extension, row.extension) == 0
                                    : strncase_compare(extension, row.extension, length) == 0;
        if (match) {
            return row.code;
        }
    }
    return -1;
}

int NoteDocument::Load(const std::string& load_path, const std::string& load_password, int format,
                       bool shared, bool merge, int insert_index) {
    // Copies: the arguments may be this document's own path and password,
    // which Close empties.
    const std::string file = load_path;
    std::string given_password = load_password;
    if (!merge) {
        Close(true);
    }
    if (g_access(file.c_str(), F_OK) != 0) {
        WipePassword(given_password);
        return kLoadNotFound;
    }
    if (g_access(file.c_str(), R_OK) != 0) {
        WipePassword(given_password);
        return kLoadUnreadable;
    }
    if (format == 0) {
        format = GetFormatFromExtension(file);
    }
    if (format <= 0 && !controller) {
        WipePassword(given_password);
        return kLoadNoFormat;
    }
    WipePassword(password);
    std::unique_ptr<FormatIO_Base> io = FormatRegistry::Instance().Create(format);
    if (!io) {
        WipePassword(given_password);
        return kLoadNoFormat;
    }
    if (io->IsEncrypted() && !given_password.empty()) {
        password = given_password;
    }
    WipePassword(given_password);
    switch (format) {
        case kFormatHtmlPage:
            io->plain_mode = true;
            break;
        case 1:
            io->alternative_type = true;
            break;
        case kFormatEncHtml:
        case kFormatSqliteEnc:
            io->SetPassword(password);
            break;
        default:
            break;
    }
    io->report_progress = report_progress;
    io->load_limits = load_limits;
    if (!merge) {
        path = file;
    }
    io->shared_access = shared;

    SetBatchMode(true);
    int result = io->Load(file, this, insert_index);
    SetBatchMode(false);

    if (result != kLoadOk) {
        WipePassword(password);
        path.clear();
    } else {
        SetModified(false);
        newer_format = false;
        newer_format_answer = false;
        load_time = static_cast<uint64_t>(std::time(nullptr));
        if (format == kFormatHtmlDocument || format == kFormatEncHtml ||
            format == kFormatZlibHtml) {
            const std::string& version =
                io->format_version.empty() ? io->generator_version : io->format_version;
            if (!io->generator_name.empty()) {
                if (io->generator_name != kOwnGenerator ||
                    compare_versions(version.c_str(), kOwnVersion) > 0) {
                    newer_format = true;
                }
            }
        } else if (is_database_format(format)) {
            if (io->stored_format_version > kNewestDatabaseVersion) {
                newer_format = true;
            }
        }
        if (newer_format && !read_only && !external_change && !no_newer_format_question &&
            controller) {
            newer_format_answer = controller->AskOnNewerFormat();
        }
        if (doc_id.empty()) {
            doc_id = GenerateID();
        }
    }
    if (!merge) {
        format_ = std::move(io);
    }
    StartFileMonitor();
    return result;
}

int NoteDocument::Save(const std::string& save_path, const DocumentWalk& walk, bool adopt,
                       int backup_count, const std::string& backup_folder,
                       const std::string& save_password, int format, int clone_handling,
                       bool keep_id) {
    const std::string target = save_path;  // may be this document's own path
    if (format == 0) {
        format = GetFormatFromExtension(target);
    }
    if (format <= 0) {
        debug_log(4, "Unsupported save file format %d for file: %s\n", format, target.c_str());
        return kSaveNoFormat;
    }
    StopFileMonitor();
    // Whatever the outcome, the monitor watches the document's file again.
    struct MonitorRestart {
        NoteDocument* doc;
        ~MonitorRestart() { doc->StartFileMonitor(); }
    } monitor_restart{this};

    make_dirs(FolderOf(target));
    clone_mode = clone_handling;
    converted_clones.clear();

    // File formats always write "<target>.part" and move it over the target
    // when it is complete: the target holds a whole document at every
    // moment. The database formats do the same inside their own export and
    // then keep the new file open under its own name.
    const bool use_part = !is_database_format(format);
    const bool target_existed = File64::Exists(target);

    std::unique_ptr<FormatIO_Base> created = FormatRegistry::Instance().Create(format);
    if (!created) {
        debug_log(4, "Unsupported save file format %d for file: %s (no loader registered)\n",
                  format, target.c_str());
        return kSaveNoFormat;
    }

    if (created->IsEncrypted()) {
        if (target == path && !password.empty()) {
            // The document's own password.
        } else if (!save_password.empty()) {
            password = save_password;
        } else if (controller) {
            std::optional<std::string> answer = controller->AskPassword(target, true);
            if (!answer) {
                return kSaveCancelled;
            }
            password = *answer;
            WipePassword(*answer);
        } else {
            return kSaveNoFile;
        }
    }

    const bool new_name = target != path && is_document_file(target.c_str());
    FormatIO_Base* own = format_.get();
    bool same_object = false;
    switch (format) {
        case kFormatHtmlPage:
            created->export_mode = true;
            created->link_warning = export_options.link_warning;
            break;
        case 1:
            created->alternative_type = true;
            break;
        case kFormatEncHtml:
            created->SetPassword(password);
            break;
        case kFormatSqlite:
            if (own && own->GetFormat() == kFormatSqlite) {
                if (same_file(target, path)) {
                    same_object = true;
                } else if (walk.GetType() == kWalkAll) {
                    // A copy of the open database. Under a new name it becomes
                    // another document: the new ID and the empty deletion
                    // records go into the copy alone, so the document and its
                    // own file keep their identity.
                    FormatIO_DynamicBase* database = GetDynamicFormat();
                    bool copied = false;
                    if (database && new_name && !keep_id) {
                        debug_log(4, "Saving file under a new name, generate new document ID\n");
                        copied = database->BackupAsNewDocument(target, GenerateID());
                    } else if (database) {
                        copied = database->BackupTo(target);
                    }
                    if (copied) {
                        if (!adopt) {
                            return kSaveOk;
                        }
                        return Load(target, std::string(), 0, true, false, -1) == kLoadOk
                                   ? kSaveOk
                                   : kSaveNoFile;
                    }
                }
            }
            break;
        case kFormatSqliteEnc:
            if (own && own->GetFormat() == kFormatSqliteEnc && same_file(target, path)) {
                same_object = true;
            }
            (same_object ? own : created.get())->SetPassword(password);
            break;
        default:
            break;
    }
    FormatIO_Base* io = same_object ? own : created.get();

    // Room for at least the size of the document's current file.
    const std::string folder = FolderOf(target);
    int64_t free_space = File64::GetDiskFreeSpace(folder);
    io->document = this;
    int64_t needed = io->GetFileSize();
    if (free_space < 0) {
        debug_log(4, "Save: ERROR geting free space for target drive: [%s]\n", folder.c_str());
    } else {
        debug_log(4, "Save: Target drive free space %s\n",
                  format_thousands(free_space, ',').c_str());
        if (free_space < needed) {
            debug_log(4, "Save: Low free space %d detected!\n", static_cast<int>(free_space));
            return kSaveWriteError;
        }
    }

    // A database format's export builds the new file beside the target and
    // renames it over the target only once it is complete, so the file it
    // replaces stays until then: a failed or cancelled export loses nothing.
    if (!use_part && !same_object) {
        BackupFile(false, backup_count, target, backup_folder);
    }

    // The ".part" file is created anew (never through a planted link); the
    // format writes it through a handle of its own, and Commit flushes the
    // file's data (fsync covers the file, whichever handle wrote it),
    // renames it over the target and flushes the folder.
    SafeFileWriter part;
    std::string output = target;
    if (use_part) {
        if (!part.Open(target, replacement_file_mode(target))) {
            debug_log(4, "Save: cannot create %s.part\n", target.c_str());
            return kSaveCannotOpen;
        }
        output = part.PartPath();
    }

    debug_log(4, "Save document to: %s\n", output.c_str());
    const std::string old_id = doc_id;
    const std::set<std::string> old_notes = deleted_note_ids;
    const std::set<std::string> old_attachments = deleted_attachment_ids;
    const bool renew_id = new_name && !keep_id;
    if (renew_id) {
        debug_log(4, "Saving file under a new name, generate new document ID\n");
        doc_id = GenerateID();
        deleted_note_ids.clear();
        deleted_attachment_ids.clear();
    }

    io->report_progress = report_progress;
    int result = io->Save(output, walk);

    if (renew_id && !adopt) {
        doc_id = old_id;
        deleted_note_ids = old_notes;
        deleted_attachment_ids = old_attachments;
    }
    if (result != kSaveOk) {
        return result;  // `part` removes the ".part" file; the target is untouched
    }

    if (adopt) {
        path = target;
    }
    if (use_part && target_existed) {
        BackupFile(true, backup_count, target, backup_folder);
    } else if (!use_part) {
        BackupFile(false, backup_count, target, backup_folder);
    }
    if (adopt) {
        SetModified(false);
        if (!same_object) {
            format_ = std::move(created);
        }
    }

    if (use_part) {
        // The kept file (the lock that guards the document's file) moves to
        // the new file: close the handle that holds the ".part" file or the
        // file about to be replaced, and open the new file after the move.
        File64* kept = format_ && !format_->IsDynamic() ? format_->GetKeptFile() : nullptr;
        bool reopen = false;
        if (kept && kept->IsOpen() &&
            (kept->GetPath() == output || same_file(kept->GetPath(), target))) {
            kept->Unlock();
            kept->Close();
            reopen = true;
        }
        debug_log(4, "Save: Rename '%s' to '%s'\n", output.c_str(), target.c_str());
        bool moved = part.Commit();
        if (reopen && kept->Open(target, kFileRead | kFileShareRead | kFileOpenExisting)) {
            kept->Lock(false);
        }
        if (!moved) {
            debug_log(4, "Save: Error - rename operation failed\n");
            return kSaveReplaceFailed;
        }
    }
    external_change = false;
    last_save_time = static_cast<uint64_t>(std::time(nullptr));
    return kSaveOk;
}
