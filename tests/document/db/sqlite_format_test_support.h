#pragma once

// Helpers for the tests of the SQLite document format: the sqlite3 program
// as the independent reader and writer of files, fixtures built from SQL
// scripts, a sample document with every kind of content, and loading and
// exporting through the format registry.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "document/db/format_io_sqlite.h"
#include "document/document_walk.h"
#include "document/format_registry.h"
#include "document/note_document.h"
#include "document/standard_formats.h"
#include "tests/document/document_test_support.h"
#include "tests/support/test_support.h"

namespace sqltest {

// The sqlite3 program's output for `sql` on the database at `db`: one line
// per row, columns separated by "|".
inline std::string cli(const std::string& db, const std::string& sql) {
    const std::string script = db + ".cli.sql";
    qbtest::write_file(script, sql + ";\n");
    std::string out = qbtest::run_command("sqlite3 -batch '" + db + "' < '" + script + "'");
    std::remove(script.c_str());
    while (!out.empty() && out.back() == '\n') {
        out.pop_back();
    }
    return out;
}

// Builds the database `db` from tests/fixtures/qbdb/<name>.sql with the
// sqlite3 program; a script whose first line is "-- on top of: <base>" is
// applied after its base. The output of the program (empty when all went
// well).
inline std::string build_fixture(const std::string& name, const std::string& db) {
    const std::string script = QB_FIXTURES_DIR "/qbdb/" + name + ".sql";
    const std::string first_line = qbtest::read_file(script).substr(0, 64);
    const std::string marker = "-- on top of: ";
    std::string out;
    if (first_line.rfind(marker, 0) == 0) {
        const std::string base =
            first_line.substr(marker.size(), first_line.find('\n') - marker.size());
        out = build_fixture(base, db);
    }
    return out + qbtest::run_command("sqlite3 -batch '" + db + "' < '" + script + "'");
}

// The statements alive on a connection (kept ones included).
inline int live_statements(CppSQLite3DB& db) {
    int count = 0;
    for (sqlite3_stmt* s = sqlite3_next_stmt(db.Handle(), nullptr); s;
         s = sqlite3_next_stmt(db.Handle(), s)) {
        ++count;
    }
    return count;
}

// The formats registered as the server registers them.
inline void register_format() {
    register_document_formats();
}

inline std::unique_ptr<FormatIO_Sqlite> new_format() {
    register_format();
    std::unique_ptr<FormatIO_Base> base = FormatRegistry::Instance().Create(kFormatSqlite);
    return std::unique_ptr<FormatIO_Sqlite>(dynamic_cast<FormatIO_Sqlite*>(base.release()));
}

// A deadline no operation reaches (sql_work_bound.h): for a test that checks
// what the schema checks or a work count decide, not what the machine's
// speed does.
constexpr int64_t kNoDeadline = std::numeric_limits<int64_t>::max();

// Loads `path` into `doc` through a new format object under the document's
// limits, which the document keeps (as the document's own load does,
// whatever the result). `deadline_ms`, when not negative, replaces the
// computed deadline of this and every later operation of the format object.
inline int load(NoteDocument& doc, const std::string& path, bool shared = true,
                int64_t deadline_ms = -1) {
    std::unique_ptr<FormatIO_Sqlite> format = new_format();
    format->shared_access = shared;
    format->load_limits = doc.load_limits;
    format->WorkBound().SetFixedDeadlineMs(deadline_ms);
    const int result = format->Load(path, &doc, -1);
    doc.SetFormatIO(std::move(format));
    return result;
}

inline FormatIO_Sqlite* format_of(NoteDocument& doc) {
    return dynamic_cast<FormatIO_Sqlite*>(doc.GetFormatIO());
}

inline DocumentWalk walk_all(NoteDocument& doc) {
    DocumentWalk walk;
    walk.Init(&doc, nullptr, kWalkAll, -1, false);
    return walk;
}

// Writes the whole document into a new database file through a new format
// object, as a save under another name does.
inline int export_document(NoteDocument& doc, const std::string& path) {
    std::unique_ptr<FormatIO_Sqlite> format = new_format();
    return format->Save(path, walk_all(doc));
}

// Appends a note under parent_id (by ID; "" for the top level) and returns it.
inline NoteNode& add_note(NoteDocument& doc, const std::string& parent_id, const std::string& title,
                          const std::string& text = "") {
    const int index = doc.InsertNote(parent_id, -1);
    EXPECT_GE(index, 0);
    NoteNode& note = doc.notes[index];
    note.title = title;
    if (!text.empty()) {
        note.SetText(text.c_str(), nullptr, nullptr, true);
    }
    return note;
}

// A document with content of every kind: a tree of four notes, formatting
// with colours, a link to another note and a title link, anchors, a PNG
// picture, two attachments, tags, custom properties, a task, an icon, a
// clone, bookmarks, document properties and deleted IDs.
inline void make_sample(NoteDocument& doc) {
    doc.title = "Sample's \"title\"";
    NoteNode& a = add_note(doc, "", "Alpha 'quoted'", "Hello bold world");
    const std::string a_id = a.id;
    NoteNode& b = add_note(doc, a_id, "Beta", "Second note");
    const std::string b_id = b.id;
    NoteNode& c = add_note(doc, a_id, "Gamma");
    const std::string c_id = c.id;
    NoteNode& d = add_note(doc, "", "Delta", "x");
    const std::string d_id = d.id;

    NoteNode& alpha = doc.notes[doc.GetIdxFromID(a_id)];
    FmtInfo bold;
    bold.kind = kFmtBoldBegin;
    bold.offset = 6;
    alpha.rich_text.formatting.Add(bold);
    bold.kind = kFmtBoldEnd;
    bold.offset = 10;
    alpha.rich_text.formatting.Add(bold);
    FmtInfo color;
    color.kind = kFmtColorBegin;
    color.offset = 0;
    color.color = NoteColor{0, 0xFF80, 0x1000, 0x00FF};
    alpha.rich_text.formatting.Add(color);
    color.kind = kFmtColorEnd;
    color.offset = 5;
    alpha.rich_text.formatting.Add(color);
    alpha.rich_text.formatting.Sort();
    LinkInfo link;
    link.text = "world";
    link.note_id = b_id;
    link.offset = 11;
    link.UpdateLength(true);
    alpha.rich_text.links.Add(link, 0);
    alpha.title_link.url = "https://example.org/?a='1'";
    alpha.title_link.text = "site";
    alpha.rich_text.anchors.Add(AnchorInfo{"top 'a'", 0}, 0);
    alpha.tags = ";red;blue's;";
    alpha.custom_properties = {{"owner", "O'Brien"}, {"state", "open"}};
    alpha.task.enabled = true;
    alpha.task.date_created = Timestamp(1700000000, false);
    alpha.task.date_due = Timestamp(1700086400, false);
    alpha.task.priority = 3;
    alpha.task.status = 1;
    alpha.task.repeat = kRepeatWeekly;
    alpha.task.alarm_sound = "bell.wav";
    alpha.task.script_path = "run.sh";
    alpha.icon_type = 0;
    alpha.icon_info = "note";
    alpha.date_created = 1600000000;
    alpha.date_modified = 1600000500;
    alpha.use_custom_text_color = true;
    alpha.custom_text_color = NoteColor{0, 0x1200, 0x3400, 0x5600};
    alpha.custom_font = "Sans Bold 12";
    alpha.use_custom_font = true;
    alpha.expanded = true;

    NoteNode& beta = doc.notes[doc.GetIdxFromID(b_id)];
    PixInfo picture;
    picture.bytes = doctest::encoded_picture(4, 3, "png");
    picture.offset = 6;
    picture.title = "dot.png";
    picture.png = true;
    beta.rich_text.pictures.Push(picture);
    AttachmentInfo first;
    first.title = "a.txt";
    first.data = std::string("one\0two", 7);
    first.size = 7;
    first.code = "CODE1";
    AttachmentInfo second;
    second.title = "b.bin";
    second.data = "second";
    second.size = 6;
    second.code = "CODE2";
    beta.attachments = {first, second};
    beta.has_attachments = true;

    NoteNode& gamma = doc.notes[doc.GetIdxFromID(c_id)];
    gamma.clone_source_id = d_id;

    doc.bookmarks.Add("Mark B", b_id, -1);
    doc.bookmarks.Add("Mark D", d_id, -1);
    doc.custom_properties = {{"project", "QbSync"}};
    doc.deleted_note_ids = {"GONE1", "GONE2"};
    doc.deleted_attachment_ids = {"ATTGONE"};
    doc.prop_modified = 1234567;
    for (NoteNode& note : doc.notes) {
        note.UpdateHashes();
    }
    doc.CheckClones();
}

}  // namespace sqltest
