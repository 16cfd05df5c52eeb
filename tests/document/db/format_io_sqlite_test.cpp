// The SQLite document format through its format object and the registry:
// the written layout, export and load of every kind of content,
// transactions, shared access, copies and the own-file decision.

#include "document/db/format_io_sqlite.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "document/color_text.h"
#include "tests/document/db/sqlite_format_test_support.h"

namespace {

using qbtest::TempDir;
using sqltest::cli;

// The statements of the layout as stored by SQLite (which drops "IF NOT
// EXISTS"), written here from the layout's description.
const char* const kExpectedSchema[] = {
    "CREATE TABLE [options] (  [id] INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL,  [opt_name] "
    "VARCHAR(40) UNIQUE NOT NULL,  [opt_value] VARCHAR(255)  NULL  )",
    "CREATE TABLE [notes] (  [note_id] VARCHAR(30)  UNIQUE NOT NULL PRIMARY KEY,  [note_title] "
    "TEXT  NOT NULL,  [note_text] TEXT  NULL,  [note_clone_id] VARCHAR(30) NULL,  [date_created] "
    "INTEGER  NULL,  [date_modified] INTEGER  NULL,  [icon_type] INTEGER  NULL,  [icon_info] "
    "VARCHAR(2048)  NULL,  [is_finished] BOOLEAN  NOT NULL,  [is_readonly] BOOLEAN  NULL,  "
    "[is_template] BOOLEAN  NULL,  [syntax_highlight] VARCHAR(120) NULL,  [use_custom_txt_color] "
    "BOOLEAN  NULL,  [use_custom_bkg_color] BOOLEAN  NULL,  [use_custom_font] BOOLEAN  NULL,  "
    "[custom_txt_color] VARCHAR(50)  NULL,  [custom_bkg_color] VARCHAR(50)  NULL,  [custom_font] "
    "VARCHAR(255)  NULL,  [use_custom_note_bkg_color] BOOLEAN  NULL,  [custom_note_bkg_color] "
    "VARCHAR(50)  NULL,  [hash]  VARCHAR(64) NULL,  [hash_html]  VARCHAR(64) NULL )",
    "CREATE TABLE [notes_tree] (  [id] INTEGER  PRIMARY KEY AUTOINCREMENT NOT NULL,  [note_id] "
    "VARCHAR(30) UNIQUE NOT NULL,  [note_pid] VARCHAR(30) NOT NULL,  [note_pos] INTEGER  NOT "
    "NULL,  [is_expanded] BOOLEAN  NULL  )",
    "CREATE TABLE [images] (  [image_id] INTEGER  PRIMARY KEY AUTOINCREMENT NOT NULL,  [note_id] "
    "VARCHAR(30)  NULL,  [note_offset] INTEGER  NULL,  [image_title] VARCHAR(255)  NULL,  "
    "[image_data] BLOB  NULL,  [is_png] BOOLEAN  NULL  )",
    "CREATE TABLE [attachments] (  [att_id] INTEGER  PRIMARY KEY AUTOINCREMENT NOT NULL,  "
    "[att_code] VARCHAR(30)  NULL,  [note_id] VARCHAR(30)  NULL,  [note_pos] INTEGER  NULL,  "
    "[att_title] VARCHAR(255)  NOT NULL,  [att_data] BLOB  NOT NULL,  [att_size] INTEGER NOT NULL "
    "DEFAULT 0,  [date_created] INTEGER  NULL,  [hash]  VARCHAR(64) NULL  )",
    "CREATE TABLE [formatting] (  [fmt_id] INTEGER  PRIMARY KEY AUTOINCREMENT NOT NULL,  "
    "[note_id] VARCHAR(30)  NULL,  [note_offset] INTEGER  NULL,  [fmt_tag] INTEGER  NULL,  "
    "[fmt_color] VARCHAR(50)  NULL,  [fmt_font] VARCHAR(255)  NULL,  [fmt_value] INTEGER  NULL  )",
    "CREATE TABLE [tags] (  [tag_id] INTEGER  NOT NULL PRIMARY KEY AUTOINCREMENT,  [tag_name] "
    "TEXT  UNIQUE NOT NULL  )",
    "CREATE TABLE [tags_notes] (  [id] INTEGER  NOT NULL PRIMARY KEY AUTOINCREMENT,  [note_id] "
    "VARCHAR(30)  NOT NULL,  [tag_id] INTEGER  NOT NULL  )",
    "CREATE TABLE [links] (  [lnk_id] INTEGER  UNIQUE NOT NULL PRIMARY KEY AUTOINCREMENT,  "
    "[note_id] VARCHAR(30)  NOT NULL,  [note_offset] INTEGER  NULL,  [lnk_text] TEXT  NULL,  "
    "[target_url] TEXT  NULL,  [target_note_id] VARCHAR(30)  NULL  )",
    "CREATE TABLE [bookmarks] (  [id] INTEGER  PRIMARY KEY AUTOINCREMENT NOT NULL,  [node_id] "
    "VARCHAR(30)  NOT NULL,  [book_title] VARCHAR(255)  NOT NULL,  [book_pos] INTEGER  UNIQUE NOT "
    "NULL   )",
    "CREATE TABLE [tasks] (  [task_id] INTEGER  NOT NULL PRIMARY KEY AUTOINCREMENT,  [note_id] "
    "VARCHAR(30) UNIQUE NOT NULL,  [date_created] INTEGER  NULL,  [date_due] INTEGER  NULL,  "
    "[date_completed] INTEGER  NULL,  [date_expire] INTEGER  NULL,  [date_last_acknowledged] "
    "INTEGER  NULL,  [task_priority] INTEGER  NULL,  [task_status] INTEGER  NULL,  "
    "[task_repeating] INTEGER  NULL,  [script_path] TEXT NULL,  [alarm_sound] TEXT NULL,  "
    "[alarm_mode] INTEGER  NULL,  [alarm_offset] INTEGER  NULL,  [time_charge] INTEGER  NULL  )",
    "CREATE TABLE [custom_properties] (  [id] INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL,  "
    "[note_id] VARCHAR(30) NULL,  [prop_name] VARCHAR(40) NOT NULL,  [prop_value] VARCHAR(255) "
    "NULL  )",
    "CREATE TABLE [icons] (  [icon_id] INTEGER  PRIMARY KEY AUTOINCREMENT NOT NULL,  [note_id] "
    "VARCHAR(30)  NULL,  [image_title] VARCHAR(255)  NULL,  [image_data] BLOB  NULL,  [is_png] "
    "BOOLEAN  NULL  )",
    "CREATE TABLE [anchors] (  [anc_id] INTEGER  PRIMARY KEY AUTOINCREMENT NOT NULL,  [note_id] "
    "VARCHAR(30)  NULL,  [anc_name] VARCHAR(255)  NOT NULL,  [anc_offset] INTEGER NOT NULL  )",
    "CREATE TABLE [deletions] (  [del_id] INTEGER  NOT NULL PRIMARY KEY AUTOINCREMENT,  [note_id] "
    "VARCHAR(30) UNIQUE NOT NULL  )",
    "CREATE TABLE [deletions_attachments] (  [del_id] INTEGER PRIMARY KEY AUTOINCREMENT NOT "
    "NULL,  [att_code] VARCHAR(30) NOT NULL  )",
    "CREATE INDEX [IDX_NOTES_TREE] ON [notes_tree] (  [note_id] DESC )",
    "CREATE INDEX [IDX_LINKS] ON [links] (  [note_id] DESC )",
    "CREATE INDEX [IDX_TAGS_NOTES] ON [tags_notes] (  [note_id] DESC )",
    "CREATE INDEX [IDX_ATTACHMENTS] ON [attachments] (  [note_id] DESC )",
    "CREATE INDEX [IDX_FORMATTING] ON [formatting] (  [note_id] DESC )",
    "CREATE INDEX [IDX_IMAGES] ON [images] (  [note_id] DESC )",
    "CREATE INDEX [IDX_FORMATTING_NOTE_OFFSET] ON [formatting](  [note_offset]  ASC)",
    "CREATE INDEX [IDX_LINKS_NOTE_OFFSET] ON [links](  [note_offset]  ASC)",
    "CREATE INDEX [IDX_ICONS] ON [icons] (  [note_id] DESC )",
    "CREATE INDEX [IDX_NOTE_HASH] ON [notes] (  [hash] DESC )",
    "CREATE INDEX [IDX_NOTE_HASH_HTML] ON [notes] (  [hash_html] DESC )",
    "CREATE INDEX [IDX_DELETIONS_NOTE] ON [deletions] (  [note_id] DESC )",
    "CREATE INDEX [IDX_DELETIONS_ATT_NOTE] ON [deletions_attachments] (  [att_code] DESC )",
};

// Fixture for tests that look at a finished export. GoogleTest builds a new object of this class
// for each test, so the folder and whatever is written into it are never shared between tests.
class SqliteFormatTest : public ::testing::Test {
  protected:
    // Runs before each test body, so the registration is repeated within one process and has to
    // bear that.
    void SetUp() override { sqltest::register_format(); }

