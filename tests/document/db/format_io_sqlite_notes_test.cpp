// The per-note operations of the SQLite format on a fixture, each checked in
// the file with the sqlite3 program after a save.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "document/db/format_io_sqlite.h"
#include "tests/document/db/sqlite_format_test_support.h"

namespace {

using qbtest::TempDir;
using sqltest::cli;

// Every table that names a note in column note_id.
constexpr const char* kNoteTables[] = {
    "notes", "notes_tree", "custom_properties", "tags_notes", "attachments", "images", "formatting",
    "links", "tasks",      "anchors",           "icons"};

// Gives each test its own built fixture file, loaded into doc_. The operations are called on
// format_ directly, and their effect is then read from the file by a separate program.
class SqliteNoteOpsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        path_ = dir_.File("ops.qbdb");
        ASSERT_EQ(sqltest::build_fixture("v19_ops", path_), "");
        ASSERT_EQ(sqltest::load(doc_, path_), kLoadOk);
        format_ = sqltest::format_of(doc_);
    }

    // fields is the mask of note parts to fetch. Tests that work on attachments, text or pictures
    // must name them, since the default 0 requests none.
    NoteNode& Note(const std::string& id, int fields = 0) {
        const int index = doc_.GetIdxFromID(id);
        EXPECT_GE(index, 0) << id;
        return *doc_.GetNode(index, fields, false);
    }

    // Commits the open transaction and asks the file.
    std::string Saved(const std::string& sql) {
        // The sqlite3 program has its own connection and sees committed data alone, so the save
        // must come first. Once it has run, further questions can go to cli directly as long as
        // nothing was changed in between.
        EXPECT_EQ(format_->Save(path_, sqltest::walk_all(doc_)), kSaveOk);
        return cli(path_, sql);
    }

    TempDir dir_;
    std::string path_;
    NoteDocument doc_;
    // Borrowed from doc_, which owns the format. It dangles after doc_.SetFormatIO(nullptr), so
    // neither it nor Saved may be used from then on.
    FormatIO_Sqlite* format_ = nullptr;
};

TEST_F(SqliteNoteOpsTest, InsertAndDeleteKeepSiblingPositionsWithoutGaps) {
    NoteNode added;
    added.id = "N";
    added.parent_id = "P";
    // Position 1 is taken by C1, so inserting here moves C1 from 1 to 2 and C2 from 2 to 3.
    added.position = 1;
    added.title = "New";
    format_->OnNodeInserted(added, true);
    const char* siblings =
        "SELECT note_id || ':' || note_pos FROM notes_tree WHERE note_pid='P' ORDER BY note_pos";
    EXPECT_EQ(Saved(siblings), "C0:0\nN:1\nC1:2\nC2:3");

    // A copy, so the new position does not alter the note in doc_. It is set to 2 because the
    // insertion moved C1 there in the file, and the deletion then closes the gap by moving C2 from
    // 3 to 2.
    NoteNode removed = Note("C1");
    removed.position = 2;
    format_->OnNodeDeleted(removed, true);
    EXPECT_EQ(Saved(siblings), "C0:0\nN:1\nC2:2");
    for (const char* table : kNoteTables) {
        EXPECT_EQ(cli(path_, std::string("SELECT count(*) FROM ") + table + " WHERE note_id='C1'"),
                  "0")
            << table;
    }
    // The deleted note leaves its id behind in this table.
    EXPECT_EQ(cli(path_, "SELECT note_id FROM deletions"), "C1");
}

TEST_F(SqliteNoteOpsTest, PictureOffsetsShiftFromTheGivenOffset) {
    NoteNode& note = Note("C1");
    const char* offsets = "SELECT image_title || '@' || note_offset FROM images ORDER BY image_id";
    // With the titles read as starting offsets, thirteen moves from 13 to 10, while twelve stays
    // although 12 is above 10: the move begins at 10 + 3 = 13, past the removed span.
    format_->ShiftPixOffsetsDown(note, 10, 3);
    EXPECT_EQ(Saved(offsets), "five@5\ntwelve@12\nthirteen@10");
    // Here the move begins at the given offset itself: twelve goes from 12 to 14, and thirteen,
    // now at 10, is below 11 and stays.
    format_->ShiftPixOffsetsUp(note, 11, 2);
    EXPECT_EQ(Saved(offsets), "five@5\ntwelve@14\nthirteen@10");
}

