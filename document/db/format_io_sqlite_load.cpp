// FormatIO_Sqlite: opening and loading a database document, also into a
// document that is already open (a merge), and the repairs a load makes.
//
// A load reads the note tree with the light parts of every note in one
// query; rows whose note is not part of this load are ignored. In a merge a
// file note whose ID the document has already gets a new ID, and every row
// and reference naming it follows.

#include <sqlite3.h>
#include <strings.h>

#include <algorithm>
#include <cassert>
#include <climits>
#include <cstdlib>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "document/color_text.h"
#include "document/db/document_hardening.h"
#include "document/db/document_schema_check.h"
#include "document/db/format_io_sqlite.h"
#include "document/db/sql_bound.h"
#include "document/db/sqlite_document_schema.h"
#include "document/document_iterator.h"
#include "document/document_memory.h"
#include "document/heap_bytes.h"
#include "document/note_document.h"
#include "document/stock_icons.h"
#include "foundation/debug_log.h"
#include "foundation/file64.h"
#include "foundation/file_utils.h"
#include "foundation/progress.h"
#include "foundation/text_helpers.h"

namespace {

// Reserving room for the notes is only a speed-up; beyond this the vector
// grows as rows arrive, so a count in a crafted file cannot make the load
// allocate more than the rows it really delivers.
constexpr int kMaxReservedNotes = 1 << 16;

// The light parts of every note, with its task, icon picture and whether it
// has attachments.
constexpr const char* kNoteTreeSql =
    "select notes.note_id, notes.note_title, notes.icon_type, notes.icon_info, "
    "notes_tree.note_pid, notes_tree.note_pos, notes.is_readonly, notes.is_template, "
    "notes_tree.is_expanded, tasks.date_created, tasks.date_due, tasks.date_completed, "
    "tasks.date_expire, tasks.task_priority, tasks.task_status, tasks.task_repeating, "
    "tasks.script_path, tasks.date_last_acknowledged, tasks.alarm_sound, tasks.alarm_mode, "
    "tasks.script_path, notes.note_clone_id, notes.syntax_highlight, "
    "notes.use_custom_txt_color, notes.use_custom_bkg_color, notes.use_custom_font, "
    "notes.custom_txt_color, notes.custom_bkg_color, notes.custom_font, icons.image_title, "
    "icons.image_data, icons.is_png, notes.is_finished, notes.use_custom_note_bkg_color, "
    "notes.custom_note_bkg_color, notes.date_created, notes.date_modified, notes.hash, "
    "notes.hash_html, COUNT(attachments.note_id) from notes, notes_tree LEFT JOIN tasks ON "
    "notes.note_id=tasks.note_id LEFT JOIN icons ON notes.note_id=icons.note_id LEFT JOIN "
    "attachments ON notes.note_id=attachments.note_id WHERE notes.note_id=notes_tree.note_id "
    "GROUP BY notes.note_id";

// A node of a set or map keyed by a text, and of a map of two texts,
// beside what the texts hold.
constexpr int64_t kSetEntryBytes =
    heap_bytes::block(heap_bytes::kHashNodeLinks + sizeof(std::string)) + sizeof(void*);
constexpr int64_t kMapEntryBytes = heap_bytes::block(
    heap_bytes::kTreeNodeLinks + sizeof(std::pair<const std::string, std::string>));

// The columns of kNoteTreeSql, in its order.
enum NoteTreeColumn : int {
    kTreeId,
    kTreeTitle,
    kTreeIconType,
    kTreeIconInfo,
    kTreeParentId,
    kTreePosition,
    kTreeReadOnly,
    kTreeTemplate,
    kTreeExpanded,
    kTreeTaskCreated,
    kTreeTaskDue,
    kTreeTaskCompleted,
    kTreeTaskExpire,
    kTreeTaskPriority,
    kTreeTaskStatus,
    kTreeTaskRepeat,
    kTreeTaskScriptPathSlot,  // tasks.script_path, read at kTreeTaskScriptPath
    kTreeTaskAcknowledged,
    kTreeTaskAlarmSound,
    kTreeTaskAlarmMode,
    kTreeTaskScriptPath,
    kTreeCloneSource,
    kTreeSyntaxHighlight,
    kTreeUseTextColor,
    kTreeUseBkgColor,
    kTreeUseFont,
    kTreeTextColor,
    kTreeBkgColor,
    kTreeFont,
    kTreeIconTitle,
    kTreeIconData,
    kTreeIconPng,
    kTreeFinished,
    kTreeUseNoteBkgColor,
    kTreeNoteBkgColor,
    kTreeCreated,
    kTreeModified,
    kTreeTextHash,
    kTreeHtmlHash,
    kTreeAttachmentCount,
    kNoteTreeColumnCount,
};

constexpr const char* kTagsSql =
    "select tags_notes.note_id, tags.tag_name from tags, tags_notes WHERE "
    "tags.tag_id=tags_notes.tag_id";
constexpr const char* kCustomPropertiesSql =
    "select note_id, prop_name, prop_value from custom_properties";

// The content parts a merge copies from the file: text and hashes,
// attachments, pictures, links, tags, formatting, task, custom properties,
// anchors.
constexpr int kMergeCopyFields = kFieldText | kFieldAttachments | kFieldPictures | kFieldLinks |
                                 kFieldTags | kFieldFormatting | kFieldTask |
                                 kFieldCustomProperties | kFieldAnchors;
static_assert(kMergeCopyFields == 0x26BD);

// A stored boolean: anything above 0 is true.
bool flag(const CppSQLite3Query& q, int column) {
    return q.GetInt(column, 0) > 0;
}

void read_color(const CppSQLite3Query& q, int column, NoteColor& color) {
    // An empty or unknown text leaves the colour as a new note has it.
    parse_color_text(q.GetString(column, ""), color);
}

void set_time(const CppSQLite3Query& q, int column, Timestamp& stamp) {
    if (!q.FieldIsNull(column)) {
        stamp.SetTime(static_cast<time_t>(q.GetInt64(column, 0)));
    }
}

void update_progress(bool report, int done) {
    if (report) {
        SetCurrentSize(done);
    }
}

// The rows a load reads (notes, tag links, custom properties), for its
// progress; `notes` gets the note count. A count that fails is logged and
// left out.
int count_load_rows(CppSQLite3DB& db, int& notes) {
    static constexpr const char* kNotesCount = "select count(*) from notes";
    static constexpr const char* kCounts[] = {
        kNotesCount, "select count(*) from tags, tags_notes WHERE tags.tag_id=tags_notes.tag_id",
        "select count(*) from custom_properties"};
    int64_t total = 0;
    for (const char* sql : kCounts) {
        CppSQLite3Exception err;
        const int count = std::max(db.ExecuteScalar(sql, &err), 0);
        if (err.Code() != 0) {
            debug_log(2, "%s\n", err.Message());
            continue;
        }
        if (sql == kNotesCount) {
            notes = count;
        }
        total += count;
    }
    return static_cast<int>(std::min<int64_t>(total, INT_MAX));
}

}  // namespace

