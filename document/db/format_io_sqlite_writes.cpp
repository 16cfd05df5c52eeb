// FormatIO_Sqlite: the per-note writes. Each lands in the document's open
// transaction and becomes durable with the next save.
//
// Every text from a note is a bound parameter. A write is refused, logged,
// when the document is read-only or no transaction is open (a failed begin,
// or a transaction SQLite rolled back itself): committing single edits
// outside a save would break the transaction model.

#include <sqlite3.h>

#include <cstring>
#include <ctime>
#include <string>
#include <utility>

#include "document/color_text.h"
#include "document/db/format_io_sqlite.h"
#include "document/db/sql_bound.h"
#include "document/fmt_info.h"
#include "document/note_node.h"
#include "foundation/debug_log.h"

namespace {

// Takes two texts, the statement and then the error. SetNodeReadOnly hands it to RunBound as well,
// which finds the second placeholder and fills both.
constexpr const char* kUpdateFailed = "Sqlite format [update node]: Sql [%s] failed! Error: %s\n";

// The colour tags carry their colour; every other tag an empty text.
std::string tag_color_text(const FmtInfo& tag) {
    switch (tag.kind) {
        case kFmtColorBegin:
        case kFmtColorEnd:
        case kFmtBkgColorBegin:
        case kFmtBkgColorEnd:
            return color_to_text(tag.color);
        default:
            return std::string();
    }
}

// A statement taken once from the connection and run for many rows.
class RowWriter {
  public:
    // Keeps the pointer to the statement text and a reference to the failure holder, copying
    // neither, so both must outlive the writer. The row writers below pass literals and their
    // caller's holder.
    RowWriter(CppSQLite3DB& db, const char* sql, CppSQLite3Exception& err)
        : db_(db), sql_(sql), err_(err), stmt_(db.TakeStatement(sql, &err)) {}
    // A copy would hand the same statement back to the connection twice.
    RowWriter(const RowWriter&) = delete;
    RowWriter& operator=(const RowWriter&) = delete;
    // Gives the statement back under the text it was taken with, on each way out of a row writer,
    // an early return at a failing row included.
    ~RowWriter() { db_.ReturnStatement(sql_, std::move(stmt_)); }

    // Binds the arguments and runs the statement; false on failure.
    bool Run(std::initializer_list<SqlArg> args) {
        // No statement could be taken for this text. Answering false here makes the caller stop
        // and report the text as the one that failed.
        if (stmt_.IsEmpty()) {
            return false;
        }
        // SQLite numbers parameters from 1, so the arguments must come in the order of the
        // question marks: for the formatting insert note.id is parameter 1 and tag.value is
        // parameter 6.
        int index = 1;
        for (const SqlArg& arg : args) {
            if (arg.Bind(stmt_, index++, &err_) != 0) {
                return false;
            }
        }
        return stmt_.Execute(&err_) >= 0;
    }
    const char* Sql() const { return sql_; }