TEST_F(SqliteNoteOpsTest, AttachmentsKeepTheirListPositionsThroughInsertDeleteRename) {
    NoteNode& note = Note("C1", kFieldAttachmentList);
    ASSERT_EQ(note.attachments.size(), 3u);
    const char* rows =
        "SELECT att_title || ':' || note_pos FROM attachments WHERE note_id='C1' ORDER BY note_pos";

    AttachmentInfo middle;
    middle.title = "middle.txt";
    middle.data = "mm";
    middle.size = 2;
    middle.code = "AM";
    // The order of list change and call differs by operation. An added attachment must be in the
    // list before the call, which reads it at the given index. A deleted one must still be there
    // during the call, as index 0 names it, and is erased afterwards.
    note.attachments.insert(note.attachments.begin() + 1, middle);
    format_->OnNodeAttachmentAdded(note, 1);
    EXPECT_EQ(Saved(rows), "zero.txt:0\nmiddle.txt:1\none.txt:2\ntwo.txt:3");

    format_->OnNodeAttachmentDeleted(note, 0);
    note.attachments.erase(note.attachments.begin());
    EXPECT_EQ(Saved(rows), "middle.txt:0\none.txt:1\ntwo.txt:2");
    // The deletion is recorded by the attachment's code, not its title.
    EXPECT_EQ(cli(path_, "SELECT att_code FROM deletions_attachments"), "A0");

    AttachmentInfo last;
    last.title = "last.txt";
    last.code = "AL";
    note.attachments.push_back(last);
    // An index of -1 stands for the end of the list, so the new row gets position 3.
    format_->OnNodeAttachmentAdded(note, -1);
    note.attachments[1].title = "renamed.txt";
    format_->OnNodeAttachmentRenamed(note, 1);
    EXPECT_EQ(Saved(rows), "middle.txt:0\nrenamed.txt:1\ntwo.txt:2\nlast.txt:3");
    // The two bytes "mm" are 6D6D in hex: the data survived the deletion of a neighbour and the
    // shift from position 1 to 0.
    EXPECT_EQ(cli(path_, "SELECT hex(att_data) FROM attachments WHERE att_code='AM'"), "6D6D");
}

TEST_F(SqliteNoteOpsTest, TagsIconsFlagsAndPictures) {
    NoteNode& c0 = Note("C0");
    // The picture list is checked against the text: both are fetched.
    NoteNode& c1 = Note("C1", kFieldText | kFieldPictureList);
    const char* links =
        "SELECT tags_notes.note_id || ':' || tags.tag_name FROM tags_notes LEFT JOIN tags ON "
        "tags.tag_id=tags_notes.tag_id ORDER BY tags_notes.id";
    format_->OnNodeTagAdded(c0, "green");
    // A repeated tag adds a second link row for the note, but the tags table still holds one
    // "green".
    format_->OnNodeTagAdded(c0, "green");
    format_->OnNodeTagRemoved(c1, "red");
    // Removing a tag the note does not have changes nothing.
    format_->OnNodeTagRemoved(c1, "absent");
    EXPECT_EQ(Saved(links), "C1:blue\nC0:red\nC0:green\nC0:green");
    format_->OnTagDeleted("blue");
    EXPECT_EQ(Saved("SELECT tag_name FROM tags ORDER BY tag_id"), "red\ngreen");
    // C1 keeps its link row to "blue" although the tag itself is gone: OnTagDeleted takes the row
    // from tags and leaves tags_notes as it was.
    EXPECT_EQ(cli(path_, "SELECT count(*) FROM tags_notes WHERE note_id='C1'"), "1");

    PixInfo icon;
    icon.bytes = doctest::encoded_picture(2, 2, "png");
    icon.title = "ico";
    icon.png = true;
    format_->OnNodeIconSet(c0, icon);
    EXPECT_EQ(Saved("SELECT note_id || ':' || image_title || ':' || is_png FROM icons ORDER BY "
                    "icon_id"),
              "C1:icon:1\nC0:ico:1");
    format_->OnNodeIconDeleted(c0);
    EXPECT_EQ(Saved("SELECT count(*) FROM icons WHERE note_id='C0'"), "0");

    PixInfo picture;
    picture.bytes = doctest::encoded_picture(3, 3, "png");
    picture.title = "new";
    picture.offset = 7;
    format_->OnNodePixAdded(c1, picture, picture.bytes);
    // Adding writes the new row's id back into picture. The fixture has three images, so the id is
    // above 3, and the picture is pushed to the list afterwards so that the list entry carries it.
    EXPECT_GT(picture.image_id, 3);
    c1.rich_text.pictures.Push(picture);
    format_->OnNodePixDeleted(c1, 0);  // "five"
    EXPECT_EQ(Saved("SELECT image_title FROM images ORDER BY image_id"), "twelve\nthirteen\nnew");

    c0.read_only = true;
    format_->SetNodeReadOnly(c0);
    format_->ExpandAll();
    EXPECT_EQ(Saved("SELECT count(*) FROM notes_tree WHERE is_expanded=1"), "4");
    format_->CollapseAll();
    EXPECT_EQ(Saved("SELECT count(*) FROM notes_tree WHERE is_expanded=1"), "0");
    // Destroys the format and so closes the file before it is loaded again. The read-only flag was
    // committed by the Saved call above.
    doc_.SetFormatIO(nullptr);
    NoteDocument again;
    ASSERT_EQ(sqltest::load(again, path_), kLoadOk);
    EXPECT_TRUE(again.notes[again.GetIdxFromID("C0")].read_only);
}