int FormatIO_Sqlite::LoadFailure(const CppSQLite3Exception& err, const char* format_error) {
    if (primary_code(err) == SQLITE_BUSY) {
        return kLoadLocked;
    }
    if (primary_code(err) == SQLITE_NOMEM) {
        return kLoadNoResources;  // the file may be sound
    }
    debug_log(3, "%s", format_error);
    return kLoadNotDocument;
}

int FormatIO_Sqlite::OpenForLoad(const std::string& path) {
    // Open, key and the first statement share one holder: the first failure
    // decides.
    CppSQLite3Exception err;
    std::string refusal;
    if (OpenConnection(db_, path, password_, &err)) {
        db_path_ = path;
        RememberFileIdentity();
        db_.Execute("PRAGMA synchronous=FULL", &err);
        // Before any query of the format: a schema that holds a program is
        // refused as a damaged file is.
        if (err.Code() == 0 && !check_document_schema(db_, refusal, &err) && !refusal.empty()) {
            debug_log(2, "Error loading .qbdb/.qbde: refused, %s\n", refusal.c_str());
            debug_log(3, "Format error 1.\n");
            return kLoadNotDocument;
        }
    }
    if (err.Code() != 0) {
        if (!password_.empty() && primary_code(err) == SQLITE_NOTADB) {
            debug_log(3, "Error loading .qbde: Invalid password or corrupted file! Error: %s\n",
                      err.Message());
            return kLoadBadPassword;
        }
        debug_log(2, "%s\n", err.Message());
        if (primary_code(err) == SQLITE_NOMEM || (primary_code(err) == SQLITE_CANTOPEN &&
                                                  File64::IsOutOfResources(db_.GetOpenErrno()))) {
            return kLoadNoResources;  // the file may be sound
        }
        return LoadFailure(err, "Format error 1.\n");
    }

    // The exclusive probe: a file that another connection holds opens
    // read-only, and only with shared access.
    {
        CppSQLite3Exception probe;
        db_.Execute("BEGIN EXCLUSIVE", &probe);
        if (probe.Code() != 0) {
            read_only = true;
            if (!shared_access) {
                return kLoadLocked;
            }
        } else {
            read_only = false;
            db_.Execute("ROLLBACK", &probe);
        }
    }
    debug_log(5, "Sqlite database opened successfully\n");
    RefreshPageLimit();
    if (read_only) {
        return kLoadOk;
    }
    {
        CppSQLite3Exception pragma;
        db_.Execute("PRAGMA count_changes=OFF", &pragma);
        if (pragma.Code() != 0) {
            debug_log(2, "%s\n", pragma.Message());
            return LoadFailure(pragma, "Format error 2.\n");
        }
    }
    CppSQLite3Exception upgrade;
    UpgradeSchema(&upgrade);
    if (upgrade.Code() != 0) {
        if (!password_.empty() && primary_code(upgrade) == SQLITE_NOTADB) {
            debug_log(3, "Error loading .qbde: Invalid password or corrupted file! Error: %s\n",
                      upgrade.Message());
            return kLoadBadPassword;
        }
        debug_log(2, "Error loading .qbde/.qbde: %s\n", upgrade.Message());
        return LoadFailure(upgrade, "Format error 3.\n");
    }
    return kLoadOk;
}

std::string FormatIO_Sqlite::MapFileId(const std::string& file_id) const {
    auto it = old_to_new_ids_.find(file_id);
    return it == old_to_new_ids_.end() ? file_id : it->second;
}

int FormatIO_Sqlite::LoadedNoteIndex(const std::string& file_id) const {
    const int index = document->GetIdxFromID(MapFileId(file_id));
    return index >= merge_start_ ? index : -1;
}

FormatIO_DynamicBase* FormatIO_Sqlite::RepairTarget() const {
    FormatIO_Base* own = document->GetFormatIO();
    if (!own || own == this) {
        return const_cast<FormatIO_Sqlite*>(this);
    }
    return document->GetDynamicFormat();
}

