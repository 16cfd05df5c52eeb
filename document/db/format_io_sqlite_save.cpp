// FormatIO_Sqlite: saving into the open file, exporting a walk into a new
// database file, the document data, and filling in missing hashes.
//
// An export builds the new database as "<path>.part" and renames it over the
// path only once it is complete and committed to disk; a failed or cancelled
// export removes the ".part" file and leaves the path as it was.

#include <sqlite3.h>

#include <cassert>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "document/db/format_io_sqlite.h"
#include "document/db/sql_bound.h"
#include "document/document_walk.h"
#include "document/note_document.h"
#include "foundation/debug_log.h"
#include "foundation/file64.h"
#include "foundation/file_utils.h"
#include "foundation/handler_turn.h"
#include "foundation/progress.h"
#include "foundation/safe_file.h"

namespace {

constexpr const char* kOptionSql =
    "INSERT OR REPLACE INTO options (id, opt_name, opt_value) VALUES ((select id from options "
    "where opt_name = ?), ?, ?)";

// The document's clone_mode: what an export does with a clone whose source
// note is not exported.
enum CloneMode : int {
    kCloneModeAsk = 0,              // the host has not been asked yet
    kCloneModeFirstIsOriginal = 1,  // the first such clone of a source becomes its original
    kCloneModeAllOriginals = 2,     // every such clone becomes an original note
};

// Rows or notes written, each by a few short statements, between two of
// the handler's checkpoints: a statement of few instructions never reaches
// the progress handler's (sql_work_bound.h).
constexpr int64_t kRowsPerCheckpoint = 4;

void remove_database_files(const std::string& path) {
    File64::Remove(path + "-journal");
    File64::Remove(path);
}

}  // namespace

int FormatIO_Sqlite::Save(const std::string& path, const DocumentWalk& walk) {
    debug_log(4, "Sqlite::Save(%s)\n", path.c_str());
    document = walk.GetDocument();
    if (!document) {
        return kSaveNoFile;
    }
    if (!db_path_.empty() && IsOwnFile(path)) {
        const auto op = BoundOperation();
        return SaveOwnFile();
    }
    // An export writes a new file of its own making from the document in
    // memory: nothing in it comes from a stored schema, so it runs without
    // a deadline. Its connections take the limits of the document it writes
    // (an object made for the save was given none).
    SqlWorkBound::Operation op(work_bound_, std::numeric_limits<int64_t>::max());
    load_limits = document->load_limits;
    return Export(path, walk);
}

int FormatIO_Sqlite::SaveOwnFile() {
    SaveDocumentData();
    if (RefuseCommit("save")) {
        return kSaveCommitFailed;
    }
    CppSQLite3Exception err;
    in_transaction_ = false;
    CommitTransaction(&err);
    in_transaction_ = true;
    BeginTransaction(&err);
    UpgradeSchema(&err);
    if (err.Code() != 0) {
        debug_log(2,
                  "Error saving .qbdb/.qbde: [COMMIT TRANSACTION][BEGIN EXCLUSIVE] failed! Error: "
                  "%s\n",
                  err.Message());
        return kSaveCommitFailed;
    }
    // The committed size is the base of the next changes' room.
    RefreshPageLimit();
    return kSaveOk;
}

void FormatIO_Sqlite::SaveDocumentData() {
    const auto op = BoundOperation();
    SaveOptions();
    SaveBookmarks();
    SaveDocumentProperties();
}