  private:
    CppSQLite3DB& db_;
    const char* sql_;
    CppSQLite3Exception& err_;
    CppSQLite3Statement stmt_;
};

// The bytes a whole-note write brings: text, attachments and pictures.
int64_t content_bytes(const NoteNode& note) {
    // The sum is kept in 64 bits, so several large attachments cannot overflow it. A note with 100
    // bytes of text, one attachment of 2000 and one picture of 500 gives 2600. Rows such as
    // formatting, links or tags are not counted: the figure is the bulk of the write and not its
    // exact size.
    int64_t bytes = static_cast<int64_t>(note.rich_text.GetText().size());
    for (const AttachmentInfo& att : note.attachments) {
        bytes += static_cast<int64_t>(att.data.size());
    }
    const PicList& pictures = note.rich_text.pictures;
    for (int i = 0; i < pictures.GetCount(); ++i) {
        bytes += static_cast<int64_t>(pictures[i].bytes.size());
    }
    return bytes;
}

// Replaced rows of a note: its old rows go before the new ones are written.
constexpr const char* kDeleteFormatting = "DELETE FROM formatting WHERE note_id=?";
constexpr const char* kDeleteAnchors = "DELETE FROM anchors WHERE note_id=?";
constexpr const char* kDeleteImages = "DELETE FROM images WHERE note_id=?";
constexpr const char* kDeleteAttachments = "DELETE FROM attachments WHERE note_id=?";
constexpr const char* kDeleteLinks = "DELETE FROM links WHERE note_id=?";
constexpr const char* kDeleteTask = "DELETE FROM tasks WHERE note_id=?";
constexpr const char* kDeleteTags = "DELETE FROM tags_notes WHERE note_id=?";
constexpr const char* kDeleteCustomProperties = "DELETE FROM custom_properties WHERE note_id=?";
// The expanded state sits in notes_tree, not in notes, so WriteNoteRows stores it by itself
// although it belongs to kFieldProperties.
constexpr const char* kUpdateExpanded = "UPDATE notes_tree SET is_expanded=? WHERE note_id=?";
constexpr const char* kUpdateTree = "UPDATE notes_tree SET note_pid=?, note_pos=? WHERE note_id=?";

// A stored link at this offset is the note's title link.
constexpr int kTitleLinkOffset = -1;

// The row writers below answer the statement that failed, or null.
// The deletes whose failure is logged with the error alone.
bool logs_error_only(const char* failed_sql) {
    // Compares addresses, not characters. This works because the row writers answer the very
    // constant they ran; a second literal with the same words need not have the same address and
    // would be logged in the longer form.
    return failed_sql == kDeleteFormatting || failed_sql == kDeleteImages;
}

// Deletes the note's rows by `sql` unless the note is new (it has none);
// false on failure.
bool delete_old_rows(CppSQLite3DB& db, const char* sql, const NoteNode& note, bool new_note,
                     CppSQLite3Exception& err) {
    // A negative result is the failure. Deleting nothing is a success, so an existing note that
    // had no such rows passes. For a new note no statement runs and err stays as it was.
    return new_note || execute_bound(db, sql, {note.id}, &err) >= 0;
}

// Replaces the formatting rows as a whole: the old ones go, then one row per tag is added in list
// order. Nothing is compared with what is stored, so the note in memory must hold the complete
// list.
const char* write_formatting(CppSQLite3DB& db, const NoteNode& note, bool new_note,
                             CppSQLite3Exception& err) {
    if (!delete_old_rows(db, kDeleteFormatting, note, new_note, err)) {
        return kDeleteFormatting;
    }
    // One prepared statement serves all tags of the note, which saves preparing the same text
    // again for each row.
    RowWriter insert(db,
                     "INSERT INTO formatting (note_id, note_offset, fmt_tag, fmt_color, "
                     "fmt_font, fmt_value) VALUES (?, ?, ?, ?, ?, ?)",
                     err);
    const FmtInfoList& list = note.rich_text.formatting;
    for (int i = 0; i < list.GetCount(); ++i) {
        const FmtInfo& tag = list[i];
        if (!insert.Run(
                {note.id, tag.offset, tag.kind, tag_color_text(tag), tag.font, tag.value})) {
            // The writer is destroyed on return, but the text it answers is a literal and stays
            // valid for the caller's log line.
            return insert.Sql();
        }
    }
    return nullptr;
}

const char* write_anchors(CppSQLite3DB& db, const NoteNode& note, bool new_note,
                          CppSQLite3Exception& err) {
    if (!delete_old_rows(db, kDeleteAnchors, note, new_note, err)) {
        return kDeleteAnchors;
    }
    RowWriter insert(db, "INSERT INTO anchors (note_id, anc_name, anc_offset) VALUES (?, ?, ?)",
                     err);
    for (const AnchorInfo& anchor : note.rich_text.anchors) {
        if (!insert.Run({note.id, anchor.name, anchor.offset})) {
            return insert.Sql();
        }
    }
    return nullptr;
}

// The note's links; its title link is stored at offset -1.
const char* write_links(CppSQLite3DB& db, const NoteNode& note, bool new_note,
                        CppSQLite3Exception& err) {
    // This also removes the title link, which is a row of the same table under the same note_id.
    // The title link therefore has to be written again below, even when just the links in the text
    // have changed.
    if (!delete_old_rows(db, kDeleteLinks, note, new_note, err)) {
        return kDeleteLinks;
    }
    RowWriter insert(db,
                     "INSERT INTO links (note_id, note_offset, lnk_text, target_url, "
                     "target_note_id) VALUES (?, ?, ?, ?, ?)",
                     err);
    for (const LinkInfo& link : note.rich_text.links) {
        if (!insert.Run({note.id, link.offset, link.text, link.url, link.note_id})) {
            return insert.Sql();
        }
    }
    const LinkInfo& own = note.title_link;
    // A title link without a target gets no row. After the delete above, that is how clearing it
    // in memory reaches the database.
    if (own.HasTarget() &&
        !insert.Run({note.id, kTitleLinkOffset, own.text, own.url, own.note_id})) {
        return insert.Sql();
    }
    return nullptr;
}

// An enabled task replaces the note's task row (keeping its task_id); a
// disabled one removes it.
const char* write_task(CppSQLite3DB& db, const NoteNode& note, bool new_note,
                       CppSQLite3Exception& err) {
    const Task& task = note.task;
    if (!task.enabled) {
        if (!delete_old_rows(db, kDeleteTask, note, new_note, err)) {
            return kDeleteTask;
        }
        return nullptr;
    }
    // The inner SELECT finds the id of the task row the note already has: if that is 7, the new
    // row is written with task_id 7 again. With no earlier row it yields NULL. The note's id is
    // therefore bound twice, first for the SELECT and then for note_id, which makes 13 parameters
    // for 12 values of the task and its note.
    static constexpr const char* kTask =
        "INSERT OR REPLACE INTO tasks (task_id, note_id, date_due, date_created, "
        "date_completed, date_expire, task_priority, task_status, task_repeating, "
        "date_last_acknowledged, alarm_sound, alarm_mode, script_path) VALUES ((SELECT "
        "task_id FROM tasks WHERE note_id=?), ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
    auto time_arg = [](const Timestamp& t) {
        // A date that is not set is stored as NULL, so it cannot be mistaken for the time 0. Valid
        // ones are stored as 64-bit seconds.
        return t.IsValid() ? SqlArg(static_cast<int64_t>(t.GetTime())) : SqlArg::Null();
    };
    const std::string& id = note.id;
    if (execute_bound(db, kTask,
                      {id, id, time_arg(task.date_due), time_arg(task.date_created),
                       time_arg(task.date_completed), time_arg(task.date_expire), task.priority,
                       task.status, task.repeat, time_arg(task.date_last_acknowledged),
                       task.alarm_sound, task.alarm_mode, task.script_path},
                      &err) < 0) {
        return kTask;
    }
    return nullptr;
}

const char* write_custom_properties(CppSQLite3DB& db, const NoteNode& note, bool new_note,
                                    CppSQLite3Exception& err) {
    // Deleting first is what makes a property that was removed from the note disappear from the
    // table too.
    if (!delete_old_rows(db, kDeleteCustomProperties, note, new_note, err)) {
        return kDeleteCustomProperties;
    }
    RowWriter insert(db,
                     "INSERT INTO custom_properties (note_id, prop_name, prop_value) "
                     "VALUES(?, ?, ?)",
                     err);
    for (const auto& [name, value] : note.custom_properties) {
        if (!insert.Run({note.id, name, value})) {
            return insert.Sql();
        }
    }
    return nullptr;
}

// Calls `tag_fn` with every non-empty name of a ";"-separated tag list.
template <typename TagFn>
void for_each_tag(const std::string& tags, TagFn tag_fn) {
    size_t start = 0;
    // The bound is <= so that the last name is handled by the same code as the others; the loop
    // ends when start passes the size. For "red;;blue" (size 9), start 0 gives "red", start 4
    // finds an empty name and skips it, start 5 finds no separator, takes end as 9 and gives
    // "blue", and start 10 ends the loop. An empty list makes one pass and calls nothing. Names
    // are not trimmed, and a name listed twice is passed twice.
    while (start <= tags.size()) {
        size_t end = tags.find(';', start);
        if (end == std::string::npos) {
            end = tags.size();
        }
        if (end > start) {
            tag_fn(tags.substr(start, end - start));
        }
        start = end + 1;
    }
}

// The notes row's columns UpdateNode writes for `fields` ("name=?" items,
// comma-separated) with their values in the same order.
void add_note_columns(const NoteNode& note, int fields, std::string& columns, SqlParams& values) {
    // `fields` is a set of bits, tested one by one. The text brings both hashes with it; they are
    // copied from the note and not computed here, so they must fit the text before the update
    // starts.
    if (fields & kFieldText) {
        // Assigns where the later parts append, so this part has to stay first and the caller has
        // to pass an empty string.
        columns = "note_text=?, hash=?, hash_html=?";
        values.Add(note.rich_text.GetText());
        values.Add(note.text_hash);
        values.Add(note.html_hash);
    }
    if (fields & kFieldTitle) {
        // The title may be the first item or follow the text, and a leading comma would make the
        // statement invalid.
        columns += columns.empty() ? "note_title=?" : ", note_title=?";
        values.Add(note.title);
    }
    if (!(fields & kFieldProperties)) {
        return;
    }
    if (!columns.empty()) {
        columns += ", ";
    }
    // These 17 columns and the 17 Add calls below must stay in the same order and number, because
    // the values are bound by position alone. A column added on one side only would shift each
    // later value into the wrong column. With text and title as well there are 21 values, and the
    // note's id follows as the 22nd.
    columns +=
        "date_created=?, date_modified=?, icon_type=?, icon_info=?, is_finished=?, "
        "is_readonly=?, is_template=?, syntax_highlight=?, note_clone_id=?, "
        "use_custom_txt_color=?, use_custom_bkg_color=?, use_custom_font=?, "
        "custom_txt_color=?, custom_bkg_color=?, custom_font=?, "
        "use_custom_note_bkg_color=?, custom_note_bkg_color=?";
    values.Add(note.date_created);
    values.Add(note.date_modified);
    values.Add(note.icon_type);
    values.Add(note.icon_info);
    values.Add(static_cast<int>(note.finished));
    values.Add(note.read_only ? 1 : 0);
    values.Add(note.is_template ? 1 : 0);
    values.Add(note.syntax_highlight);
    values.Add(note.clone_source_id);
    values.Add(note.use_custom_text_color ? 1 : 0);
    values.Add(note.use_custom_bkg_color ? 1 : 0);
    values.Add(note.use_custom_font ? 1 : 0);
    values.Add(color_to_text(note.custom_text_color));
    values.Add(color_to_text(note.custom_bkg_color));
    values.Add(note.custom_font);
    values.Add(note.use_custom_note_bkg_color ? 1 : 0);
    values.Add(color_to_text(note.custom_note_bkg_color));
}

}  // namespace