TEST_F(SqliteNoteOpsTest, ChangedIdMovesEveryRowItsAnchorsAndTheLinksOfItsClones) {
    // The change is made through the document, which passes it on to its format, and not by a call
    // on format_.
    ASSERT_TRUE(doc_.ChangeNoteID("C1", "Z1"));
    ASSERT_TRUE(doc_.ChangeNoteID("C0", "Z0"));
    for (const char* table : kNoteTables) {
        EXPECT_EQ(
            Saved(std::string("SELECT count(*) FROM ") + table + " WHERE note_id IN ('C0', 'C1')"),
            "0")
            << table;
    }
    EXPECT_EQ(cli(path_, "SELECT note_id || '@' || anc_offset FROM anchors ORDER BY anc_id"),
              "Z1@0\nZ1@4");
    // This table names the note in node_id, not note_id, so the loop over kNoteTables does not
    // cover it.
    EXPECT_EQ(cli(path_, "SELECT node_id FROM bookmarks"), "Z1");
    // C2 is a clone of C0, so its reference has to follow the new id.
    EXPECT_EQ(cli(path_, "SELECT note_clone_id FROM notes WHERE note_id='C2'"), "Z0");
    doc_.SetFormatIO(nullptr);

    NoteDocument again;
    ASSERT_EQ(sqltest::load(again, path_), kLoadOk);
    EXPECT_EQ(again.anchors["second"], "Z1");
    EXPECT_EQ(again.notes[again.GetIdxFromID("Z0")].clone_ids.count("C2"), 1u);
}