void FormatIO_Sqlite::SaveOptions() {
    const auto op = BoundOperation();
    if (!document || RefuseWrite("save global")) {
        return;
    }
    const NoteDocument& doc = *document;
    int start =
        doc.IsValidIdx(doc.current_note_index) ? doc.current_note_index : doc.last_note_index;
    const std::string start_id = doc.IsValidIdx(start) ? doc.notes[start].id : std::string();
    const std::string read_only_text = doc.read_only ? "1" : "0";
    const std::string modified_text = std::to_string(static_cast<uint32_t>(doc.prop_modified));
    struct Option {
        const char* name;
        SqlArg value;
        const char* message;
    };
    const Option options[] = {
        {"is_readonly", read_only_text, "Sqlite format [save global]: Error: %s\n"},
        {"prop_modified", modified_text, "Sqlite format [save global]: Error: %s\n"},
        {"start_node", start_id, "Sqlite format [save globa2]: Error: %s\n"},
        {"doc_title", doc.title, "Sqlite format [save globa3]: Error: %s\n"},
        {"doc_UID", doc.doc_id, "Sqlite format [save globa4]: Error: %s\n"},
        {"format_version", kSchemaVersion, "Sqlite format [save globa5]: Error: %s\n"},
    };
    for (const Option& option : options) {
        RunBound(kOptionSql, {option.name, option.name, option.value}, option.message);
    }
}

void FormatIO_Sqlite::SaveBookmarks() {
    const auto op = BoundOperation();
    if (!document || RefuseWrite("bookmarks")) {
        return;
    }
    const char* message = "Sqlite format [bookmarks]: Error: %s\n";
    RunBound("DELETE FROM bookmarks", {}, message);
    int position = 0;
    for (const Bookmark& bookmark : document->bookmarks) {
        if (!RunBound("INSERT INTO bookmarks (node_id, book_title, book_pos) VALUES (?, ?, ?)",
                      {bookmark.note_id, bookmark.title, position++}, message)) {
            break;
        }
    }
}

void FormatIO_Sqlite::SaveDocumentProperties() {
    const auto op = BoundOperation();
    if (!document || RefuseWrite("save custom props")) {
        return;
    }
    RunBound("DELETE FROM custom_properties WHERE note_id IS NULL", {},
             "Sqlite format [save custom props]: Sql [%s] failed! Error: %s\n");
    for (const auto& [name, value] : document->custom_properties) {
        RunBound("INSERT INTO custom_properties (prop_name, prop_value) VALUES(?, ?)",
                 {name, value},
                 "Sqlite format [save global custom props]: Sql [%s] failed! Error: %s\n");
    }
}

void FormatIO_Sqlite::SaveDeletions() {
    // A new file keeps the document's record of deleted notes and
    // attachments, which the per-note deletions write in an open file.
    for (const std::string& id : document->deleted_note_ids) {
        RunBound("INSERT OR IGNORE INTO deletions (note_id) VALUES (?)", {id}, "%s\n");
    }
    for (const std::string& code : document->deleted_attachment_ids) {
        RunBound("INSERT INTO deletions_attachments (att_code) VALUES (?)", {code}, "%s\n");
    }
}

// --- Export ---------------------------------------------------------------------------

int FormatIO_Sqlite::Export(const std::string& path, const DocumentWalk& walk) {
    if (File64::Exists(path) && !is_file_writeable(path)) {
        return kSaveTargetReadOnly;
    }
    if (document->GetFormatIO() == this || read_only) {
        // The document's notes are fetched through its own format object,
        // which must stay on its file; a read-only object commits nothing.
        debug_log(2, "Error saving .qbde/.qbde: %s\n",
                  read_only ? "read-only document" : "export through the document's own format");
        return kSaveNoFile;
    }
    Close();
    db_path_.clear();
    const std::string part = part_path(path);
    remove_database_files(part);

    const int result = ExportInto(part, walk);
    Close();
    if (result != kSaveOk) {
        remove_database_files(part);
        return result;
    }
    // Written without syncs: the complete file goes to disk before it takes
    // the path's name in one step.
    switch (move_part_into_place(path)) {
        case PartMove::kDone:
        case PartMove::kFolderSyncFailed:  // renamed: the new file is in place
            break;
        case PartMove::kSyncFailed:
            debug_log(2, "Error saving .qbde/.qbde: cannot flush %s\n", part.c_str());
            remove_database_files(part);
            return kSaveWriteError;
        case PartMove::kRenameFailed:
            debug_log(2, "Error saving .qbde/.qbde: cannot rename %s\n", part.c_str());
            remove_database_files(part);
            return kSaveNoFile;
    }

    // The object now belongs to the new file, inside a new transaction.
    CppSQLite3Exception err;
    if (!OpenConnection(db_, path, password_, &err)) {
        debug_log(2, "Error saving .qbde/.qbde: %s\n", err.Message());
        return kSaveNoFile;
    }
    db_path_ = path;
    RememberFileIdentity();
    db_.Execute("PRAGMA synchronous=FULL", &err);
    BeginTransaction(&err);
    if (err.Code() != 0) {
        debug_log(2, "Error saving .qbdb/.qbde: [BEGIN EXCLUSIVE] failed! Error: %s\n",
                  err.Message());
    }
    in_transaction_ = true;
    RefreshPageLimit();
    return kSaveOk;
}