bool FormatIO_Sqlite::RefuseWrite(const char* operation) const {
    // Tests in order and keeps the first reason that applies. The open test has to come first
    // because the last one uses the connection's handle.
    const char* reason = nullptr;
    if (!db_.IsOpen()) {
        reason = "no open database";
    } else if (read_only) {
        // This test stands before the one on loading_, so a read-only document refuses writes
        // while it is being loaded as well.
        reason = "the document is read-only";
    } else if (!loading_ && sqlite3_get_autocommit(db_.Handle())) {
        // SQLite reports autocommit as on when no transaction is open. While loading_ is set the
        // write may go ahead without one.
        reason = "no open transaction";
    }
    if (!reason) {
        return false;
    }
    debug_log(2, "Sqlite format [%s]: write refused, %s\n", operation, reason);
    return true;
}

bool FormatIO_Sqlite::RunBound(const char* sql, std::initializer_list<SqlArg> args,
                               const char* message) {
    // The error code decides the result, not the number of rows: a statement that matches no row
    // counts as done. A failure is handed to NoteFailure and logged here, so callers that go on
    // with their next statement may ignore the answer.
    CppSQLite3Exception err;
    execute_bound(db_, sql, args, &err);
    if (err.Code() == 0) {
        return true;
    }
    NoteFailure(err);
    // Messages name either the error alone or the statement and the error.
    const char* first = std::strstr(message, "%s");
    // Looks for a second placeholder behind the first. "%s\n" has one and gets the error;
    // "SQL=[%s], Error: %s\n" has two and gets the statement and then the error. `message` is used
    // as a format string, so it must hold one or two %s and no other placeholder.
    if (first && std::strstr(first + 2, "%s")) {
        debug_log(2, message, sql, err.Message());
    } else {
        debug_log(2, message, err.Message());
    }
    return false;
}

