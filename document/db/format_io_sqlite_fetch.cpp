// FormatIO_Sqlite: the parts of a note read on demand, and the whole-file
// questions about links and colours.
//
// Every statement binds the note's ID. One holder serves all queries of one
// FetchNodeInfo call, and success never clears it: after a failure every
// later part still reads its rows but logs the failure again, and the
// properties and tags, which test the holder, keep what the note had.
//
// A failed read is recorded (NoteReadFailure): what it left in the note is
// incomplete, so the fetch makes no repair from it, and callers that answer
// from it answer with the failure instead (ReadFailure).

#include <sqlite3.h>

#include <string>
#include <unordered_map>
#include <utility>

#include "document/color_text.h"
#include "document/db/format_io_sqlite.h"
#include "document/db/sql_bound.h"
#include "document/fmt_info.h"
#include "document/note_node.h"
#include "document/stock_icons.h"
#include "foundation/debug_log.h"

namespace {

// The content parts whose presence lets a fetch repair the note: text,
// pictures with data, links, formatting and anchors.
constexpr int kRepairFields =
    kFieldText | kFieldPictures | kFieldLinks | kFieldFormatting | kFieldAnchors;

// "file://" before a web address that a link stored with it.
constexpr size_t kFilePrefixLength = sizeof "file://" - 1;

void log_fetch_failure(const char* sql, const CppSQLite3Exception& err) {
    debug_log(2, "Sqlite format [fetch node info]: Sql [%s] failed! Error: %s\n", sql,
              err.Message());
}

std::string blob_text(const CppSQLite3Query& q, int column) {
    int length = 0;
    const unsigned char* bytes = q.GetBlob(column, length);
    return bytes && length > 0
               ? std::string(reinterpret_cast<const char*>(bytes), static_cast<size_t>(length))
               : std::string();
}

// Runs `sql` bound with the note ID and calls `row` for each row; a failure
// is logged with the statement.
template <typename RowFn>
void for_each_row(CppSQLite3DB& db, const char* sql, const std::string& id,
                  CppSQLite3Exception& err, RowFn row) {
    BoundQuery q(db, sql, {id}, &err);
    while (!q.Eof()) {
        row(q.Row());
        q.Next(&err);
    }
    if (err.Code() != 0) {
        log_fetch_failure(sql, err);
    }
}

// The note's text and hashes (all empty for a note without a row); true
// when the row holds no HTML hash.
bool fetch_text(CppSQLite3DB& db, NoteNode& note, CppSQLite3Exception& err) {
    static constexpr const char* kSql =
        "SELECT note_text, hash, hash_html FROM notes WHERE notes.note_id=?";
    BoundQuery q(db, kSql, {note.id}, &err);
    if (err.Code() != 0) {
        log_fetch_failure(kSql, err);
    }
    if (q.Eof()) {
        note.SetText("", "", "", true);
        return true;
    }
    const CppSQLite3Query& r = q.Row();
    const bool html_hash_missing = r.GetString(2, "")[0] == '\0';
    note.SetText(r.GetString(0, ""), r.GetString(1, ""), r.GetString(2, ""), true);
    if (!r.CheckValues(&err)) {
        log_fetch_failure(kSql, err);
    }
    return html_hash_missing;
}

void fetch_formatting(CppSQLite3DB& db, NoteNode& note, CppSQLite3Exception& err) {
    RichText& text = note.rich_text;
    text.formatting.Clear();
    for_each_row(db,
                 "SELECT note_offset, fmt_tag, fmt_color, fmt_font, fmt_value FROM formatting "
                 "WHERE note_id=?",
                 note.id, err, [&text](const CppSQLite3Query& r) {
                     FmtInfo tag;
                     tag.offset = r.GetInt(0, 0);
                     tag.kind = r.GetInt(1, 0);
                     parse_color_text(r.GetString(2, ""), tag.color);
                     tag.font = r.GetString(3, "");
                     tag.value = r.GetInt(4, 0);
                     text.formatting.Add(tag);
                 });
}

void fetch_anchors(CppSQLite3DB& db, NoteNode& note, CppSQLite3Exception& err) {
    RichText& text = note.rich_text;
    text.anchors.Clear();
    for_each_row(db, "SELECT anc_name, anc_offset FROM anchors WHERE note_id=?", note.id, err,
                 [&text](const CppSQLite3Query& r) {
                     AnchorInfo anchor;
                     anchor.name = r.GetString(0, "");
                     anchor.offset = r.GetInt(1, 0);
                     text.anchors.Add(anchor, 0);
                 });
}

// The attachments with their data.
void fetch_attachments(CppSQLite3DB& db, NoteNode& note, CppSQLite3Exception& err) {
    note.attachments.clear();
    for_each_row(db,
                 "SELECT att_title, att_data, hash, att_code FROM attachments WHERE "
                 "note_id=? ORDER BY note_pos",
                 note.id, err, [&note](const CppSQLite3Query& r) {
                     AttachmentInfo att;
                     att.title = r.GetString(0, "");
                     att.data = blob_text(r, 1);
                     att.size = static_cast<int>(att.data.size());
                     att.hash = r.GetString(2, "");
                     att.code = r.GetString(3, "");
                     note.attachments.push_back(std::move(att));
                     note.has_attachments = true;
                 });
}

// The attachments without their data: titles, stored sizes, hashes, codes.
void fetch_attachment_list(CppSQLite3DB& db, NoteNode& note, CppSQLite3Exception& err) {
    note.attachments.clear();
    note.has_attachments = false;
    for_each_row(db,
                 "SELECT att_title, att_size, hash, att_code FROM attachments WHERE "
                 "note_id=? ORDER BY note_pos",
                 note.id, err, [&note](const CppSQLite3Query& r) {
                     AttachmentInfo att;
                     att.title = r.GetString(0, "");
                     att.size = r.GetInt(1, 0);
                     att.hash = r.GetString(2, "");
                     att.code = r.GetString(3, "");
                     note.attachments.push_back(std::move(att));
                     note.has_attachments = true;
                 });
}

// The pictures, with their bytes or without; a picture with empty bytes or
// an offset past the text is left out (logged).
void fetch_pictures(CppSQLite3DB& db, NoteNode& note, bool with_data, CppSQLite3Exception& err) {
    RichText& text = note.rich_text;
    text.pictures.Clear();
    for_each_row(db,
                 with_data ? "SELECT note_offset, image_title, image_data, is_png, image_id FROM "
                             "images WHERE note_id=? ORDER BY note_offset"
                           : "SELECT note_offset, image_title, is_png, image_id FROM images WHERE "
                             "note_id=? ORDER BY note_offset",
                 note.id, err, [&text, with_data](const CppSQLite3Query& r) {
                     PixInfo picture;
                     picture.offset = r.GetInt(0, 0);
                     picture.title = r.GetString(1, "");
                     int column = 2;
                     if (with_data) {
                         picture.bytes = blob_text(r, column++);
                         if (picture.bytes.empty()) {
                             debug_log(2, "Empty image buffer detected!\n");
                             return;
                         }
                     }
                     picture.png = r.GetInt(column, 0) > 0;
                     picture.image_id = r.GetInt64(column + 1, 0);
                     const int length = text.GetLength();
                     if (picture.offset > length) {
                         debug_log(
                             2, "Image with invalid offset detected (offset=%d, total size=%d)!\n",
                             picture.offset, length);
                         return;
                     }
                     text.pictures.Push(picture);
                 });
}

// The links; one at a negative offset is the note's title link. A web
// address stored behind "file://" loses that prefix.
void fetch_links(CppSQLite3DB& db, NoteNode& note, CppSQLite3Exception& err) {
    RichText& text = note.rich_text;
    text.links.Clear();
    for_each_row(db,
                 "SELECT note_offset, lnk_text, target_url, target_note_id FROM links WHERE "
                 "note_id=? ORDER BY note_offset",
                 note.id, err, [&note, &text](const CppSQLite3Query& r) {
                     LinkInfo link;
                     link.offset = r.GetInt(0, 0);
                     link.text = r.GetString(1, "");
                     link.url = r.GetString(2, "");
                     link.note_id = r.GetString(3, "");
                     if (link.url.rfind("file://http://", 0) == 0 ||
                         link.url.rfind("file://ftp://", 0) == 0) {
                         link.url.erase(0, kFilePrefixLength);
                     }
                     link.UpdateLength(true);
                     if (link.offset < 0) {
                         note.title_link = link;
                     } else {
                         text.links.Add(link, 0);
                     }
                 });
}

// The note's properties from its notes and notes_tree rows; a note without
// rows gets zeros and empty texts, and nothing changes when the holder holds
// a failure. A stock icon's number becomes its name.
void fetch_properties(CppSQLite3DB& db, NoteNode& note, CppSQLite3Exception& err) {
    static constexpr const char* kSql =
        "SELECT date_created, date_modified, icon_type, icon_info, is_finished, "
        "is_expanded, use_custom_txt_color, use_custom_bkg_color, use_custom_font, "
        "custom_txt_color, custom_bkg_color, custom_font, hash, hash_html FROM notes, "
        "notes_tree WHERE notes.note_id=? AND notes_tree.note_id = notes.note_id";
    BoundQuery q(db, kSql, {note.id}, &err);
    if (err.Code() != 0) {
        log_fetch_failure(kSql, err);
        return;
    }
    const CppSQLite3Query& r = q.Row();
    const bool row = !q.Eof();
    note.date_created = row ? r.GetInt64(0, 0) : 0;
    note.date_modified = row ? r.GetInt64(1, 0) : 0;
    note.icon_type = row ? r.GetInt(2, 0) : 0;
    note.icon_info = row ? r.GetString(3, "") : "";
    note.finished = row && r.GetInt(4, 0) > 0 ? 1 : 0;
    note.expanded = row && r.GetInt(5, 0) > 0;
    note.use_custom_text_color = row && r.GetInt(6, 0) > 0;
    note.use_custom_bkg_color = row && r.GetInt(7, 0) > 0;
    note.use_custom_font = row && r.GetInt(8, 0) > 0;
    parse_color_text(row ? r.GetString(9, "") : "", note.custom_text_color);
    parse_color_text(row ? r.GetString(10, "") : "", note.custom_bkg_color);
    note.custom_font = row ? r.GetString(11, "") : "";
    note.text_hash = row ? r.GetString(12, "") : "";
    note.html_hash = row ? r.GetString(13, "") : "";
    if (!r.CheckValues(&err)) {
        log_fetch_failure(kSql, err);
    }
    if (note.icon_type >= 0) {
        if (note.icon_info.empty()) {
            note.icon_info = StockIcons::Instance().GetName(note.icon_type);
        }
        note.icon_type = 0;
    }
}

// The note's tags as one ";a;b;" list; left as they were when the holder
// holds a failure.
void fetch_tags(CppSQLite3DB& db, NoteNode& note, CppSQLite3Exception& err) {
    static constexpr const char* kSql =
        "SELECT tag_name FROM tags, tags_notes WHERE tags.tag_id=tags_notes.tag_id AND "
        "tags_notes.note_id=?";
    std::string tags;
    BoundQuery q(db, kSql, {note.id}, &err);
    while (!q.Eof()) {
        tags += tags.empty() ? ";" : "";
        tags += q.Row().GetString(0, "");
        tags += ';';
        q.Next(&err);
    }
    if (err.Code() != 0) {
        log_fetch_failure(kSql, err);
    } else {
        note.SetTags(tags.c_str());
    }
}

void fetch_custom_properties(CppSQLite3DB& db, NoteNode& note, CppSQLite3Exception& err) {
    note.custom_properties.clear();
    for_each_row(db, "SELECT prop_name, prop_value FROM custom_properties WHERE note_id=?", note.id,
                 err, [&note](const CppSQLite3Query& r) {
                     note.custom_properties.emplace_back(r.GetString(0, ""), r.GetString(1, ""));
                 });
}

}  // namespace