int FormatIO_Sqlite::ExportInto(const std::string& part, const DocumentWalk& walk) {
    CppSQLite3Exception err;
    if (OpenConnection(db_, part, password_, &err)) {
        db_path_ = part;
        db_.Execute("PRAGMA synchronous=OFF", &err);
        db_.Execute("PRAGMA count_changes=OFF", &err);
    }
    if (err.Code() != 0) {
        debug_log(2, "Error saving .qbde/.qbde: %s\n", err.Message());
        return kSaveNoFile;
    }
    BeginTransaction(&err);
    if (err.Code() != 0) {
        debug_log(2, "Error saving .qbde/.qbde: %s\n", err.Message());
        return primary_code(err) == SQLITE_FULL ? kSaveWriteError : kSaveNoFile;
    }
    in_transaction_ = true;
    CreateTables(&err);
    if (err.Code() != 0) {
        debug_log(2, "Error saving .qbde/.qbde: %s\n", err.Message());
        return kSaveNoFile;
    }
    if (report_progress) {
        SetTotalSize(document->GetNoteCount());
    }
    const int written = ExportNotes(walk);
    if (written != kSaveOk) {
        return written;
    }
    // The indexes after the rows: made at once, they cost far less than
    // rows put into them one by one, though their sort is one step of a
    // statement that no checkpoint divides (the handler watch's backstop
    // shares the processor meanwhile).
    CreateIndexes(&err);
    if (err.Code() != 0) {
        debug_log(2, "Error saving .qbde/.qbde: %s\n", err.Message());
        return kSaveNoFile;
    }
    SaveDocumentData();
    SaveDeletions();
    // A note or row that could not be written (a full disk) would leave the
    // new file short of it.
    if (RefuseCommit("export")) {
        return kSaveWriteError;
    }
    in_transaction_ = false;
    db_.Execute("COMMIT TRANSACTION", &err);
    if (err.Code() != 0) {
        debug_log(2, "Error saving .qbde/.qbde: %s\n", err.Message());
        return primary_code(err) == SQLITE_FULL ? kSaveWriteError : kSaveNoFile;
    }
    return kSaveOk;
}