// Stores the parts of the note that `fields` selects: first the rows in the other tables, through
// WriteNoteRows, then the columns of the notes row. `new_note` skips the deletes of old rows and
// so must be passed only for a note that has none. The first failure that is answered ends the
// update; nothing is undone here, so rows written before it stay in the open transaction. `error`
// may be null.
bool FormatIO_Sqlite::UpdateNode(NoteNode& note, int fields, bool new_note, std::string* error) {
    const auto op = BoundOperation(content_bytes(note));
    if (RefuseWrite("update node")) {
        if (error) {
            *error = "write refused";
        }
        return false;
    }
    CppSQLite3Exception err;
    // Ends the update at the first failing statement.
    auto fail = [this, &err, error](const char* sql) {
        NoteFailure(err);
        if (logs_error_only(sql)) {
            debug_log(2, "%s\n", err.Message());
        } else {
            debug_log(2, kUpdateFailed, sql, err.Message());
        }
        if (error) {
            *error = err.Message();
        }
        return false;
    };
    // Null means that no statement was reported as failed; otherwise the answer is the text of the
    // one that was, and err holds the reason.
    if (const char* failed = WriteNoteRows(note, fields, new_note, err)) {
        return fail(failed);
    }

    // The notes row's columns are written last, in one statement.
    std::string columns;
    SqlParams values;
    add_note_columns(note, fields, columns, values);
    // With flags such as kFieldTags alone there is no column to set, and an UPDATE with an empty
    // SET list would not parse. The notes row is then not touched, nor is it checked that it
    // exists.
    if (columns.empty()) {
        return true;
    }
    const std::string sql = "UPDATE notes SET " + columns + " WHERE note_id=?";
    // Added last because the WHERE clause holds the last placeholder.
    values.Add(note.id);
    const int changed = execute_params(db_, sql.c_str(), values, &err);
    if (changed < 0) {
        return fail(sql.c_str());
    }
    // SQLite counts the rows that match, even if their values stay the same, so zero means that no
    // notes row has this id. OnNodeInserted must have created it before.
    if (changed == 0) {
        debug_log(2, "Sqlite format error: node to be updated ('%s') does not exist!\n",
                  note.id.c_str());
        return false;
    }
    return true;
}