void FormatIO_Sqlite::FetchNodeInfo(NoteNode& note, int fields) {
    const auto op = BoundOperation();
    if (note.id.empty()) {
        return;
    }
    CppSQLite3Exception err;
    bool html_hash_missing = false;
    if (fields & kFieldText) {
        html_hash_missing = fetch_text(db_, note, err);
    }
    if (fields & kFieldFormatting) {
        fetch_formatting(db_, note, err);
    }
    if (fields & kFieldAnchors) {
        fetch_anchors(db_, note, err);
    }
    if (fields & kFieldAttachments) {
        fetch_attachments(db_, note, err);
    } else if (fields & kFieldAttachmentList) {
        fetch_attachment_list(db_, note, err);
    }
    if (fields & (kFieldPictures | kFieldPictureList)) {
        fetch_pictures(db_, note, (fields & kFieldPictures) != 0, err);
    }
    if (fields & kFieldLinks) {
        fetch_links(db_, note, err);
    }
    if (fields & kFieldProperties) {
        fetch_properties(db_, note, err);
    }
    if (fields & kFieldTags) {
        fetch_tags(db_, note, err);
    }
    if (fields & kFieldCustomProperties) {
        fetch_custom_properties(db_, note, err);
    }
    if (err.Code() != 0) {
        // A repair made from an incomplete note would write the loss.
        NoteReadFailure(err);
        return;
    }
    if ((fields & kRepairFields) == kRepairFields) {
        note.AutoFix(this);
        // A stored HTML hash was missing: it describes the whole content,
        // which is loaded only now.
        if (html_hash_missing) {
            note.UpdateHashes();
        }
    }
}

