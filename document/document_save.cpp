// Saving a walk over a NoteDocument into a file (NoteDocument::Save).
//
// File formats write "<target>.part" and move it over the target when it is
// complete, so the target holds a whole document at every moment. The
// database formats do the same inside their own export and then keep the
// new file open under its own name; saving a database document to its own
// file commits into the open database.

#include <sys/stat.h>

#include <cassert>
#include <cerrno>
#include <ctime>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "document/document_files.h"
#include "document/document_walk.h"
#include "document/format_registry.h"
#include "document/note_document.h"
#include "foundation/debug_log.h"
#include "foundation/disk_room.h"
#include "foundation/file64.h"
#include "foundation/paths.h"
#include "foundation/safe_file.h"
#include "foundation/text_helpers.h"

namespace {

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

FormatSettings save_settings(int code, const NoteDocument& doc) {
    FormatSettings settings;
    settings.export_mode = code == kFormatHtmlPage;
    settings.link_warning = settings.export_mode && doc.export_options.link_warning;
    settings.alternative_type = code == kFormatHtmlAlternative;
    settings.password = &doc.password;
    return settings;
}

// The document's ID and deletion records, put back after a copy under a new
// name was written with a new ID.
struct DocumentIdentity {
    std::string doc_id;
    std::set<std::string> deleted_note_ids;
    std::set<std::string> deleted_attachment_ids;
};

// One save: the steps of NoteDocument::Save, in order, sharing what they
// decide.
class DocumentSave {
  public:
    DocumentSave(NoteDocument& doc, const SaveRequest& request, int code)
        : doc_(doc), request_(request), target_(request.path), code_(code) {}

    int Run();

  private:
    int CreateFormat();
    int ChoosePassword();
    // The open database copied to a target under another name; false when
    // the copy was not made (or not tried) and the save goes on.
    bool CopyOpenDatabase(int& result);
    int CheckFreeSpace();
    int OpenOutput();
    int Write();
    void Adopt();
    int MoveIntoPlace();