// Runs the selected parts in a fixed order and answers the first failing statement of those that
// use `err`. Pictures, attachments and tags go through the same methods as single edits do; a
// failure in those is noted and logged by RunBound and does not end this method.
const char* FormatIO_Sqlite::WriteNoteRows(NoteNode& note, int fields, bool new_note,
                                           CppSQLite3Exception& err) {
    const std::string& id = note.id;
    if (fields & kFieldFormatting) {
        if (const char* failed = write_formatting(db_, note, new_note, err)) {
            return failed;
        }
    }
    if (fields & kFieldAnchors) {
        if (const char* failed = write_anchors(db_, note, new_note, err)) {
            return failed;
        }
    }
    // A full rewrite already stores the current offsets, so the cheaper branch, which just moves
    // existing rows, is needed only when the pictures themselves are not written.
    if (fields & kFieldPictures) {
        if (!delete_old_rows(db_, kDeleteImages, note, new_note, err)) {
            return kDeleteImages;
        }
        // Not const, because storing a picture writes the id of its new row back into it.
        PicList& pictures = note.rich_text.pictures;
        for (int i = 0; i < pictures.GetCount(); ++i) {
            AddNodePixbuf(note, pictures[i]);
        }
    } else if (fields & kFieldPictureList) {
        for (int i = 0; i < note.rich_text.pictures.GetCount(); ++i) {
            UpdatePixOffset(note, i);
        }
    }
    if (fields & kFieldAttachments) {
        if (!delete_old_rows(db_, kDeleteAttachments, note, new_note, err)) {
            return kDeleteAttachments;
        }
        // Ascending order matters. With the old rows gone, positions 0 to i-1 are stored when
        // attachment i is added, so the shift made by OnNodeAttachmentAdded finds nothing at i or
        // above and each attachment lands at its own index.
        for (int i = 0; i < static_cast<int>(note.attachments.size()); ++i) {
            OnNodeAttachmentAdded(note, i);
        }
    }
    if (fields & kFieldLinks) {
        if (const char* failed = write_links(db_, note, new_note, err)) {
            return failed;
        }
    }
    if ((fields & kFieldProperties) &&
        execute_bound(db_, kUpdateExpanded, {note.expanded ? 1 : 0, id}, &err) < 0) {
        return kUpdateExpanded;
    }
    if (fields & kFieldTask) {
        if (const char* failed = write_task(db_, note, new_note, err)) {
            return failed;
        }
    }
    if (fields & kFieldTags) {
        // Removes the links between the note and its tags, not the names in the tags table. The
        // names are looked up again below and reused.
        if (!delete_old_rows(db_, kDeleteTags, note, new_note, err)) {
            return kDeleteTags;
        }
        for_each_tag(note.tags,
                     [this, &note](const std::string& tag) { OnNodeTagAdded(note, tag); });
    }
    // Moves this note alone. Its siblings are not renumbered here, so their own positions have to
    // be written as well if they changed.
    if ((fields & kFieldTreePosition) &&
        execute_bound(db_, kUpdateTree, {note.parent_id, note.position, id}, &err) < 0) {
        return kUpdateTree;
    }
    if (fields & kFieldCustomProperties) {
        return write_custom_properties(db_, note, new_note, err);
    }
    return nullptr;
}

// Creates the note's rows in notes and notes_tree with little more than its id, clone id, title
// and place. The other columns are left to UpdateNode, which needs the notes row to exist.
void FormatIO_Sqlite::OnNodeInserted(NoteNode& note, bool shift_siblings) {
    const auto op = BoundOperation();
    if (RefuseWrite("insert node")) {
        return;
    }
    // Databases of the older layout still have the column is_task, and it is filled with 0 there.
    // Naming it once the upgrade has dropped it would make the insert fail, which is why
    // has_is_task_ is read again after an upgrade.
    RunBound(has_is_task_ ? "INSERT INTO notes (note_id, note_clone_id, note_title, is_finished, "
                            "is_task) VALUES (?, ?, ?, 0, 0)"
                          : "INSERT INTO notes (note_id, note_clone_id, note_title, is_finished) "
                            "VALUES (?, ?, ?, 0)",
             {note.id, note.clone_source_id, note.title}, "%s\n");
    // The siblings must move before the new row is inserted, or the shift would move that row too.
    // With siblings at 0, 1, 2 and a note inserted at 1, they become 0, 2, 3 and the new row takes
    // 1.
    if (shift_siblings) {
        RunBound("UPDATE notes_tree SET note_pos=note_pos+1 WHERE note_pid=? AND note_pos>=?",
                 {note.parent_id, note.position}, "SQL=[%s], Error: %s\n");
    }
    RunBound("INSERT INTO notes_tree (note_id, note_pid, note_pos) VALUES (?, ?, ?)",
             {note.id, note.parent_id, note.position},
             "Sqlite format [insert node]: SQL=[%s], Error: %s\n");
}

// Removes the rows of this one note. Child notes keep theirs, so deleting a branch takes a call
// for each note in it.
void FormatIO_Sqlite::OnNodeDeleted(NoteNode& note, bool close_gap) {
    const auto op = BoundOperation();
    if (RefuseWrite("delete node")) {
        return;
    }
    // Every row of the note goes, its anchors and icon too: left behind they
    // would come back at the next load.
    static constexpr const char* kDeletes[] = {
        "DELETE FROM notes WHERE note_id=?",
        "DELETE FROM notes_tree WHERE note_id=?",
        "DELETE FROM custom_properties WHERE note_id=?",
        "DELETE FROM tags_notes WHERE note_id=?",
        "DELETE FROM attachments WHERE note_id=?",
        "DELETE FROM images WHERE note_id=?",
        "DELETE FROM formatting WHERE note_id=?",
        "DELETE FROM links WHERE note_id=?",
        "DELETE FROM tasks WHERE note_id=?",
        "DELETE FROM anchors WHERE note_id=?",
        "DELETE FROM icons WHERE note_id=?",
    };
    // The result is ignored on purpose of the loop: a delete that fails does not keep the later
    // tables from being cleared.
    for (const char* sql : kDeletes) {
        RunBound(sql, {note.id}, "%s\n");
    }
    // Uses the parent and position the note had in the tree, so both must still be unchanged in
    // memory. After the note at 2 is gone, siblings at 0, 1, 3 become 0, 1, 2.
    if (close_gap) {
        RunBound("UPDATE notes_tree SET note_pos=note_pos-1 WHERE note_pid=? AND note_pos>?",
                 {note.parent_id, note.position}, "Sqlite format [delete node]: Error: %s\n");
    }
    // Leaves a record of the deleted id, in a table that none of the deletes above touches.
    RunBound("INSERT INTO deletions (note_id) VALUES (?)", {note.id}, "%s\n");
}