int FormatIO_Sqlite::ReadNoteTree(int insert_index) {
    NoteDocument& doc = *document;
    debug_log(5, "Sqlite load note tree\n");
    const std::string merge_parent =
        insert_index >= 0 && doc.IsValidIdx(insert_index) ? doc.notes[insert_index].id : "";
    const int position_offset = doc.ChildCount(merge_parent);
    FormatIO_Base* target = doc.GetFormatIO();
    FormatIO_DynamicBase* target_db =
        target && target != this && target->IsDynamic() ? doc.GetDynamicFormat() : nullptr;
    // A merge into a document that keeps its notes in memory: this object
    // goes away after the load, so the notes take their content now.
    const bool copy_content = merge_ && !target_db;

    if (report_progress) {
        int notes = 0;
        SetTotalSize(count_load_rows(db_, notes));
        const int reserve = std::min(std::max(notes, 0), kMaxReservedNotes);
        // The rows are there to be read: a bounded load takes their room
        // first (and stops when it cannot have it).
        const auto size = static_cast<int64_t>(doc.notes.size());
        const auto capacity = static_cast<int64_t>(doc.notes.capacity());
        if (size + reserve > capacity &&
            !MeterLoad(heap_bytes::move_bytes(size, capacity, size + reserve, sizeof(NoteNode)))) {
            return kLoadNoResources;
        }
        doc.ReserveNodes(doc.GetNoteCount() + reserve);
    }

    CppSQLite3Exception err;
    CppSQLite3Query q = db_.ExecuteQuery(kNoteTreeSql, &err);
    if (err.Code() != 0) {
        debug_log(2, "%s\n", err.Message());
        NoteReadFailure(err);
    }
    // The column names above follow the query's select list.
    assert(q.Eof() || q.FieldCount() == kNoteTreeColumnCount);
    std::unordered_set<std::string> seen;
    int read = 0;
    while (!q.Eof()) {
        if (g_progress_abort) {
            return kLoadAborted;
        }
        // The row's note and parent: the lists that take them grow first.
        const int64_t growth =
            heap_bytes::vector_growth(static_cast<int64_t>(doc.notes.size()),
                                      static_cast<int64_t>(doc.notes.capacity()),
                                      sizeof(NoteNode)) +
            (merge_ ? heap_bytes::vector_growth(static_cast<int64_t>(file_parents_.size()),
                                                static_cast<int64_t>(file_parents_.capacity()),
                                                sizeof(std::string))
                    : 0);
        if (growth > 0 && !MeterLoad(growth)) {
            return kLoadNoResources;
        }
        const char* format_error = "Format error 6.\n";
        NoteNode note;
        note.id = column_text(q, kTreeId);
        note.title = column_text(q, kTreeTitle);
        if (note.id.empty()) {
            debug_log(2, "Note with empty ID detected [title: %s]!\n", note.title.c_str());
            format_error = "Format error 4.\n";
        } else if (!seen.insert(note.id).second) {
            debug_log(2, "Note with duplicate ID detected [%s]!\n", note.id.c_str());
            format_error = "Format error 5.\n";
        } else {
            ReadNoteRow(q, note, merge_parent, position_offset);
            const std::string file_id = note.id;
            if (doc.GetIdxFromID(note.id) >= 0) {
                RenameMergedNote(note, seen);
            }
            if (target_db || copy_content) {
                CopyMergedContent(note, file_id, target_db);
            }
            if (++doc.child_counts[note.parent_id] == 1) {
                loaded_bytes_ += child_count_heap_bytes(note.parent_id);
            }
            doc.notes.push_back(std::move(note));
            const NoteNode& made = doc.notes.back();
            // The note and its indexes; while the tree is read, its place in
            // the seen set and its parent in file_parents_.
            loaded_bytes_ += note_heap_bytes(made) + note_index_heap_bytes(made);
            tree_read_bytes_ += kSetEntryBytes + heap_bytes::of(made.id) +
                                (merge_ ? heap_bytes::of(file_parents_.back()) : 0);
        }
        q.NextRow(&err);
        if (err.Code() != 0) {
            debug_log(2, "%s\n", err.Message());
            debug_log(3, "%s", format_error);
            NoteReadFailure(err);
            return kLoadNotDocument;
        }
        update_progress(report_progress, ++read);
        if (!MeterLoad()) {
            return kLoadNoResources;
        }
    }
    debug_log(5, "Sqlite: done loading note tree\n");
    doc.RebuildIDMaps();
    ApplyMergeIds();
    // The tree is read: the seen set goes with this call, and the parents
    // served the merge's renames only.
    std::vector<std::string>().swap(file_parents_);
    tree_read_bytes_ = 0;
    return kLoadOk;
}

void FormatIO_Sqlite::RenameMergedNote(NoteNode& note,
                                       const std::unordered_set<std::string>& seen) {
    const NoteDocument& doc = *document;
    std::string fresh;
    do {
        fresh = NoteDocument::GenerateID();
    } while (doc.GetIdxFromID(fresh) >= 0 || seen.count(fresh));
    new_to_old_ids_[fresh] = note.id;
    old_to_new_ids_[note.id] = fresh;
    if (note.IsClone()) {
        held_clone_sources_[fresh] = note.clone_source_id;
        note.clone_source_id.clear();
    }
    note.id = fresh;
}