    NoteDocument& doc_;
    const SaveRequest& request_;
    const std::string target_;  // a copy: the request may name the document's own path
    const int code_;
    bool use_part_ = false;
    bool new_name_ = false;
    std::unique_ptr<FormatIO_Base> created_;
    FormatIO_Base* io_ = nullptr;  // created_, or the document's own database format
    bool same_object_ = false;     // io_ is the document's own format object
    SafeFileWriter part_;
    std::string output_;
};

int DocumentSave::Run() {
    make_dirs(document_folder_of(target_));
    doc_.clone_mode = request_.clone_mode;
    doc_.converted_clones.clear();
    use_part_ = !is_database_format(code_);
    const bool target_existed = File64::Exists(target_);
    int result = CreateFormat();
    if (result == kSaveOk) {
        result = ChoosePassword();
    }
    if (result != kSaveOk) {
        return result;
    }
    new_name_ = target_ != doc_.path && is_document_file(target_.c_str());
    if (CopyOpenDatabase(result)) {
        return result;
    }
    io_ = same_object_ ? doc_.GetFormatIO() : created_.get();
    io_->ApplySettings(save_settings(code_, doc_));
    result = CheckFreeSpace();
    if (result != kSaveOk) {
        return result;
    }
    // A database format's export builds the new file beside the target and
    // renames it over the target only once it is complete, so the file it
    // replaces stays until then: a failed or cancelled export loses nothing.
    if (!use_part_ && !same_object_) {
        backup_document_file(doc_, false, request_.backup_count, target_, request_.backup_folder);
    }
    result = OpenOutput();
    if (result == kSaveOk) {
        result = Write();
    }
    if (result != kSaveOk) {
        return result;  // `part_` removes the ".part" file; the target is untouched
    }
    if (request_.adopt) {
        doc_.path = target_;
    }
    if (!use_part_ || target_existed) {
        backup_document_file(doc_, use_part_, request_.backup_count, target_,
                             request_.backup_folder);
    }
    if (request_.adopt) {
        Adopt();
    }
    result = use_part_ ? MoveIntoPlace() : kSaveOk;
    if (result == kSaveOk) {
        doc_.external_change = false;
        doc_.last_save_time = static_cast<uint64_t>(std::time(nullptr));
    }
    return result;
}

int DocumentSave::CreateFormat() {
    created_ = FormatRegistry::Instance().Create(code_);
    if (!created_) {
        debug_log(4, "Unsupported save file format %d for file: %s (no loader registered)\n", code_,
                  target_.c_str());
        return kSaveNoFormat;
    }
    return kSaveOk;
}

int DocumentSave::ChoosePassword() {
    if (!created_->IsEncrypted()) {
        return kSaveOk;
    }
    if (target_ == doc_.path && !doc_.password.empty()) {
        return kSaveOk;  // the document's own password
    }
    if (!request_.password.empty()) {
        doc_.password = request_.password;
        return kSaveOk;
    }
    if (!doc_.controller) {
        return kSaveNoFile;
    }
    std::optional<std::string> answer = doc_.controller->AskPassword(target_, true);
    if (!answer) {
        return kSaveCancelled;
    }
    doc_.password = *answer;
    NoteDocument::WipePassword(*answer);
    return kSaveOk;
}

bool DocumentSave::CopyOpenDatabase(int& result) {
    const FormatIO_Base* own = doc_.GetFormatIO();
    if (!is_database_format(code_) || !own || own->GetFormat() != code_) {
        return false;
    }
    if (same_file(target_, doc_.path)) {
        same_object_ = true;
        return false;
    }
    if (code_ != kFormatSqlite || request_.walk->GetType() != kWalkAll) {
        return false;
    }
    // A copy of the open database. Under a new name it becomes another
    // document: the new ID and the empty deletion records go into the copy
    // alone, so the document and its own file keep their identity.
    FormatIO_DynamicBase* database = doc_.GetDynamicFormat();
    bool copied = false;
    if (database && new_name_ && !request_.keep_id) {
        debug_log(4, "Saving file under a new name, generate new document ID\n");
        copied = database->BackupAsNewDocument(target_, NoteDocument::GenerateID());
    } else if (database) {
        copied = database->BackupTo(target_);
    }
    if (!copied) {
        return false;
    }
    result = kSaveOk;
    if (request_.adopt) {
        result = load_document(doc_, target_, std::string(), kFormatByExtension, true, false, -1) ==
                         kLoadOk
                     ? kSaveOk
                     : kSaveNoFile;
    }
    return true;
}

int DocumentSave::CheckFreeSpace() {
    // Room for at least the size of the document's current file.
    const std::string folder = document_folder_of(target_);
    const int64_t free_space = File64::GetDiskFreeSpace(folder);
    io_->document = &doc_;
    const int64_t needed = io_->GetFileSize();
    if (free_space < 0) {
        debug_log(4, "Save: ERROR geting free space for target drive: [%s]\n", folder.c_str());
        return kSaveOk;
    }
    debug_log(4, "Save: Target drive free space %s\n", format_thousands(free_space, ',').c_str());
    if (free_space < needed) {
        debug_log(4, "Save: Low free space %d detected!\n", static_cast<int>(free_space));
        note_write_failure(ENOSPC);
        return kSaveWriteError;
    }
    return kSaveOk;
}

int DocumentSave::OpenOutput() {
    // The ".part" file is created anew (never through a planted link); the
    // format writes it through a handle of its own, and Commit flushes the
    // file's data (fsync covers the file, whichever handle wrote it),
    // renames it over the target and flushes the folder.
    output_ = target_;
    if (!use_part_) {
        return kSaveOk;
    }
    if (!part_.Open(target_, replacement_file_mode(target_))) {
        debug_log(4, "Save: cannot create %s.part\n", target_.c_str());
        return kSaveCannotOpen;
    }
    output_ = part_.PartPath();
    return kSaveOk;
}

int DocumentSave::Write() {
    debug_log(4, "Save document to: %s\n", output_.c_str());
    const DocumentIdentity kept{doc_.doc_id, doc_.deleted_note_ids, doc_.deleted_attachment_ids};
    const bool renew_id = new_name_ && !request_.keep_id;
    if (renew_id) {
        debug_log(4, "Saving file under a new name, generate new document ID\n");
        doc_.doc_id = NoteDocument::GenerateID();
        doc_.deleted_note_ids.clear();
        doc_.deleted_attachment_ids.clear();
    }
    io_->report_progress = doc_.report_progress;
    const int result = io_->Save(output_, *request_.walk);
    if (renew_id && !request_.adopt) {
        doc_.doc_id = kept.doc_id;
        doc_.deleted_note_ids = kept.deleted_note_ids;
        doc_.deleted_attachment_ids = kept.deleted_attachment_ids;
    }
    return result;
}

void DocumentSave::Adopt() {
    doc_.SetModified(false);
    if (!same_object_) {
        doc_.SetFormatIO(std::move(created_));
    }
}

int DocumentSave::MoveIntoPlace() {
    // The kept file (the lock that guards the document's file) moves to the
    // new file: close the handle that holds the ".part" file or the file
    // about to be replaced, and open the new file after the move.
    FormatIO_Base* own = doc_.GetFormatIO();
    File64* kept = own && !own->IsDynamic() ? own->GetKeptFile() : nullptr;
    bool reopen = false;
    if (kept && kept->IsOpen() &&
        (kept->GetPath() == output_ || same_file(kept->GetPath(), target_))) {
        kept->Unlock();
        kept->Close();
        reopen = true;
    }
    debug_log(4, "Save: Rename '%s' to '%s'\n", output_.c_str(), target_.c_str());
    const bool moved = part_.Commit();
    if (reopen && kept->Open(target_, kFileRead | kFileShareRead | kFileOpenExisting)) {
        kept->Lock(false);
    }
    if (!moved) {
        debug_log(4, "Save: Error - rename operation failed\n");
        return kSaveReplaceFailed;
    }
    return kSaveOk;
}

}  // namespace

int save_document(NoteDocument& doc, const SaveRequest& request) {
    assert(request.walk);
    const int code =
        request.format == kFormatByExtension ? format_from_extension(request.path) : request.format;
    if (code <= 0) {
        debug_log(4, "Unsupported save file format %d for file: %s\n", code, request.path.c_str());
        return kSaveNoFormat;
    }
    doc.StopFileMonitor();
    int result = kSaveOk;
    {
        DocumentSave save(doc, request, code);
        result = save.Run();
    }
    // Whatever the outcome, the monitor watches the document's file again.
    doc.StartFileMonitor();
    return result;
}