void FormatIO_Sqlite::ShiftPixOffsetsUp(NoteNode& note, int from_offset, int count) {
    const auto op = BoundOperation();
    if (RefuseWrite("update pix offsets")) {
        return;
    }
    // Makes room for `count` positions at from_offset. With from_offset 10 and count 3, a picture
    // at 10 moves to 13 and one at 9 stays. This changes the stored rows; the offsets in the
    // note's picture list are not touched here.
    RunBound("UPDATE images SET note_offset=note_offset+? WHERE note_id=? AND note_offset>=?",
             {count, note.id, from_offset},
             "Sqlite format [update pix offsets]: SQL=[%s], Error: %s\n");
}

void FormatIO_Sqlite::ShiftPixOffsetsDown(NoteNode& note, int from_offset, int count) {
    const auto op = BoundOperation();
    if (RefuseWrite("update pix offsets")) {
        return;
    }
    // Closes the gap left by `count` removed positions, so the first picture to move is the one
    // just behind the gap. With from_offset 10 and count 3 a picture at 13 moves to 10, while rows
    // at 10 to 12 are left as they are. The limit is added in 64 bits so that it cannot overflow
    // an int.
    RunBound("UPDATE images SET note_offset=note_offset-? WHERE note_id=? AND note_offset>=?",
             {count, note.id, static_cast<int64_t>(from_offset) + count},
             "Sqlite format [update pix offsets]: SQL=[%s], Error: %s\n");
}

void FormatIO_Sqlite::SetNodeReadOnly(NoteNode& note) {
    const auto op = BoundOperation();
    if (RefuseWrite("update node")) {
        return;
    }
    // Stores the flag as the note holds it now, so it has to be changed in memory before the call.
    RunBound("UPDATE notes SET is_readonly=? WHERE note_id=?", {note.read_only ? 1 : 0, note.id},
             kUpdateFailed);
}

// The attachment must already be in the note's list, since its data and its position are read from
// there.
void FormatIO_Sqlite::OnNodeAttachmentAdded(NoteNode& note, int attachment_index) {
    const auto op = BoundOperation(content_bytes(note));
    if (RefuseWrite("add att.")) {
        return;
    }
    const int count = static_cast<int>(note.attachments.size());
    // A negative index means the last attachment: with three in the list, -1 becomes 2. With an
    // empty list it becomes -1 and the range test below turns it away.
    const int index = attachment_index < 0 ? count - 1 : attachment_index;
    if (index < 0 || index >= count) {
        debug_log(2, "Sqlite format [add att.]: no attachment %d (total att: %d)\n", index, count);
        return;
    }
    const AttachmentInfo& att = note.attachments[static_cast<size_t>(index)];
    // The attachments after the new one move on, so that the stored
    // positions stay those of the note's list.
    RunBound("UPDATE attachments SET note_pos=note_pos+1 WHERE note_id=? AND note_pos>=?",
             {note.id, index}, "Sqlite format [add att.]: Sql failed! Error: %s\n");
    // Comes after the shift, which would otherwise move the new row as well. The date is the time
    // of this write and not a value of the attachment; the size is the one the note holds, not
    // measured from the data.
    RunBound(
        "INSERT INTO attachments (note_id, note_pos, att_title, att_data, att_size, hash, "
        "date_created, att_code) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
        {note.id, index, att.title, SqlArg::Blob(att.data), att.size, att.hash,
         static_cast<int64_t>(std::time(nullptr)), att.code},
        "Sqlite format [add att.]: Sql failed! Error: %s\n");
}

// Must be called while the attachment is still in the note's list: its code is read from there by
// the same index, and after a removal that index would name another attachment or none.
void FormatIO_Sqlite::OnNodeAttachmentDeleted(NoteNode& note, int attachment_index) {
    const auto op = BoundOperation();
    if (RefuseWrite("att del")) {
        return;
    }
    const char* message = "Sqlite format [att del]: Sql [%s] failed! Error: %s\n";
    RunBound("DELETE FROM attachments WHERE note_id=? AND note_pos=?", {note.id, attachment_index},
             message);
    // The delete has to come first. With rows at 0, 1, 2 and 1 deleted, the row at 2 moves to 1;
    // shifting first would put two rows at 1, and the delete would take both.
    RunBound("UPDATE attachments SET note_pos=note_pos-1 WHERE note_id=? AND note_pos>?",
             {note.id, attachment_index}, message);
    // Guards the access to the list. The two statements above need no such test, as a position
    // that is not stored matches no row to delete.
    if (attachment_index >= 0 && attachment_index < static_cast<int>(note.attachments.size())) {
        RunBound("INSERT INTO deletions_attachments (att_code) VALUES (?)",
                 {note.attachments[static_cast<size_t>(attachment_index)].code}, message);
    }
}