void FormatIO_Sqlite::FetchNodeAttachment(NoteNode& note, int attachment_index) {
    const auto op = BoundOperation();
    const int count = static_cast<int>(note.attachments.size());
    if (attachment_index < 0 || attachment_index >= count) {
        debug_log(2, "Sqlite: failed to fetch node attachment: %d (total att: %d)\n",
                  attachment_index, count);
        return;
    }
    static constexpr const char* kSql =
        "SELECT att_title, att_data, hash FROM attachments WHERE note_id=? ORDER BY note_pos "
        "LIMIT 1 OFFSET ?";
    CppSQLite3Exception err;
    BoundQuery q(db_, kSql, {note.id, attachment_index}, &err);
    if (!q.Eof()) {
        AttachmentInfo& att = note.attachments[static_cast<size_t>(attachment_index)];
        att.title = q.Row().GetString(0, "");
        att.data = blob_text(q.Row(), 1);
        att.size = static_cast<int>(att.data.size());
        att.hash = q.Row().GetString(2, "");
        q.Row().CheckValues(&err);
    }
    if (err.Code() != 0) {
        log_fetch_failure(kSql, err);
        NoteReadFailure(err);
    }
}

bool FormatIO_Sqlite::MeasureStoredContent(const std::string& note_id, StoredContentSize& size) {
    // Any row this connection changed may be the note's: the kept sizes go.
    const int64_t changes = sqlite3_total_changes64(db_.Handle());
    if (changes != measured_changes_ || measured_.size() >= kMeasuredNotes) {
        std::unordered_map<std::string, StoredContentSize>().swap(measured_);
        measured_changes_ = changes;
    }
    if (auto it = measured_.find(note_id); it != measured_.end()) {
        size = it->second;
        return true;
    }
    const auto op = BoundOperation();
    size = StoredContentSize();
    // Each part by an index on the note's ID, but the anchors: that table
    // has none, so they are counted in one scan (once until a row changes:
    // the sizes are kept).
    static constexpr const char* kSql =
        "SELECT length(CAST(note_text AS BLOB)),"
        " (SELECT count(*) FROM formatting WHERE note_id=?1)"
        " + (SELECT count(*) FROM links WHERE note_id=?1)"
        " + (SELECT count(*) FROM images WHERE note_id=?1) + anchored.n,"
        " (SELECT total(ifnull(length(lnk_text), 0) + ifnull(length(target_url), 0)"
        " + ifnull(length(target_note_id), 0)) FROM links WHERE note_id=?1) + anchored.bytes,"
        " (SELECT total(ifnull(length(image_data), 0)) FROM images WHERE note_id=?1)"
        " FROM notes, (SELECT count(*) AS n, total(ifnull(length(anc_name), 0)) AS bytes"
        " FROM anchors WHERE note_id=?1) AS anchored WHERE note_id=?1";
    CppSQLite3Exception err;
    BoundQuery q(db_, kSql, {note_id}, &err);
    if (err.Code() == 0 && !q.Eof()) {
        const CppSQLite3Query& r = q.Row();
        size.text_bytes = r.GetInt64(0);
        size.items = r.GetInt64(1);
        size.string_bytes = r.GetInt64(2);
        size.picture_bytes = r.GetInt64(3);
    }
    if (err.Code() != 0) {
        log_fetch_failure(kSql, err);
        NoteReadFailure(err);
        return false;
    }
    measured_.emplace(note_id, size);
    return true;
}