void FormatIO_Sqlite::ReadNoteRow(const CppSQLite3Query& q, NoteNode& note,
                                  const std::string& merge_parent, int position_offset) {
    NoteDocument& doc = *document;
    note.icon_type = q.GetInt(kTreeIconType, 0);
    note.icon_info = column_text(q, kTreeIconInfo);
    const std::string file_parent = column_text(q, kTreeParentId);
    note.position = q.GetInt(kTreePosition, 0);
    note.read_only = flag(q, kTreeReadOnly);
    note.is_template = flag(q, kTreeTemplate);
    note.expanded = flag(q, kTreeExpanded);
    if (note.icon_type >= 0 && note.icon_info.empty()) {
        // A built-in icon stored by its number.
        note.icon_info = StockIcons::Instance().GetName(note.icon_type);
        note.icon_type = 0;
    }
    // The parent is resolved against renamed IDs once the whole tree is in
    // (ApplyMergeIds); a top-level note of the file goes under the merge
    // parent, after its children.
    if (merge_) {
        file_parents_.push_back(file_parent);
    }
    if (file_parent.empty()) {
        note.parent_id = merge_parent;
        note.position += position_offset;
    } else {
        note.parent_id = file_parent;
    }

    if (!q.FieldIsNull(kTreeTaskCreated)) {
        Task& task = note.task;
        task.enabled = true;
        set_time(q, kTreeTaskCreated, task.date_created);
        set_time(q, kTreeTaskDue, task.date_due);
        set_time(q, kTreeTaskCompleted, task.date_completed);
        set_time(q, kTreeTaskExpire, task.date_expire);
        set_time(q, kTreeTaskAcknowledged, task.date_last_acknowledged);
        task.priority = q.GetInt(kTreeTaskPriority, 0);
        task.status = q.GetInt(kTreeTaskStatus, 0);
        task.repeat = q.GetInt(kTreeTaskRepeat, 0);
        task.script_path = column_text(q, kTreeTaskScriptPath);
        task.alarm_sound = column_text(q, kTreeTaskAlarmSound);
        task.alarm_mode = q.GetInt(kTreeTaskAlarmMode, 0);
    }

    note.clone_source_id = column_text(q, kTreeCloneSource);
    note.syntax_highlight = column_text(q, kTreeSyntaxHighlight);
    note.use_custom_text_color = flag(q, kTreeUseTextColor);
    note.use_custom_bkg_color = flag(q, kTreeUseBkgColor);
    note.use_custom_font = flag(q, kTreeUseFont);
    read_color(q, kTreeTextColor, note.custom_text_color);
    read_color(q, kTreeBkgColor, note.custom_bkg_color);
    note.custom_font = column_text(q, kTreeFont);

    int icon_size = 0;
    const unsigned char* icon = q.GetBlob(kTreeIconData, icon_size);
    if (icon && icon_size > 0) {
        // The pixels stay with the document: a bounded load counts them first.
        GdkPixbuf* pixbuf = PixInfo::LoadFromBuffer(
            icon, static_cast<size_t>(icon_size), -1, -1,
            [this](int64_t pixel_bytes) { return MeterLoad(heap_bytes::block(pixel_bytes)); });
        if (pixbuf) {
            PixInfo picture;
            picture.pixbuf = pixbuf;
            picture.bytes.assign(reinterpret_cast<const char*>(icon),
                                 static_cast<size_t>(icon_size));
            picture.offset = doc.next_icon_offset;
            picture.png = flag(q, kTreeIconPng);
            // The list takes the creator's reference over.
            loaded_bytes_ += picture_heap_bytes(picture) + kMapEntryBytes + heap_bytes::of(note.id);
            doc.icon_pictures.Push(picture);
            doc.note_icons[note.id] = doc.next_icon_offset++;
        }
    }

    note.finished = flag(q, kTreeFinished) ? 1 : 0;
    note.use_custom_note_bkg_color = flag(q, kTreeUseNoteBkgColor);
    read_color(q, kTreeNoteBkgColor, note.custom_note_bkg_color);
    note.date_created = q.GetInt64(kTreeCreated, 0);
    note.date_modified = q.GetInt64(kTreeModified, 0);
    note.text_hash = column_text(q, kTreeTextHash);
    note.html_hash = column_text(q, kTreeHtmlHash);
    note.has_attachments = q.GetInt(kTreeAttachmentCount, 0) > 0;
}

void FormatIO_Sqlite::CopyMergedContent(NoteNode& note, const std::string& file_id,
                                        FormatIO_DynamicBase* target_db) {
    // The tags and custom properties come from their own queries later, for
    // every note alike; the fetch here must not count them twice.
    const std::string tags = note.tags;
    const auto properties = note.custom_properties;
    const std::string id = note.id;
    note.id = file_id;
    FetchNodeInfo(note, kMergeCopyFields);
    note.id = id;
    // A read that failed fails the load (Load): the target gets no note read
    // in part.
    if (target_db && read_failure_ == 0) {
        target_db->OnNodeInserted(note, false);
        target_db->UpdateNode(note, kMergeCopyFields, true, nullptr);
        const bool has_attachments = note.has_attachments;
        note.ClearContents(true);
        note.has_attachments = has_attachments;
    }
    note.tags = tags;
    note.custom_properties = properties;
}

void FormatIO_Sqlite::ApplyMergeIds() {
    NoteDocument* doc = document;
    if (!doc || !merge_ || doc->GetFormatIO() == this || new_to_old_ids_.empty()) {
        return;
    }
    // A merge kept every appended note's parent in the file.
    assert(file_parents_.size() == static_cast<size_t>(doc->GetNoteCount() - merge_start_));
    FormatIO_DynamicBase* target = doc->GetDynamicFormat();
    if (target == this) {
        target = nullptr;
    }
    // One pass over the appended notes: every reference to a renamed file
    // note takes its new ID. References held in the target's database (the
    // links) are fetched, mended and written back.
    for (int i = merge_start_; i < doc->GetNoteCount(); ++i) {
        NoteNode& note = doc->notes[i];
        bool changed = false;
        const std::string& file_parent = file_parents_[static_cast<size_t>(i - merge_start_)];
        if (!file_parent.empty()) {
            const std::string parent = MapFileId(file_parent);
            if (parent != note.parent_id) {
                note.parent_id = parent;
                changed = true;
            }
        }
        auto held = held_clone_sources_.find(note.id);
        if (held != held_clone_sources_.end()) {
            // A renamed clone points at its source under the ID the source has
            // now.
            note.clone_source_id = MapFileId(held->second);
            changed = true;
        } else if (note.IsClone()) {
            const std::string source = MapFileId(note.clone_source_id);
            changed = changed || source != note.clone_source_id;
            note.clone_source_id = source;
        }
        std::map<std::string, int> clones;
        for (const auto& [id, count] : note.clone_ids) {
            clones[MapFileId(id)] += count;
        }
        note.clone_ids.swap(clones);

        if (target) {
            target->FetchNodeInfo(note, kFieldLinks | kFieldAnchors);
        }
        auto retarget = [this, &changed](LinkInfo& link) {
            if (link.url.empty() && !link.note_id.empty()) {
                const std::string mapped = MapFileId(link.note_id);
                changed = changed || mapped != link.note_id;
                link.note_id = mapped;
            }
        };
        retarget(note.title_link);
        for (int l = 0; l < note.rich_text.links.GetCount(); ++l) {
            retarget(note.rich_text.links[l]);
        }
        if (target) {
            if (changed) {
                target->UpdateNode(
                    note, kFieldAnchors | kFieldTreePosition | kFieldProperties | kFieldLinks,
                    false, nullptr);
            }
            const bool has_attachments = note.has_attachments;
            note.ClearContents(true);
            note.has_attachments = has_attachments;
        }
    }
    doc->RebuildIDMaps();
}