int FormatIO_Sqlite::ExportNotes(const DocumentWalk& walk) {
    NoteDocument& doc = *document;
    DocumentWalk notes = walk;
    notes.Rewind();
    const bool release = doc.GetDynamicFormat() != nullptr;
    auto* source = dynamic_cast<FormatIO_Sqlite*>(doc.GetDynamicFormat());
    int done = 0;
    CheckpointEvery checkpoint(kRowsPerCheckpoint);
    for (int index = notes.Next(); index >= 0; index = notes.Next()) {
        checkpoint.Count();
        if (g_progress_abort) {
            return kSaveCancelled;
        }
        NoteNode* note = doc.GetNode(index, kFieldAll, false);
        if (!note) {
            continue;
        }
        // A note the document's database could not give whole is not
        // written in part.
        if (const int failed = source ? source->ReadFailure() : 0) {
            debug_log(2, "Error saving .qbdb/.qbde: note %s could not be read\n", note->id.c_str());
            return primary_result(failed) == SQLITE_NOMEM ? kSaveOutOfMemory : kSaveNoFile;
        }
        if (report_progress) {
            SetCurrentSize(++done);
        }
        NoteNode copy = *note;
        if (notes.GetRelativeDepth(index) == 0) {
            const int type = notes.GetType();
            if (type == kWalkBranch || type == kWalkNode) {
                copy.parent_id.clear();
                copy.position = 0;
            } else if (type == kWalkDescendants) {
                copy.parent_id.clear();
            }
        }
        if (!ApplyCloneRules(*note, copy, walk)) {
            return kSaveCancelled;
        }
        WriteWholeNote(copy);
        if (release && index != doc.current_note_index) {
            const bool has_attachments = note->has_attachments;
            note->ClearContents(true);
            note->has_attachments = has_attachments;
        }
    }
    return kSaveOk;
}

bool FormatIO_Sqlite::ApplyCloneRules(const NoteNode& note, NoteNode& copy,
                                      const DocumentWalk& walk) {
    NoteDocument& doc = *document;
    if (doc.keep_clones || !note.IsClone()) {
        return true;
    }
    const std::string& source = note.clone_source_id;
    bool convert = false;
    if (!NoteWithinWalk(walk, source)) {
        debug_log(3,
                  "Note [%s](%s) is clone of [%s] which is not being exported/missing, make an "
                  "original note from it.\n",
                  note.title.c_str(), note.id.c_str(), source.c_str());
        if (doc.clone_mode == kCloneModeAsk) {
            const int answer = doc.controller ? doc.controller->AskConvertClone(note.title) : -1;
            if (answer < 0) {
                return false;
            }
            doc.clone_mode = answer;
        }
        if (doc.clone_mode == kCloneModeAllOriginals) {
            convert = true;
        } else if (doc.clone_mode == kCloneModeFirstIsOriginal) {
            auto held = doc.converted_clones.find(source);
            if (held == doc.converted_clones.end()) {
                doc.converted_clones[source] = note.id;
                debug_log(4,
                          "Export converts clone %s from original %s to become a new original "
                          "parent\n",
                          note.id.c_str(), source.c_str());
                convert = true;
            } else {
                convert = held->second == note.id;
            }
        }
    }
    if (convert) {
        const int source_index = doc.GetIdxFromID(source);
        if (source_index >= 0) {
            const NoteNode* original = doc.GetNode(source_index, kFieldAll, false);
            copy.CopyContent(*original);
        }
        copy.clone_source_id.clear();
        copy.clone_ids.clear();
        return true;
    }
    if (doc.clone_mode == kCloneModeFirstIsOriginal) {
        auto held = doc.converted_clones.find(source);
        if (held != doc.converted_clones.end() && held->second != note.id) {
            debug_log(4, "Export replaces original ID for clone %s from %s to %s\n",
                      note.id.c_str(), source.c_str(), held->second.c_str());
            copy.clone_source_id = held->second;
        }
    }
    return true;
}

void FormatIO_Sqlite::WriteWholeNote(NoteNode& note) {
    OnNodeInserted(note, false);
    UpdateNode(note, kFieldAll, true, nullptr);
    if (note.icon_type != kIconDocumentPicture) {
        return;
    }
    const NoteDocument& doc = *document;
    auto icon = doc.note_icons.find(note.id);
    if (icon == doc.note_icons.end()) {
        return;
    }
    const int picture = doc.icon_pictures.FindByOffset(icon->second);
    if (picture >= 0) {
        OnNodeIconSet(note, doc.icon_pictures[picture]);
    }
}

// --- Hash fill-in ------------------------------------------------------------------------