TEST_F(SqliteNoteOpsTest, UpdateNodeWritesTheSelectedPartsAndNothingElse) {
    NoteNode& c1 = Note("C1", kFieldAll);
    // The empty entry between the semicolons is dropped: a and b are stored, and the reload gives
    // ";a;b;".
    c1.tags = ";a;;b;";
    c1.task.enabled = false;
    c1.title = "It's \"quoted\"";
    c1.rich_text.anchors.Clear();
    // The quotes in the anchor name, title and font must come back unchanged, which would fail if
    // they ended a string inside the SQL.
    c1.rich_text.anchors.Add(AnchorInfo{"o'clock", 2}, 0);
    c1.custom_font = "Serif 'x' 9";
    c1.use_custom_bkg_color = true;
    // The stored colour keeps the high byte of each channel: 0xFF80 gives ff, 0x1000 gives 10 and
    // 0x00FF gives 00, hence #ff1000. The low bytes are cut off, not rounded.
    c1.custom_bkg_color = NoteColor{0, 0xFF80, 0x1000, 0x00FF};
    ASSERT_TRUE(format_->UpdateNode(
        c1, kFieldTags | kFieldTask | kFieldTitle | kFieldAnchors | kFieldProperties, false,
        nullptr));
    EXPECT_EQ(Saved("SELECT group_concat(tag_name, ',') FROM tags JOIN tags_notes USING (tag_id) "
                    "WHERE note_id='C1'"),
              "a,b");
    // Disabling the task removes its row instead of storing a flag.
    EXPECT_EQ(cli(path_, "SELECT count(*) FROM tasks"), "0");
    EXPECT_EQ(cli(path_, "SELECT custom_bkg_color FROM notes WHERE note_id='C1'"), "#ff1000");
    // Parts not selected stay as they were.
    EXPECT_EQ(cli(path_, "SELECT count(*) FROM attachments WHERE note_id='C1'"), "3");

    NoteNode missing;
    missing.id = "nobody";
    qbtest::LogCapture log(2);
    // An unknown id makes the update return false and log the id, even with no error string
    // passed.
    EXPECT_FALSE(format_->UpdateNode(missing, kFieldTitle, false, nullptr));
    EXPECT_TRUE(log.Contains("node to be updated ('nobody') does not exist"));
    doc_.SetFormatIO(nullptr);

    NoteDocument again;
    ASSERT_EQ(sqltest::load(again, path_), kLoadOk);
    NoteNode& back = *again.GetNode(again.GetIdxFromID("C1"), kFieldAll, false);
    EXPECT_EQ(back.title, "It's \"quoted\"");
    EXPECT_EQ(back.custom_font, "Serif 'x' 9");
    ASSERT_EQ(back.rich_text.anchors.GetCount(), 1);
    EXPECT_EQ(back.rich_text.anchors[0].name, "o'clock");
    EXPECT_EQ(back.tags, ";a;b;");
    EXPECT_FALSE(back.task.enabled);
}

TEST_F(SqliteNoteOpsTest, ReadingQueriesAnswerFromTheFile) {
    NoteNode& c1 = Note("C1", kFieldAttachmentList);
    EXPECT_TRUE(format_->HasNote(c1));
    EXPECT_TRUE(format_->HasAttachments(c1));
    EXPECT_FALSE(format_->HasAttachments(Note("C0")));
    NoteNode stranger;
    // Pasted into a statement, this id would make the condition true for any row. The expected
    // false shows that it is compared as a plain value.
    stranger.id = "x' OR '1'='1";
    EXPECT_FALSE(format_->HasNote(stranger));

    std::vector<std::string> ids;
    EXPECT_TRUE(format_->GetReverseLinks("C2", ids));
    // C1 holds a link to C2, so it is the one reverse link.
    EXPECT_EQ(ids, std::vector<std::string>{"C1"});

    std::map<std::string, int> colors;
    format_->FetchUsedColors(colors);
    EXPECT_EQ(colors, (std::map<std::string, int>{{"#ff0000", 1}, {"yellow", 1}}));

    format_->FetchNodeAttachment(c1, 1);
    EXPECT_EQ(c1.attachments[1].data, "11");
    qbtest::LogCapture log(2);
    // With three attachments the valid indexes are 0 to 2, so 3 is just past the end and is
    // logged.
    format_->FetchNodeAttachment(c1, 3);
    EXPECT_TRUE(log.Contains("failed to fetch node attachment: 3 (total att: 3)"));

    NoteNode& p = Note("P", kFieldAll);
    EXPECT_EQ(p.title_link.url, "https://example.org");
    NoteNode& c0 = Note("C0", kFieldFormatting);
    ASSERT_EQ(c0.rich_text.formatting.GetCount(), 2);
    // A colour stored by name is turned into 16-bit channels: yellow has full red, 0xFFFF, and no
    // blue.
    EXPECT_EQ(c0.rich_text.formatting[0].color.red, 0xFFFF);  // "yellow"
    EXPECT_EQ(c0.rich_text.formatting[0].color.blue, 0);
}

}  // namespace