void FormatIO_Sqlite::ReadAnchorsAndDeletions() {
    NoteDocument& doc = *document;
    {
        CppSQLite3Exception err;
        CppSQLite3Query q = db_.ExecuteQuery("select note_id, anc_name FROM anchors", &err);
        while (!q.Eof() && !g_progress_abort) {
            const int index = LoadedNoteIndex(column_text(q, 0));
            if (index >= 0) {
                const auto [at, added] =
                    doc.anchors.insert_or_assign(column_text(q, 1), doc.notes[index].id);
                if (added) {
                    loaded_bytes_ +=
                        kMapEntryBytes + heap_bytes::of(at->first) + heap_bytes::of(at->second);
                }
                if (!MeterLoad()) {
                    return;
                }
            }
            q.NextRow(&err);
        }
        if (err.Code() != 0) {
            debug_log(2, "%s\n", err.Message());
            NoteReadFailure(err);
        }
    }
    {
        CppSQLite3Exception err;
        CppSQLite3Query q = db_.ExecuteQuery("select note_id FROM deletions", &err);
        while (!q.Eof() && !g_progress_abort) {
            const auto [at, added] = doc.deleted_note_ids.insert(column_text(q, 0));
            loaded_bytes_ += added ? kMapEntryBytes + heap_bytes::of(*at) : 0;
            if (!MeterLoad()) {
                return;
            }
            q.NextRow(&err);
        }
        if (err.Code() != 0) {
            debug_log(2, "%s\n", err.Message());
            NoteReadFailure(err);
        }
    }
    {
        CppSQLite3Exception err;
        CppSQLite3Query q = db_.ExecuteQuery("select att_code FROM deletions_attachments", &err);
        while (!q.Eof() && !g_progress_abort) {
            const auto [at, added] = doc.deleted_attachment_ids.insert(column_text(q, 0));
            loaded_bytes_ += added ? kMapEntryBytes + heap_bytes::of(*at) : 0;
            if (!MeterLoad()) {
                return;
            }
            q.NextRow(&err);
        }
        if (err.Code() != 0) {
            debug_log(2, "%s\n", err.Message());
            NoteReadFailure(err);
        }
    }
}

namespace {

void recount_children(NoteDocument& doc) {
    doc.child_counts.clear();
    for (const NoteNode& note : doc.notes) {
        ++doc.child_counts[note.parent_id];
    }
}

// The end of the tag and custom-property row loops over |sql|: kLoadOk when
// |err| holds no error; a locked database closes |io|'s connection
// (kLoadLocked); another failure makes a file that could be written damaged
// (kLoadNoFormat), while a read-only one loads without the rows.
int end_row_loop(FormatIO_Sqlite& io, const CppSQLite3Exception& err, const char* sql) {
    if (err.Code() == 0) {
        return kLoadOk;
    }
    if (primary_code(err) == SQLITE_BUSY) {
        debug_log(2, "Error loading .qbdb/.qbde: Sql database locked! Error: %s\n", err.Message());
        io.Close();
        return kLoadLocked;
    }
    debug_log(2, "Error loading .qbdb/.qbde: Sql [%s] failed! Error: %s\n", sql, err.Message());
    return is_file_writeable(io.GetDatabasePath()) ? kLoadNoFormat : kLoadOk;
}

}  // namespace

void FormatIO_Sqlite::CheckParents() {
    NoteDocument& doc = *document;
    FormatIO_DynamicBase* writer = RepairTarget();
    bool changed = false;
    for (int i = merge_start_; i < doc.GetNoteCount(); ++i) {
        NoteNode& note = doc.notes[i];
        if (note.parent_id.empty() || doc.GetIdxFromID(note.parent_id) >= 0) {
            continue;
        }
        debug_log(2, "Invalid parent ID detected in the note: %s\n", note.id.c_str());
        note.parent_id.clear();
        if (writer) {
            writer->UpdateNode(note, kFieldTreePosition, false, nullptr);
        }
        changed = true;
    }
    if (changed) {
        // The sibling repair waits for the next load.
        doc.RebuildIDMaps();
        recount_children(doc);
        return;
    }
    if (RepairSiblingOrder("")) {
        doc.RebuildIDMaps();
        recount_children(doc);
    }
}

int FormatIO_Sqlite::GetChildIds(const std::string& parent_id, std::vector<std::string>& ids) {
    int count = 0;
    if (!document) {
        return 0;
    }
    for (const NoteNode& note : document->notes) {
        if (note.parent_id == parent_id) {
            ids.push_back(note.id);
            ++count;
        }
    }
    return count;
}