    // A sample document exported to `name` in the test folder.
    std::string ExportSample(const std::string& name = "doc.qbdb") {
        // The document lives only inside this method: callers get the path alone and judge the
        // export by what is in the file, not by what is still in memory.
        NoteDocument doc;
        sqltest::make_sample(doc);
        const std::string path = dir_.File(name);
        // EXPECT rather than ASSERT, because GoogleTest's fatal assertions work only in functions
        // that return void and this one returns the path. After a failed export the caller
        // therefore still runs on.
        EXPECT_EQ(sqltest::export_document(doc, path), kSaveOk);
        return path;
    }

    TempDir dir_;
};

// Reads the file back with the sqlite3 program instead of the format's own load, so a mistake that
// the writing and the reading code share cannot hide here.
TEST_F(SqliteFormatTest, ExportWritesTheLayoutStatementsAsDescribed) {
    const std::string path = ExportSample();
    std::string expected;
    // Joins the statements in array order, one per line. The query below sorts by rowid, which is
    // the order of creation, so moving an entry of the array breaks the test even when its text is
    // right. The indexes SQLite makes itself for UNIQUE and PRIMARY KEY have a NULL sql and are
    // filtered out. The query side gets one more newline because cli returns its output without
    // the last one.
    for (const char* sql : kExpectedSchema) {
        expected += std::string(sql) + "\n";
    }
    // sqlite_sequence is SQLite's own table for AUTOINCREMENT.
    EXPECT_EQ(cli(path,
                  "SELECT sql FROM sqlite_master WHERE sql IS NOT NULL AND name != "
                  "'sqlite_sequence' ORDER BY rowid") +
                  "\n",
              expected);
    // Checks the option rows together with their order of insertion. An option stored as NULL
    // would make the whole concatenation NULL and print an empty line, so "start_node=" also
    // proves that the value is empty text and not NULL. The doc_UID value is not known beforehand,
    // so it is read from the same file: this checks that the row is there and where it stands, not
    // what it holds.
    EXPECT_EQ(cli(path, "SELECT opt_name || '=' || opt_value FROM options ORDER BY id"),
              "is_readonly=0\nprop_modified=1234567\nstart_node=\ndoc_title=Sample's "
              "\"title\"\ndoc_UID=" +
                  cli(path, "SELECT opt_value FROM options WHERE opt_name='doc_UID'") +
                  "\nformat_version=19");
    // SQLite answers with the single row "ok" or else with a list of problems, which would then
    // show in the failure message.
    EXPECT_EQ(cli(path, "PRAGMA integrity_check"), "ok");
}

// Every part of every note, as text, for comparing two documents.
std::string describe(NoteDocument& doc) {
    // One string with a line for each note, so that a failed comparison shows a line by line
    // difference and not just that the documents differ.
    std::string out;
    std::vector<int> order;
    // Follows the tree order and not the places in doc.notes, since a loaded document may hold the
    // same notes at other indexes.
    doc.CollectTreeOrder(order);
    for (int index : order) {
        NoteNode& n = *doc.GetNode(index, kFieldAll, false);
        out += n.id + " parent=" + n.parent_id + " pos=" + std::to_string(n.position) +
               " title=" + n.title + " text=" + n.rich_text.GetText() + " hash=" + n.text_hash +
               " html=" + n.html_hash + " fmt=" + doctest::show(n.rich_text.formatting);
        // One colour for each tag, in the order of the tags, so a colour that ends up on another
        // tag changes the text.
        for (const FmtInfo& tag : n.rich_text.formatting) {
            out += " " + color_to_text(tag.color);
        }
        for (const LinkInfo& link : n.rich_text.links) {
            out += " link(" + std::to_string(link.offset) + "," + link.text + "," + link.url + "," +
                   link.note_id + ")";
        }
        out += " own(" + n.title_link.text + "," + n.title_link.url + ")";
        for (const AnchorInfo& anchor : n.rich_text.anchors) {
            out += " anchor(" + anchor.name + "@" + std::to_string(anchor.offset) + ")";
        }
        // A picture is described by title, offset and format; its bytes are not part of the text.
        for (const PixInfo& pic : n.rich_text.pictures) {
            out += " pic(" + pic.title + "@" + std::to_string(pic.offset) +
                   (pic.png ? ",png" : ",jpeg") + ")";
        }
        // The recorded size and the number of bytes held in memory are printed apart. An
        // attachment recorded with 10 bytes but holding none gives "10" and then "(0)"-like text
        // with a final 0, and so differs from one whose data is there.
        for (const AttachmentInfo& att : n.attachments) {
            out += " att(" + att.title + "," + std::to_string(att.size) + "," + att.code + "," +
                   std::to_string(att.data.size()) + ")";
        }
        out += " has_att=" + std::to_string(n.has_attachments) + " tags=" + n.tags;
        for (const auto& [name, value] : n.custom_properties) {
            out += " prop(" + name + "=" + value + ")";
        }
        const Task& t = n.task;
        out += " task=" + std::to_string(t.enabled);
        // A task that is not enabled shows as "task=0" alone, so values left in its other fields
        // do not count as a difference.
        if (t.enabled) {
            out += "," + std::to_string(t.date_created.GetTime()) + "," +
                   std::to_string(t.date_due.GetTime()) + "," + std::to_string(t.priority) + "," +
                   std::to_string(t.status) + "," + std::to_string(t.repeat) + "," + t.alarm_sound +
                   "," + t.script_path;
        }
        // The colour and the font are printed even when their use flag is 0, so a value that is
        // set but switched off has to survive the round trip too.
        out += " icon=" + std::to_string(n.icon_type) + ":" + n.icon_info +
               " dates=" + std::to_string(n.date_created) + "/" + std::to_string(n.date_modified) +
               " colour=" + std::to_string(n.use_custom_text_color) +
               color_to_text(n.custom_text_color) + " font=" + std::to_string(n.use_custom_font) +
               n.custom_font + " expanded=" + std::to_string(n.expanded) +
               " clone=" + n.clone_source_id + "\n";
    }
    out += "title=" + doc.title + " id=" + doc.doc_id;
    // Bookmarks name their note by id, which means the same in both documents, while an index need
    // not.
    for (const Bookmark& mark : doc.bookmarks) {
        out += " mark(" + mark.title + "," + mark.note_id + ")";
    }
    for (const auto& [name, value] : doc.custom_properties) {
        out += " prop(" + name + "=" + value + ")";
    }
    // The ids are held in a std::set and so come out sorted, whatever the order of their rows in
    // the file.
    for (const std::string& id : doc.deleted_note_ids) {
        out += " del=" + id;
    }
    for (const std::string& code : doc.deleted_attachment_ids) {
        out += " delatt=" + code;
    }
    // Has to come back as it was stored; a load that counted as a modification of its own would
    // show here.
    out += " modified=" + std::to_string(doc.prop_modified);
    return out;
}

TEST_F(SqliteFormatTest, ExportedDocumentLoadsBackWithEveryPart) {
    NoteDocument original;
    sqltest::make_sample(original);
    const std::string path = dir_.File("doc.qbdb");
    // Exports here and not through ExportSample, because the original must stay alive to be
    // compared with the loaded document.
    ASSERT_EQ(sqltest::export_document(original, path), kSaveOk);

    NoteDocument loaded;
    ASSERT_EQ(sqltest::load(loaded, path), kLoadOk);
    // The original is described after its export, so a value the export fills in on it is compared
    // with the file as well.
    EXPECT_EQ(describe(loaded), describe(original));
    EXPECT_EQ(sqltest::format_of(loaded)->GetStoredFormatVersion(), 19);
    // Counts are not part of describe's text, so they are checked apart. A missing tag reads as 0
    // through operator[] and fails the comparison. The second name holds a single quote, the
    // character that ends a text literal in SQL.
    EXPECT_EQ(loaded.tag_counts["red"], 1);
    EXPECT_EQ(loaded.tag_counts["blue's"], 1);
    // Looked up by id, as the loaded notes need not stand at the indexes 2 and 3 they have in the
    // original.
    const int gamma = loaded.GetIdxFromID(original.notes[2].id);
    const int delta = loaded.GetIdxFromID(original.notes[3].id);
    // The notes table stores only note_clone_id, the clone's side of the relation, which describe
    // covers as clone_source_id. The set on the source note has no column of its own, so the load
    // has to rebuild it.
    EXPECT_EQ(loaded.notes[delta].clone_ids.count(loaded.notes[gamma].id), 1u);
}

}  // namespace