void FormatIO_Sqlite::OnNodeAttachmentRenamed(NoteNode& note, int attachment_index) {
    const auto op = BoundOperation();
    // RefuseWrite is asked first, so a refused write is logged even if the index is out of range
    // as well; a bad index alone returns silently.
    if (RefuseWrite("att ren") || attachment_index < 0 ||
        attachment_index >= static_cast<int>(note.attachments.size())) {
        return;
    }
    // Takes the new title from the note, so the rename in memory comes before this call.
    RunBound(
        "UPDATE attachments SET att_title=? WHERE note_id=? AND note_pos=?",
        {note.attachments[static_cast<size_t>(attachment_index)].title, note.id, attachment_index},
        "Sqlite format [att ren]: Sql [%s] failed! Error: %s\n");
}

void FormatIO_Sqlite::AddNodePixbuf(NoteNode& note, PixInfo& picture) {
    const auto op = BoundOperation();
    char* buffer = nullptr;
    size_t size = 0;
    // If the picture cannot be encoded there is nothing to store, and no row is written for it.
    if (!picture.SaveToBuffer(&buffer, &size, nullptr)) {
        return;
    }
    // The size is passed along because image data may contain zero bytes, where a plain C string
    // would end. The string is a copy, so the buffer can be released right after the call.
    OnNodePixAdded(note, picture, std::string(buffer, size));
    g_free(buffer);
}

void FormatIO_Sqlite::OnNodePixAdded(NoteNode& note, PixInfo& picture, const std::string& bytes) {
    const auto op = BoundOperation(static_cast<int64_t>(bytes.size()));
    debug_log(4, "Sqlite::OnNodePixAdded note=%s, name=%s, size=%d\n", note.id.c_str(),
              picture.title.c_str(), static_cast<int>(bytes.size()));
    // Cleared before anything can fail, so that a picture whose row was not written keeps an id
    // below 1. UpdatePixOffset relies on this to skip it.
    picture.image_id = 0;
    if (RefuseWrite("pix add")) {
        return;
    }
    if (RunBound("INSERT INTO images (note_id, note_offset, image_title, image_data, is_png) "
                 "VALUES (?, ?, ?, ?, ?)",
                 {note.id, picture.offset, picture.title, SqlArg::Blob(bytes), picture.png ? 1 : 0},
                 "Sqlite format [pix add]: Sql [%s] failed! Error: %s\n")) {
        // The connection remembers only its latest insert, so the id must be read before another
        // row is inserted.
        picture.image_id = db_.LastInsertRowId();
    }
}

void FormatIO_Sqlite::OnNodePixDeleted(NoteNode& note, int pix_index) {
    const auto op = BoundOperation();
    if (RefuseWrite("pix delete") || pix_index < 0 ||
        pix_index >= note.rich_text.pictures.GetCount()) {
        return;
    }
    // Finds the row by the id the picture got when it was stored or loaded, not by its offset,
    // which may have moved since. The picture must still be in the list at pix_index.
    RunBound("DELETE FROM images WHERE note_id=? AND image_id=?",
             {note.id, note.rich_text.pictures[pix_index].image_id},
             "Sqlite format [pix delete]: Sql [%s] failed! Error: %s\n");
}

void FormatIO_Sqlite::UpdatePixOffset(NoteNode& note, int pix_index) {
    // Does not test the index and does not ask RefuseWrite: the caller must have done both, as
    // UpdateNode and the loop in WriteNoteRows do.
    const PixInfo& picture = note.rich_text.pictures[pix_index];
    if (picture.image_id < 1) {
        return;
    }
    RunBound("UPDATE images SET note_offset=? WHERE image_id=? AND note_id=?",
             {picture.offset, picture.image_id, note.id}, "%s\n");
}

void FormatIO_Sqlite::OnNodeTagAdded(NoteNode& note, const std::string& tag) {
    const auto op = BoundOperation();
    if (RefuseWrite("add tag")) {
        return;
    }
    // Each tag name is stored once in tags and linked to notes through tags_notes. If "work" is
    // already there with id 4, only the link (note, 4) is added. The inner block ends the query
    // before the inserts start.
    int64_t tag_id = 0;
    {
        CppSQLite3Exception err;
        BoundQuery q(db_, "SELECT tag_id FROM tags WHERE tag_name=?", {tag}, &err);
        if (!q.Eof()) {
            tag_id = q.Row().GetInt64(0, 0);
        }
        if (err.Code() != 0) {
            NoteFailure(err);
            debug_log(2, "Sqlite format [add tag1]: Error: %s\n", err.Message());
        }
    }
    // Zero means that the name was not found, so it is added and its new id is taken. Without an
    // id there is nothing to link, hence the return when the insert fails.
    if (tag_id < 1) {
        if (!RunBound("INSERT INTO tags (tag_name) VALUES (?)", {tag},
                      "Sqlite format [add tag]: Error: %s\n")) {
            return;
        }
        tag_id = db_.LastInsertRowId();
    }
    RunBound("INSERT INTO tags_notes (note_id, tag_id) VALUES (?, ?)", {note.id, tag_id},
             "Sqlite format [add tag2]: Error: %s\n");
}