bool FormatIO_Sqlite::SiblingLess(const std::string& a, const std::string& b) const {
    const int ia = document->GetIdxFromID(a);
    const int ib = document->GetIdxFromID(b);
    const int pa = ia >= 0 ? document->notes[ia].position : -1;
    const int pb = ib >= 0 ? document->notes[ib].position : -1;
    if (pa != pb) {
        return pa < pb;
    }
    return strcasecmp(a.c_str(), b.c_str()) > 0;
}

void FormatIO_Sqlite::CheckTreePositions(const std::string& /*parent_id*/) {
    // The diagnostic is switched off in this system.
}

bool FormatIO_Sqlite::RepairSiblingOrder(const std::string& parent_id) {
    const auto op = BoundOperation();
    NoteDocument& doc = *document;
    FormatIO_DynamicBase* writer = RepairTarget();
    // Children by parent, made on the first broken parent: one scan of the
    // notes instead of one per parent.
    std::unordered_map<std::string, std::vector<std::string>> children;
    bool indexed = false;
    bool changed = false;
    // Depth-first over the child slots with a stack of our own: a deep tree
    // in a file cannot exhaust the call stack. Every note is visited once.
    std::vector<std::string> pending{parent_id};
    std::unordered_set<std::string> visited;
    while (!pending.empty()) {
        const std::string parent = std::move(pending.back());
        pending.pop_back();
        if (!visited.insert(parent).second) {
            continue;
        }
        const int count = doc.ChildCount(parent);
        bool broken = false;
        for (int pos = 0; pos < count; ++pos) {
            const std::string* child = doc.FindChildKey(parent, pos);
            if (child) {
                pending.push_back(*child);
            } else {
                broken = true;
            }
        }
        if (!broken) {
            continue;
        }
        if (!indexed) {
            for (const NoteNode& note : doc.notes) {
                children[note.parent_id].push_back(note.id);
            }
            indexed = true;
        }
        std::vector<std::string> ids = children[parent];
        std::sort(ids.begin(), ids.end(),
                  [this](const std::string& a, const std::string& b) { return SiblingLess(a, b); });
        for (size_t j = 0; j < ids.size(); ++j) {
            NoteNode& note = doc.notes[doc.GetIdxFromID(ids[j])];
            if (note.position == static_cast<int>(j)) {
                continue;
            }
            debug_log(3, "Invalid sibling index %d detected in the note: %s\n", note.position,
                      note.id.c_str());
            note.position = static_cast<int>(j);
            if (writer) {
                writer->UpdateNode(note, kFieldTreePosition, false, nullptr);
            }
            changed = true;
        }
    }
    return changed;
}

int FormatIO_Sqlite::ReadTags() {
    NoteDocument& doc = *document;
    CppSQLite3Exception err;
    int done = g_progress_current_size;
    CppSQLite3Query q = db_.ExecuteQuery(kTagsSql, &err);
    while (!q.Eof()) {
        if (g_progress_abort) {
            return kLoadAborted;
        }
        const int index = LoadedNoteIndex(column_text(q, 0));
        if (index >= 0) {
            NoteNode& note = doc.notes[index];
            const std::string tag = column_text(q, 1);
            delimit_list(note.tags);
            if (note.tags.empty()) {
                note.tags = ";";
            }
            note.tags += tag;
            note.tags += ';';
            const auto [count, added] = doc.tag_counts.try_emplace(tag, 0);
            ++count->second;
            // The tag in the note's list (which may have moved into a
            // buffer twice its size), and a new count's node and key.
            loaded_bytes_ += 2 * static_cast<int64_t>(tag.size() + 1) +
                             (added ? kMapEntryBytes + heap_bytes::of(count->first) : 0);
            if (!MeterLoad()) {
                return kLoadNoResources;
            }
        }
        update_progress(report_progress, ++done);
        q.NextRow(&err);
    }
    NoteReadFailure(err);
    return end_row_loop(*this, err, kTagsSql);
}

int FormatIO_Sqlite::ReadCustomProperties() {
    NoteDocument& doc = *document;
    CppSQLite3Exception err;
    int done = g_progress_current_size;
    CppSQLite3Query q = db_.ExecuteQuery(kCustomPropertiesSql, &err);
    while (!q.Eof()) {
        if (g_progress_abort) {
            return kLoadAborted;
        }
        const std::string note_id = column_text(q, 0);
        std::pair<std::string, std::string> property{column_text(q, 1), column_text(q, 2)};
        // The pair in its list (two places: the list grows by moving) and
        // its texts; a name's first count its node and key.
        loaded_bytes_ += 2 * static_cast<int64_t>(sizeof property) +
                         heap_bytes::of(property.first) + heap_bytes::of(property.second);
        const auto count_name = [&doc, this](const std::string& name) {
            const auto [count, added] = doc.custom_prop_counts.try_emplace(name, 0);
            ++count->second;
            loaded_bytes_ += added ? kMapEntryBytes + heap_bytes::of(count->first) : 0;
        };
        if (!MeterLoad()) {
            return kLoadNoResources;
        }
        if (note_id.empty()) {
            count_name(property.first);
            doc.custom_properties.push_back(std::move(property));
        } else {
            const int index = LoadedNoteIndex(note_id);
            if (index >= 0) {
                count_name(property.first);
                doc.notes[index].custom_properties.push_back(std::move(property));
            }
        }
        update_progress(report_progress, ++done);
        q.NextRow(&err);
    }
    NoteReadFailure(err);
    return end_row_loop(*this, err, kCustomPropertiesSql);
}