int64_t FormatIO_Sqlite::MeasuredBytes() const {
    // A node (its links, the pair, the key's heap beside a short key's
    // buffer) and a bucket each.
    constexpr int64_t kNodeBytes = static_cast<int64_t>(
        2 * sizeof(void*) + sizeof(std::pair<const std::string, StoredContentSize>));
    int64_t bytes = static_cast<int64_t>(measured_.bucket_count() * sizeof(void*));
    for (const auto& [id, size] : measured_) {
        bytes += kNodeBytes + static_cast<int64_t>(id.capacity() > 15 ? id.capacity() + 1 : 0);
    }
    return bytes;
}

bool FormatIO_Sqlite::GetReverseLinks(const std::string& note_id, std::vector<std::string>& ids) {
    const auto op = BoundOperation();
    ids.clear();
    CppSQLite3Exception err;
    BoundQuery q(db_, "SELECT note_id FROM links WHERE target_note_id=?", {note_id}, &err);
    while (!q.Eof()) {
        ids.push_back(q.Row().GetString(0, ""));
        q.Next(&err);
    }
    if (err.Code() != 0) {
        debug_log(2, "Sqlite format [reverse linking]: Error: %s\n", err.Message());
        NoteReadFailure(err);
        return false;
    }
    return true;
}

void FormatIO_Sqlite::FetchUsedColors(std::map<std::string, int>& colors) {
    const auto op = BoundOperation();
    CppSQLite3Exception err;
    BoundQuery q(db_, "SELECT fmt_color FROM formatting WHERE fmt_tag=? OR fmt_tag=?",
                 {static_cast<int>(kFmtColorBegin), static_cast<int>(kFmtBkgColorBegin)}, &err);
    while (!q.Eof()) {
        ++colors[q.Row().GetString(0, "")];
        q.Next(&err);
    }
    if (err.Code() != 0) {
        debug_log(2, "Sqlite format [fetch used colors]: Sql failed! Error: %s\n", err.Message());
        NoteReadFailure(err);
    }
}