namespace {

// The first column of every row of `sql` (with " LIMIT 1" when asked) as
// texts; false (logged with `message`) when the query fails.
bool collect_column(CppSQLite3DB& db, const std::string& sql, std::vector<std::string>& out,
                    std::vector<std::string>* second) {
    CppSQLite3Exception err;
    CppSQLite3Query q = db.ExecuteQuery(sql.c_str(), &err);
    while (!q.Eof()) {
        out.push_back(q.GetString(0, ""));
        if (second) {
            second->push_back(q.GetString(1, ""));
        }
        q.NextRow(&err);
    }
    if (err.Code() != 0) {
        debug_log(2, "Sqlite format [fetch node info]: Sql [%s] failed! Error: %s\n", sql.c_str(),
                  err.Message());
        return false;
    }
    return true;
}

}  // namespace

bool FormatIO_Sqlite::UpdateHashes(bool stop_at_first) {
    const auto op = BoundOperation();
    if (RefuseWrite("update hashes")) {
        return false;
    }
    const std::string limit = stop_at_first ? " LIMIT 1" : "";
    bool wrote = false;
    // One rule for every kind: a read that fails (the list of rows lacking a
    // value, or a row's content) ends the fill-in as failed, since what is
    // left unfilled is unknown; a write that fails is logged and the next row
    // is tried (the transaction then refuses to commit).
    using Fill = HashFill (FormatIO_Sqlite::*)(const std::string&, bool, bool&);
    static constexpr Fill kFills[] = {
        &FormatIO_Sqlite::FillTextHashes,
        &FormatIO_Sqlite::FillAttachmentHashes,
        &FormatIO_Sqlite::FillHtmlHashes,
        &FormatIO_Sqlite::FillAttachmentCodes,
    };
    for (const Fill fill : kFills) {
        switch ((this->*fill)(limit, stop_at_first, wrote)) {
            case HashFill::kGoOn:
                break;
            case HashFill::kStopped:
                return true;
            case HashFill::kFailed:
                return false;
        }
    }
    return wrote;
}

FormatIO_Sqlite::HashFill FormatIO_Sqlite::FillTextHashes(const std::string& limit,
                                                          bool stop_at_first, bool& wrote) {
    std::vector<std::string> ids;
    CppSQLite3Exception err;
    {
        CppSQLite3Query q = db_.ExecuteQuery(
            ("SELECT note_id FROM notes WHERE hash IS NULL OR LENGTH(hash)=0" + limit).c_str(),
            &err);
        while (!q.Eof()) {
            ids.push_back(q.GetString(0, ""));
            q.NextRow(&err);
        }
    }
    if (err.Code() != 0) {
        debug_log(2, "Sqlite format update [1]: Error: %s\n", err.Message());
        return HashFill::kFailed;
    }
    CheckpointEvery checkpoint(kRowsPerCheckpoint);
    for (const std::string& id : ids) {
        checkpoint.Count();
        std::string text;
        bool found = false;
        {
            BoundQuery q(db_, "SELECT note_text FROM notes WHERE note_id=?", {id}, &err);
            if (!q.Eof()) {
                found = true;
                text = q.Row().GetString(0, "");
            }
        }
        if (err.Code() != 0) {
            debug_log(2, "Sqlite format update [1]: Error: %s\n", err.Message());
            return HashFill::kFailed;
        }
        if (!found) {
            continue;
        }
        debug_log(4, "Sqlite database: calculate note hash for note ID=%s\n", id.c_str());
        std::string hash;
        calc_sha1_hex(text, hash);
        if (!RunBound("UPDATE notes SET hash=? WHERE note_id=?", {hash, id},
                      "Sqlite format update [1]: Error: %s\n")) {
            return HashFill::kFailed;
        }
        wrote = true;
        if (stop_at_first) {
            return HashFill::kStopped;
        }
    }
    return HashFill::kGoOn;
}