void FormatIO_Sqlite::FixCustomPropertiesTable() {
    const auto op = BoundOperation();
    if (!document || read_only) {
        return;
    }
    bool needs_repair = false;
    {
        CppSQLite3Exception err;
        CppSQLite3Query q =
            db_.ExecuteQuery("SELECT sql FROM sqlite_master WHERE name='custom_properties'", &err);
        if (err.Code() != 0) {
            debug_log(2, "Sqlite format [fix custom prop]: Error: %s\n", err.Message());
            return;
        }
        needs_repair = !q.Eof() && column_text(q, 0).find("UNIQUE") != std::string::npos;
        if (!q.CheckValues(&err)) {
            debug_log(2, "Sqlite format [fix custom prop]: Error: %s\n", err.Message());
            NoteReadFailure(err);
            return;
        }
    }
    if (!needs_repair) {
        return;
    }
    // One transaction: the old table goes only when the new one holds every
    // property.
    CppSQLite3Exception err;
    db_.Execute("SAVEPOINT qb_fix_props", &err);
    db_.Execute("DROP TABLE custom_properties", &err);
    if (err.Code() != 0) {
        debug_log(2, "%s\n", err.Message());
    }
    db_.Execute(kSchemaTableSql[kTableCustomProperties], &err);
    if (err.Code() != 0) {
        debug_log(2, "Sqlite format [create tables]: Error: %s\n", err.Message());
    }
    static constexpr const char* kInsert =
        "INSERT INTO custom_properties (note_id, prop_name, prop_value) VALUES(?, ?, ?)";
    for (const NoteNode& note : document->notes) {
        for (const auto& [name, value] : note.custom_properties) {
            if (err.Code() != 0) {
                break;
            }
            execute_bound(db_, kInsert, {note.id, name, value}, &err);
            if (err.Code() != 0) {
                debug_log(2, "Sqlite format [update node]: Sql [%s] failed! Error: %s\n", kInsert,
                          err.Message());
            }
        }
    }
    // The document's own properties stay in memory and reach the table with
    // the document data at the next save.
    if (err.Code() != 0) {
        CppSQLite3Exception undo;
        db_.Execute("ROLLBACK TO qb_fix_props", &undo);
    }
    db_.Execute("RELEASE qb_fix_props", nullptr);
}

int FormatIO_Sqlite::ReadOptions() {
    NoteDocument& doc = *document;
    // A load into another document keeps that document's title and ID.
    const bool own = !merge_;
    enum OptionKey { kReadOnly, kPropModified, kStartNode, kDocTitle, kDocId, kFormatVersion };
    struct Option {
        const char* sql;
        OptionKey key;
    };
    static constexpr Option kOptions[] = {
        {"SELECT opt_value FROM options WHERE opt_name = 'is_readonly'", kReadOnly},
        {"SELECT opt_value FROM options WHERE opt_name = 'prop_modified'", kPropModified},
        {"SELECT opt_value FROM options WHERE opt_name = 'start_node'", kStartNode},
        {"SELECT opt_value FROM options WHERE opt_name = 'doc_title'", kDocTitle},
        {"SELECT opt_value FROM options WHERE opt_name = 'doc_UID'", kDocId},
        {"SELECT opt_value FROM options WHERE opt_name = 'format_version'", kFormatVersion},
    };
    for (const Option& option : kOptions) {
        if (option.key == kFormatVersion) {
            stored_format_version = -1;
        }
        CppSQLite3Exception err;
        CppSQLite3Query q = db_.ExecuteQuery(option.sql, &err);
        if (err.Code() != 0) {
            debug_log(2, "%s\n", err.Message());
            NoteReadFailure(err);
            if (option.key == kFormatVersion && is_file_writeable(db_path_)) {
                return kLoadNotDocument;
            }
            continue;
        }
        if (q.Eof()) {
            continue;
        }
        const std::string value = column_text(q, 0);
        if (!q.CheckValues(&err)) {
            debug_log(2, "%s\n", err.Message());
            NoteReadFailure(err);
            continue;
        }
        switch (option.key) {
            case kReadOnly:
                doc.read_only = q.GetInt(0, 0) > 0;
                break;
            case kPropModified:
                doc.prop_modified = static_cast<int64_t>(std::strtoul(value.c_str(), nullptr, 10));
                break;
            case kStartNode: {
                const int index = value.empty() ? -1 : doc.GetIdxFromID(MapFileId(value));
                doc.last_note_index = index >= merge_start_ ? index : -1;
                break;
            }
            case kDocTitle:
                if (own) {
                    doc.title = value;
                }
                break;
            case kDocId:
                if (own) {
                    doc.doc_id = value;
                }
                break;
            case kFormatVersion:
                stored_format_version = q.GetInt(0, -1);
                break;
        }
    }
    return kLoadOk;
}

void FormatIO_Sqlite::ReadBookmarks() {
    static constexpr const char* kSql =
        "select node_id, book_title FROM bookmarks ORDER BY book_pos ASC";
    CppSQLite3Exception err;
    CppSQLite3Query q = db_.ExecuteQuery(kSql, &err);
    while (!q.Eof()) {
        const std::string title = column_text(q, 1);
        // The title twice (the list and the title counts), the note ID,
        // the list's place and a count's node.
        loaded_bytes_ += 2 * heap_bytes::of(title) + 2 * kMapEntryBytes + kMapEntryBytes;
        if (!MeterLoad()) {
            return;
        }
        document->bookmarks.Add(title, MapFileId(column_text(q, 0)), -1);
        q.NextRow(&err);
    }
    if (err.Code() != 0) {
        debug_log(2, "Error loading .qbdb/.qbde: Sql [%s] failed! Error: %s\n", kSql,
                  err.Message());
        NoteReadFailure(err);
    }
}