void FormatIO_Sqlite::OnNodeTagRemoved(NoteNode& note, const std::string& tag) {
    const auto op = BoundOperation();
    if (RefuseWrite("del tag")) {
        return;
    }
    // Finds the link by note and tag name, then deletes it by its own id, so one call removes a
    // single link. With no match the id stays 0. The name itself stays in tags, where other notes
    // may use it.
    int64_t link_id = 0;
    {
        CppSQLite3Exception err;
        BoundQuery q(db_,
                     "SELECT tags_notes.id FROM tags_notes, tags WHERE "
                     "tags_notes.tag_id=tags.tag_id AND tags_notes.note_id=? AND tags.tag_name=? "
                     "LIMIT 1",
                     {note.id, tag}, &err);
        if (!q.Eof()) {
            link_id = q.Row().GetInt64(0, 0);
        }
        if (err.Code() != 0) {
            NoteFailure(err);
            debug_log(2, "Sqlite format [del tag]: Error: %s\n", err.Message());
        }
    }
    RunBound("DELETE FROM tags_notes WHERE id=?", {link_id},
             "Sqlite format [del tag2]: Error: %s\n");
}

void FormatIO_Sqlite::OnTagDeleted(const std::string& tag) {
    const auto op = BoundOperation();
    if (RefuseWrite("del tag3")) {
        return;
    }
    // Removes the name alone. Links in tags_notes are not touched here; OnNodeTagRemoved takes
    // those away note by note.
    RunBound("DELETE FROM tags WHERE tag_name=?", {tag}, "Sqlite format [del tag3]: Error: %s\n");
}

void FormatIO_Sqlite::OnNodeIconSet(NoteNode& note, const PixInfo& icon) {
    const auto op = BoundOperation();
    if (RefuseWrite("pix add")) {
        return;
    }
    // The insert below does not replace a row, so the old icon has to go first or the note would
    // have two. It goes before the new icon is encoded: if that fails, the note is left without a
    // stored icon.
    OnNodeIconDeleted(note);
    char* buffer = nullptr;
    size_t size = 0;
    if (!icon.SaveToBuffer(&buffer, &size, nullptr)) {
        return;
    }
    // Copied so that the buffer can be freed at once, before the insert and whatever its result.
    const std::string bytes(buffer, size);
    g_free(buffer);
    RunBound("INSERT INTO icons (note_id, image_title, image_data, is_png) VALUES (?, ?, ?, ?)",
             {note.id, icon.title, SqlArg::Blob(bytes), icon.png ? 1 : 0},
             "Sqlite format [pix add]: Sql [%s] failed! Error: %s\n");
}

void FormatIO_Sqlite::OnNodeIconDeleted(NoteNode& note) {
    const auto op = BoundOperation();
    if (RefuseWrite("icon delete")) {
        return;
    }
    RunBound("DELETE FROM icons WHERE note_id=?", {note.id},
             "Sqlite format [icon delete]: Sql [%s] failed! Error: %s\n");
}

// Stops at the first failure, unlike the deletes of OnNodeDeleted. Renames made before it are not
// undone here and stay in the open transaction, so a false answer can leave tables under both ids.
bool FormatIO_Sqlite::OnNodeIDChanged(const std::string& old_id, const std::string& new_id) {
    const auto op = BoundOperation();
    if (RefuseWrite("modify ID")) {
        return false;
    }
    // Every column that names the note, its anchors and the clone links of
    // its clones included (the document renames those in memory too).
    static constexpr const char* kUpdates[] = {
        "UPDATE notes SET note_id=? WHERE note_id=?",
        "UPDATE notes_tree SET note_id=? WHERE note_id=?",
        "UPDATE notes_tree SET note_pid=? WHERE note_pid=?",
        "UPDATE images SET note_id=? WHERE note_id=?",
        "UPDATE attachments SET note_id=? WHERE note_id=?",
        "UPDATE formatting SET note_id=? WHERE note_id=?",
        "UPDATE tags_notes SET note_id=? WHERE note_id=?",
        "UPDATE links SET note_id=? WHERE note_id=?",
        "UPDATE bookmarks SET node_id=? WHERE node_id=?",
        "UPDATE tasks SET note_id=? WHERE note_id=?",
        "UPDATE custom_properties SET note_id=? WHERE note_id=?",
        "UPDATE icons SET note_id=? WHERE note_id=?",
        "UPDATE anchors SET note_id=? WHERE note_id=?",
        "UPDATE notes SET note_clone_id=? WHERE note_clone_id=?",
    };
    for (const char* sql : kUpdates) {
        // The new id is bound first because SET stands before WHERE in each statement. Swapping
        // the two would look for rows of the new id. The statements on note_pid and note_clone_id
        // change rows of other notes: the children and the clones.
        if (!RunBound(sql, {new_id, old_id}, "%s\n")) {
            return false;
        }
        // Compares the pointer with the first entry, so success is logged once, for the notes row,
        // and not for each table.
        if (sql == kUpdates[0]) {
            debug_log(4, "Sqlite format [modify ID]: SQL=[%s], Success\n", sql);
        }
    }
    return true;
}