FormatIO_Sqlite::HashFill FormatIO_Sqlite::FillAttachmentHashes(const std::string& limit,
                                                                bool stop_at_first, bool& wrote) {
    std::vector<std::string> ids;
    if (!collect_column(
            db_, "SELECT att_id FROM attachments WHERE hash IS NULL OR LENGTH(hash)=0" + limit, ids,
            nullptr)) {
        return HashFill::kFailed;
    }
    CheckpointEvery checkpoint(kRowsPerCheckpoint);
    for (const std::string& id : ids) {
        checkpoint.Count();
        std::string data;
        CppSQLite3Exception err;
        {
            BoundQuery q(db_, "SELECT att_size, att_data FROM attachments WHERE att_id=?", {id},
                         &err);
            if (!q.Eof()) {
                int length = 0;
                const unsigned char* bytes = q.Row().GetBlob(1, length);
                if (bytes && length > 0) {
                    data.assign(reinterpret_cast<const char*>(bytes), static_cast<size_t>(length));
                }
            }
        }
        if (err.Code() != 0) {
            // Logged with the message of the text hashes' reads.
            debug_log(2, "Sqlite format update [1]: Error: %s\n", err.Message());
            return HashFill::kFailed;
        }
        debug_log(4, "Sqlite database: calculate hash for attachment ID=%d\n",
                  std::atoi(id.c_str()));
        std::string hash;
        calc_sha1_hex(data, hash);
        if (RunBound("UPDATE attachments SET hash=? WHERE att_id=?", {hash, id},
                     "Sqlite format update [2]: Error: %s\n")) {
            wrote = true;
            if (stop_at_first) {
                return HashFill::kStopped;
            }
        }
    }
    return HashFill::kGoOn;
}

FormatIO_Sqlite::HashFill FormatIO_Sqlite::FillHtmlHashes(const std::string& limit,
                                                          bool stop_at_first, bool& wrote) {
    std::vector<std::string> ids;
    std::vector<std::string> titles;
    if (!collect_column(db_,
                        "SELECT note_id, note_title FROM notes WHERE hash_html IS NULL OR "
                        "LENGTH(hash_html)=0" +
                            limit,
                        ids, &titles)) {
        return HashFill::kFailed;
    }
    assert(ids.size() == titles.size());
    CheckpointEvery checkpoint(kRowsPerCheckpoint);
    for (size_t i = 0; i < ids.size(); ++i) {
        checkpoint.Count();
        debug_log(4, "Sqlite database: calculate HTML hash for note ID=%s (%s)\n", ids[i].c_str(),
                  titles[i].c_str());
        // Fetching the note's whole content computes the hash the row lacks.
        NoteNode note;
        note.id = ids[i];
        FetchNodeInfo(note,
                      kFieldText | kFieldPictures | kFieldLinks | kFieldFormatting | kFieldAnchors);
        if (note.html_hash.empty()) {
            continue;  // no HTML rendering to hash
        }
        if (RunBound("UPDATE notes SET hash_html=? WHERE note_id=?", {note.html_hash, note.id},
                     "Sqlite format update [3]: Error: %s\n")) {
            wrote = true;
            if (stop_at_first) {
                return HashFill::kStopped;
            }
        }
    }
    return HashFill::kGoOn;
}

FormatIO_Sqlite::HashFill FormatIO_Sqlite::FillAttachmentCodes(const std::string& limit,
                                                               bool stop_at_first, bool& wrote) {
    std::vector<std::string> ids;
    if (!collect_column(
            db_,
            "SELECT att_id FROM attachments WHERE att_code IS NULL OR LENGTH(att_code)=0" + limit,
            ids, nullptr)) {
        return HashFill::kGoOn;
    }
    CheckpointEvery checkpoint(kRowsPerCheckpoint);
    for (const std::string& id : ids) {
        checkpoint.Count();
        if (RunBound("UPDATE attachments SET att_code=? WHERE att_id=?",
                     {NoteDocument::GenerateID(), id},
                     "Sqlite format [update att_code]: Error: %s\n")) {
            wrote = true;
            if (stop_at_first) {
                return HashFill::kStopped;
            }
        }
    }
    return HashFill::kGoOn;
}