void FormatIO_Sqlite::RegisterLoadedClones() {
    NoteDocument& doc = *document;
    if (merge_start_ == 0) {
        doc.CheckClones();
        return;
    }
    // A merge counts the appended clones only: the document's own were
    // counted at its load.
    for (int i = merge_start_; i < doc.GetNoteCount(); ++i) {
        const NoteNode& note = doc.notes[i];
        if (!note.IsClone()) {
            continue;
        }
        const int source = doc.GetIdxFromID(note.clone_source_id);
        if (source < 0) {
            debug_log(2, "Note (%s)'%s' is a clone of non-existing note (%s)\n", note.id.c_str(),
                      note.title.c_str(), note.clone_source_id.c_str());
            continue;
        }
        ++doc.notes[source].clone_ids[note.id];
    }
}

int FormatIO_Sqlite::Load(const std::string& path, NoteDocument* doc, int insert_index) {
    debug_log(4, "Sqlite load(%s)\n", path.c_str());
    if (!doc) {
        return kLoadFailed;
    }
    Close();
    // The deadline follows the size of the file being loaded.
    load_file_bytes_ = std::max<int64_t>(File64::GetFileSize(path), 0);
    SqlWorkBound::Operation op(work_bound_, load_file_bytes_);
    document = doc;
    new_to_old_ids_.clear();
    old_to_new_ids_.clear();
    held_clone_sources_.clear();
    file_parents_.clear();
    merge_start_ = doc->GetNoteCount();
    merge_ =
        insert_index >= 0 || merge_start_ > 0 || (doc->GetFormatIO() && doc->GetFormatIO() != this);
    meter_ = LoadMeter(load_budget);
    loaded_bytes_ = 0;
    tree_read_bytes_ = 0;
    loading_ = true;
    int result = LoadSteps(path, insert_index);
    loading_ = false;
    if (meter_.stopped()) {
        // Out of the memory the load may take: the file may well be sound.
        debug_log(3, "Error loading .qbdb/.qbde: out of memory for the document after %d notes\n",
                  doc->GetNoteCount() - merge_start_);
        Close();
        if (!merge_) {
            doc->Clear();
            doc->notes.shrink_to_fit();
        }
        std::vector<std::string>().swap(file_parents_);
        return kLoadNoResources;
    }
    // A query cut off at the deadline left the document part read, whatever
    // the step made of its failure.
    if (work_bound_.Expired() && result != kLoadBadPassword) {
        debug_log(2, "Error loading .qbdb/.qbde: the load ran past its deadline\n");
        result = kLoadNotDocument;
    } else if (leaves_work_undone(read_failure_) && result != kLoadBadPassword &&
               result != kLoadLocked && result != kLoadAborted) {
        // A read that could not be carried out left the document part read,
        // whatever the step made of it (a missing table of an old layout,
        // read-only, is no such failure). Short of memory, the file may be
        // sound and a later load succeed.
        debug_log(2,
                  "Error loading .qbdb/.qbde: a read failed, the document would be incomplete\n");
        result =
            primary_result(read_failure_) == SQLITE_NOMEM ? kLoadNoResources : kLoadNotDocument;
    }
    return result;
}

int FormatIO_Sqlite::LoadSteps(const std::string& path, int insert_index) {
    // The connection's page cache fills from the first query on.
    if (!MeterLoad()) {
        return kLoadNoResources;
    }
    int result = OpenForLoad(path);
    if (result != kLoadOk) {
        return result;
    }
    result = ReadNoteTree(insert_index);
    if (result != kLoadOk) {
        return result;
    }
    ReadAnchorsAndDeletions();
    if (g_progress_abort) {
        return kLoadAborted;
    }
    if (meter_.stopped()) {
        return kLoadNoResources;
    }
    CheckParents();
    for (int note = merge_start_; note < document->GetNoteCount(); ++note) {
        CheckTreePositions(document->notes[note].id);
    }
    if ((result = ReadTags()) != kLoadOk || (result = ReadCustomProperties()) != kLoadOk) {
        return result;
    }
    FixCustomPropertiesTable();
    if ((result = ReadOptions()) != kLoadOk) {
        return result;
    }
    ReadBookmarks();
    if (meter_.stopped()) {
        return kLoadNoResources;
    }

    CppSQLite3Exception err;
    BeginTransaction(&err);
    if (err.Code() != 0) {
        debug_log(2, "Error loading .qbdb/.qbde: [BEGIN EXCLUSIVE] failed! Error: %s\n",
                  err.Message());
    }
    in_transaction_ = true;
    RegisterLoadedClones();
    if (g_progress_abort) {
        Close();
        return kLoadAborted;
    }
    return kLoadOk;
}

bool FormatIO_Sqlite::MeterLoad(int64_t extra) {
    if (!meter_.bounded() || document == nullptr) {
        return true;
    }
    return meter_.Hold(loaded_bytes_ + tree_read_bytes_ + heap_bytes::buffer(document->notes) +
                       heap_bytes::buffer(file_parents_) + LoadConnectionBytes() + extra);
}

int64_t FormatIO_Sqlite::LoadConnectionBytes() const {
    // A query fills the cache before the loader sees its first row: the
    // cache counts at the most it may hold, its size or the file's pages
    // (with the cache's own share per page) where that is less.
    constexpr int64_t kCacheBytes = int64_t{kDocumentCacheKiB} * 1024;
    const int64_t room =
        std::min(kCacheBytes + kCacheBytes / 16, load_file_bytes_ + load_file_bytes_ / 8);
    int64_t cached = 0;
    if (db_.Handle() != nullptr) {
        int now = 0;
        int highest = 0;
        if (sqlite3_db_status(db_.Handle(), SQLITE_DBSTATUS_CACHE_USED, &now, &highest, 0) ==
            SQLITE_OK) {
            cached = now;
        }
    }
    // Its schema and statements as they are; the document's estimate counts
    // all of it as it is once the document is open.
    return document_connection_memory(db_) + std::max<int64_t>(room - cached, 0);
}
