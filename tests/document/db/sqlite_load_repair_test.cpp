// What a load of an SQLite document repairs and ignores, loading into
// another document, and the hash fill-in.

#include <gtest/gtest.h>

#include <string>

#include "document/db/format_io_sqlite.h"
#include "document/document_iterator.h"
#include "tests/document/db/sqlite_format_test_support.h"

namespace {

using qbtest::TempDir;
using sqltest::cli;

// Damages the v19_ops fixture with SQL, loads it, and checks both the document in memory and what
// the file holds afterwards. SetUp builds a fresh file for each test; the tests change rows
// through cli, which works on the file from outside, and then load it through the SQLite format. A
// load can write repairs by itself, while edits made through the format reach the file with Save.
// A check that reads the file with cli therefore follows a Save, a SetFormatIO(nullptr), or a load
// expected to have stored its change already.
class SqliteLoadRepairTest : public ::testing::Test {
  protected:
    // Registration comes first because the loads in the tests depend on it. A failed ASSERT in
    // SetUp makes GoogleTest skip the test body, so no test runs on a half-built file.
    void SetUp() override {
        sqltest::register_format();
        path_ = dir_.File("ops.qbdb");
        ASSERT_EQ(sqltest::build_fixture("v19_ops", path_), "");
    }

    // Asks for positions 0 to count - 1 in turn, so siblings must be numbered without gaps to be
    // listed in full. Three children give "C0 C1 C2", none give an empty string, and an empty
    // parent ID stands for the top level.
    std::string Children(NoteDocument& doc, const std::string& parent) {
        DocumentIterator it(doc);
        std::string out;
        for (int pos = 0; pos < it.GetChildCount(parent); ++pos) {
            out += (out.empty() ? "" : " ") + it.GetChildID(parent, pos);
        }
        return out;
    }

    TempDir dir_;
    std::string path_;
};

// Siblings sort by stored position, and equal positions put the greater ID first. With 1, 1, 2 the
// notes C0 and C1 tie, so C1 leads, C0 follows and C2 stays last.
TEST_F(SqliteLoadRepairTest, SiblingPositionsWithGapsOrTiesAreRenumberedAndWrittenBack) {
    struct Case {
        const char* positions;  // C0, C1, C2
        const char* order;
    } cases[] = {
        {"5, 1, 2", "C1 C2 C0"},  // a gap: stored order
        {"1, 1, 2", "C1 C0 C2"},  // a tie: the greater ID first
        {"0, 0, 0", "C2 C1 C0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.positions);
        // Each case works on its own copy, removed at the end of the loop, so positions set by one
        // case cannot reach the next.
        ASSERT_EQ(sqltest::build_fixture("v19_ops", path_ + ".case"), "");
        const std::string file = path_ + ".case";
        int p0 = 0, p1 = 0, p2 = 0;
        ASSERT_EQ(std::sscanf(c.positions, "%d, %d, %d", &p0, &p1, &p2), 3);
        // The ELSE branch keeps the position of the other notes; without it the CASE would yield
        // NULL for them.
        ASSERT_EQ(cli(file, "UPDATE notes_tree SET note_pos=CASE note_id WHEN 'C0' THEN " +
                                std::to_string(p0) + " WHEN 'C1' THEN " + std::to_string(p1) +
                                " WHEN 'C2' THEN " + std::to_string(p2) + " ELSE note_pos END"),
                  "");
        NoteDocument doc;
        ASSERT_EQ(sqltest::load(doc, file), kLoadOk);
        EXPECT_EQ(Children(doc, "P"), c.order);
        // Nothing calls Save in this test, so the order read from the file below can only come
        // from the load itself. The format is released before the outside program reads the file.
        doc.SetFormatIO(nullptr);
        EXPECT_EQ(cli(file,
                      "SELECT group_concat(note_id, ' ') FROM (SELECT note_id FROM "
                      "notes_tree WHERE note_pid='P' ORDER BY note_pos)"),
                  c.order);
        std::remove(file.c_str());
    }
}

TEST_F(SqliteLoadRepairTest, NoteOfAMissingParentBecomesTopLevel) {
    ASSERT_EQ(cli(path_, "UPDATE notes_tree SET note_pid='NOPE' WHERE note_id='C2'"), "");
    // The capture has to exist before the load, since the message is logged while loading.
    qbtest::LogCapture log(2);
    NoteDocument doc;
    ASSERT_EQ(sqltest::load(doc, path_), kLoadOk);
    EXPECT_TRUE(log.Contains("Invalid parent ID detected in the note: C2"));
    EXPECT_EQ(Children(doc, "P"), "C0 C1");
    // As no Save follows, the emptied parent ID checked next shows that the load stored this
    // repair too.
    doc.SetFormatIO(nullptr);
    EXPECT_EQ(cli(path_, "SELECT note_pid FROM notes_tree WHERE note_id='C2'"), "");
    // The next load closes the gap among the top-level notes.
    NoteDocument again;
    ASSERT_EQ(sqltest::load(again, path_), kLoadOk);
    EXPECT_EQ(Children(again, ""), "P C2");
}

// Adds rows for a note ID that has no entry in notes, next to one valid property for C0. The valid
// row shows that the load skips single rows and not the whole table.
TEST_F(SqliteLoadRepairTest, RowsOfNotesThatDoNotExistAreIgnored) {
    ASSERT_EQ(cli(path_,
                  "INSERT INTO anchors (note_id, anc_name, anc_offset) VALUES ('GHOST', "
                  "'ghost', 0);"
                  "INSERT INTO tags_notes (note_id, tag_id) VALUES ('GHOST', 1);"
                  "INSERT INTO custom_properties (note_id, prop_name, prop_value) VALUES "
                  "('GHOST', 'haunted', 'yes'), ('C0', 'real', 'yes')"),
              "");
    NoteDocument doc;
    ASSERT_EQ(sqltest::load(doc, path_), kLoadOk);
    EXPECT_EQ(doc.anchors.count("ghost"), 0u);
    EXPECT_EQ(doc.anchors["second"], "C1");
    EXPECT_EQ(doc.tag_counts["red"], 2);
    // Looks the name up with count, because operator[] on a map would insert the missing key.
    EXPECT_EQ(doc.custom_prop_counts.count("haunted"), 0u);
    EXPECT_EQ(doc.custom_prop_counts["real"], 1);
    EXPECT_EQ(doc.GetNoteCount(), 4);
}

// Gives C1 an ID containing a single quote, a double quote and a comment marker, then reads, edits
// and saves the note under it. If the ID were pasted into a statement, the text after the quote
// would be parsed as SQL.
TEST_F(SqliteLoadRepairTest, NoteIdsWithQuotesAreReadAndWrittenThroughParameters) {
    // IDs come from the file: a quote in one must not change a statement.
    const std::string id = "C'1\" OR 1=1 --";
    std::string quoted = id;
    // Doubles each single quote, as an SQL literal needs. In C'1 the quote is at index 1; the
    // insert makes it C''1 and the search goes on at index 3, past both quotes, so the inserted
    // one is not found again.
    for (size_t at = quoted.find('\''); at != std::string::npos; at = quoted.find('\'', at + 2)) {
        quoted.insert(at, "'");
    }
    // The ID has to change in all these tables together, or the rows left under C1 would no longer
    // belong to the note and the checks below would miss them.
    for (const char* table : {"notes", "notes_tree", "anchors", "icons", "attachments", "images",
                              "tags_notes", "tasks", "links", "formatting"}) {
        ASSERT_EQ(cli(path_, std::string("UPDATE ") + table + " SET note_id='" + quoted +
                                 "' WHERE note_id='C1'"),
                  "");
    }
    ASSERT_EQ(
        cli(path_, "INSERT INTO custom_properties (note_id, prop_name, prop_value) VALUES ('" +
                       quoted + "', 'k', 'v')"),
        "");
    NoteDocument doc;
    ASSERT_EQ(sqltest::load(doc, path_), kLoadOk);
    NoteNode& note = *doc.GetNode(doc.GetIdxFromID(id), kFieldAll, false);
    EXPECT_EQ(note.title, "Child '1'");
    EXPECT_EQ(note.tags, ";red;blue;");
    EXPECT_EQ(note.attachments.size(), 3u);
    EXPECT_EQ(note.custom_properties.size(), 1u);
    // Index 2 is the third attachment; fetching it takes the odd ID through the attachment code as
    // well.
    sqltest::format_of(doc)->FetchNodeAttachment(note, 2);
    EXPECT_EQ(note.attachments[2].data, "222");
    note.title = "changed";
    ASSERT_TRUE(sqltest::format_of(doc)->UpdateNode(note, kFieldTitle, false, nullptr));
    ASSERT_EQ(sqltest::format_of(doc)->Save(path_, sqltest::walk_all(doc)), kSaveOk);
    // Joins the titles of all matching rows. A single "changed" means one row was updated; had the
    // condition matched every note, the result would be "changed,changed" and so on.
    EXPECT_EQ(cli(path_, "SELECT group_concat(note_title) FROM notes WHERE note_title='changed'"),
              "changed");
}

// A walk that called itself once per level would need 50000 nested calls here, so this depth tells
// an iterative load from a recursive one.
TEST_F(SqliteLoadRepairTest, DeepTreeLoadsAndRepairsWithoutRecursion) {
    // 50000 notes, each the only child of the one before; the deepest is
    // stored at position 1, a gap the repair must reach.
    ASSERT_EQ(cli(path_,
                  "WITH RECURSIVE chain(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM chain WHERE "
                  "i < 50000) INSERT INTO notes (note_id, note_title, is_finished) SELECT 'D' || "
                  "i, 't', 0 FROM chain;"
                  "WITH RECURSIVE chain(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM chain WHERE "
                  "i < 50000) INSERT INTO notes_tree (note_id, note_pid, note_pos) SELECT 'D' || "
                  "i, CASE i WHEN 1 THEN '' ELSE 'D' || (i - 1) END, CASE i WHEN 50000 THEN 1 "
                  "WHEN 1 THEN 1 ELSE 0 END FROM chain"),
              "");
    NoteDocument doc;
    // What the repair does, whatever the machine's speed: no deadline.
    ASSERT_EQ(sqltest::load(doc, path_, true, sqltest::kNoDeadline), kLoadOk);
    // The 50000 added notes plus the four of the fixture.
    EXPECT_EQ(doc.GetNoteCount(), 50004);
    // Stored as 1 with no sibling at 0, so the repair has to move it to 0 at the very end of the
    // chain.
    EXPECT_EQ(doc.notes[doc.GetIdxFromID("D50000")].position, 0);
    EXPECT_EQ(Children(doc, "D49999"), "D50000");
}

// SQLite keeps the text of CREATE TABLE as typed, so the two spellings give different definitions.
// The load replaces the table for the upper-case keyword and leaves the lower-case one as it is;
// in both runs all three properties must survive.
TEST_F(SqliteLoadRepairTest, OldPropertiesTableIsReplacedInOneStepAndKeepsEveryProperty) {
    for (const char* keyword : {"UNIQUE", "unique"}) {
        SCOPED_TRACE(keyword);
        const std::string file = dir_.File(std::string(keyword) + ".qbdb");
        ASSERT_EQ(sqltest::build_fixture("v19_ops", file), "");
        ASSERT_EQ(cli(file, std::string("DROP TABLE custom_properties; CREATE TABLE "
                                        "custom_properties (id INTEGER PRIMARY KEY "
                                        "AUTOINCREMENT NOT NULL, note_id VARCHAR(30) NULL, "
                                        "prop_name VARCHAR(40) ") +
                                keyword +
                                " NOT NULL, prop_value VARCHAR(255) NULL);"
                                "INSERT INTO custom_properties (note_id, prop_name, "
                                "prop_value) VALUES ('C0', 'a', '1'), ('C1', 'b', '2'), "
                                "(NULL, 'doc', '3')"),
                  "");
        NoteDocument doc;
        ASSERT_EQ(sqltest::load(doc, file), kLoadOk);
        const std::string definition =
            cli(file, "SELECT sql FROM sqlite_master WHERE name='custom_properties'");
        // A NULL note_id marks a property of the document itself. Without ifnull the concatenation
        // would be NULL for that row, and group_concat would leave it out unnoticed.
        const std::string rows =
            "SELECT group_concat(ifnull(note_id, '-') || ':' || prop_name "
            "|| '=' || prop_value, ' ') FROM (SELECT * FROM "
            "custom_properties ORDER BY prop_name)";
        if (std::string(keyword) == "UNIQUE") {
            EXPECT_EQ(definition.find("UNIQUE"), std::string::npos) << definition;
            // The notes' properties are back at once; the document's own
            // come with the next save.
            EXPECT_EQ(cli(file, rows), "C0:a=1 C1:b=2");
            ASSERT_EQ(sqltest::format_of(doc)->Save(file, sqltest::walk_all(doc)), kSaveOk);
            EXPECT_EQ(cli(file, rows), "C0:a=1 C1:b=2 -:doc=3");
        } else {
            EXPECT_NE(definition.find("unique"), std::string::npos);
            EXPECT_EQ(cli(file, rows), "C0:a=1 C1:b=2 -:doc=3");
        }
    }
}

// Loads the file under note X of a document that already uses the IDs C1 and C2. The incoming
// notes with those IDs get new ones, and tags, anchors, links, attachments and clone relations
// have to follow. It runs against a target in memory and one backed by a database, since the
// latter must also store the result.
TEST_F(SqliteLoadRepairTest, LoadIntoAnotherDocumentRenamesTakenIdsAndEveryReferenceFollows) {
    for (bool target_is_database : {false, true}) {
        SCOPED_TRACE(target_is_database ? "into a database document" : "into memory");
        // The document holds a note X and a note whose ID the file uses too.
        NoteDocument seed;
        sqltest::add_note(seed, "", "X");
        sqltest::add_note(seed, "", "taken").id = "C1";
        sqltest::add_note(seed, "", "taken too").id = "C2";
        // The two IDs above were assigned directly to the notes, so the maps still hold the ones
        // given by add_note until they are rebuilt.
        seed.RebuildIDMaps();
        NoteDocument doc;
        if (target_is_database) {
            const std::string own = dir_.File("target.qbdb");
            ASSERT_EQ(sqltest::export_document(seed, own), kSaveOk);
            ASSERT_EQ(doc.Load(own, "", 0, true, false, -1), kLoadOk);
        } else {
            doc = seed;
        }
        // X is looked up by its ID because its index in the reloaded document need not be the one
        // it had in seed.
        const int x = doc.GetIdxFromID(seed.notes[0].id);
        ASSERT_GE(x, 0);
        const std::string x_id = doc.notes[x].id;
        const std::string own_id = doc.doc_id;
        ASSERT_EQ(doc.Load(path_, "", 0, true, true, x), kLoadOk);
        // The document keeps its identity and title.
        EXPECT_EQ(doc.doc_id, own_id);
        // Three notes were there and four came from the file.
        ASSERT_EQ(doc.GetNoteCount(), 7);

        // The file's P went under X; its C1 has a new ID.
        EXPECT_EQ(Children(doc, x_id), "P");
        // P's children are C0, C1 and C2 at positions 0, 1 and 2, so the renamed notes are found
        // by position, their new IDs not being known beforehand.
        const std::string renamed = DocumentIterator(doc).GetChildID("P", 1);
        const std::string renamed_clone = DocumentIterator(doc).GetChildID("P", 2);
        ASSERT_EQ(renamed.size(), 22u);
        ASSERT_EQ(renamed_clone.size(), 22u);
        EXPECT_EQ(doc.notes[doc.GetIdxFromID("C1")].title, "taken");
        NoteNode& moved = *doc.GetNode(doc.GetIdxFromID(renamed), kFieldAll, false);
        EXPECT_EQ(moved.title, "Child '1'");
        EXPECT_EQ(moved.rich_text.GetText(), "one has pictures and more");
        EXPECT_EQ(moved.attachments.size(), 3u);
        EXPECT_EQ(moved.tags, ";red;blue;");
        // The document's own C1 must not pick up the tags that the file lists under the same ID.
        EXPECT_EQ(doc.notes[doc.GetIdxFromID("C1")].tags, "");
        EXPECT_EQ(doc.anchors["first"], renamed);
        ASSERT_EQ(moved.rich_text.links.GetCount(), 1);
        // In the file this link runs from C1 to C2, both renamed, so its source and its target
        // have to change together.
        EXPECT_EQ(moved.rich_text.links[0].note_id, renamed_clone);
        // The renamed clone keeps its source, which kept its ID.
        EXPECT_EQ(doc.notes[doc.GetIdxFromID(renamed_clone)].clone_source_id, "C0");
        EXPECT_EQ(doc.notes[doc.GetIdxFromID("C0")].clone_ids,
                  (std::map<std::string, int>{{renamed_clone, 1}}));

        if (target_is_database) {
            // Saving makes the merged notes visible to cli, which then checks that the rows carry
            // the new IDs too.
            ASSERT_EQ(doc.Save(doc.path, sqltest::walk_all(doc), true, 0, "", "", 0, 0, false),
                      kSaveOk);
            EXPECT_EQ(cli(doc.path,
                          "SELECT note_pid || ':' || note_pos FROM notes_tree WHERE "
                          "note_id='" +
                              renamed + "'"),
                      "P:1");
            EXPECT_EQ(
                cli(doc.path, "SELECT count(*) FROM attachments WHERE note_id='" + renamed + "'"),
                "3");
            EXPECT_EQ(
                cli(doc.path, "SELECT target_note_id FROM links WHERE note_id='" + renamed + "'"),
                renamed_clone);
            EXPECT_EQ(cli(doc.path,
                          "SELECT note_clone_id FROM notes WHERE note_id='" + renamed_clone + "'"),
                      "C0");
        }
    }
}

// Blanks two note hashes, an HTML hash, an attachment hash and an attachment code, then fills them
// in over two calls with a save after each.
TEST_F(SqliteLoadRepairTest, MissingHashesAndCodesAreFilledIn) {
    ASSERT_EQ(cli(path_,
                  "UPDATE notes SET hash=NULL WHERE note_id IN ('C0', 'P');"
                  "UPDATE notes SET hash_html='' WHERE note_id='C1';"
                  "UPDATE attachments SET hash=NULL WHERE att_code='A1';"
                  "UPDATE attachments SET att_code=NULL WHERE att_code='A2'"),
              "");
    NoteDocument doc;
    ASSERT_EQ(sqltest::load(doc, path_), kLoadOk);
    FormatIO_Sqlite* format = sqltest::format_of(doc);
    EXPECT_TRUE(format->NeedsHashUpdate());
    // Passing true does part of the work: two notes lost their hash, and after this call and the
    // save one is still NULL.
    EXPECT_TRUE(format->UpdateHashes(true));
    ASSERT_EQ(format->Save(path_, sqltest::walk_all(doc)), kSaveOk);
    EXPECT_EQ(cli(path_, "SELECT count(*) FROM notes WHERE hash IS NULL"), "1");

    // Passing false finishes the rest. The result tells whether there was anything to do, so the
    // repeated call below returns false.
    EXPECT_TRUE(format->UpdateHashes(false));
    EXPECT_FALSE(format->NeedsHashUpdate());
    EXPECT_FALSE(format->UpdateHashes(false));
    ASSERT_EQ(format->Save(path_, sqltest::walk_all(doc)), kSaveOk);

    std::string zero;
    calc_sha1_hex("zero", zero);
    EXPECT_EQ(cli(path_, "SELECT hash FROM notes WHERE note_id='C0'"), zero);
    std::string eleven;
    calc_sha1_hex("11", eleven);
    // The attachment at position 1 holds the data "11", and its hash is taken over those bytes.
    EXPECT_EQ(cli(path_, "SELECT hash FROM attachments WHERE note_pos=1"), eleven);
    EXPECT_EQ(cli(path_, "SELECT length(att_code) FROM attachments WHERE note_pos=2"), "22");
    // The HTML hash is that of the whole note as the HTML writer renders it.
    NoteNode note = *doc.GetNode(doc.GetIdxFromID("C1"), kFieldAll, false);
    // Works on a copy of the note, so recomputing the hash for comparison leaves the document's
    // own note alone.
    note.UpdateHashes();
    EXPECT_EQ(cli(path_, "SELECT hash_html FROM notes WHERE note_id='C1'"), note.html_hash);
    EXPECT_EQ(note.html_hash.size(), 40u);
}

TEST_F(SqliteLoadRepairTest, FileSizeIsPagesTimesPageSize) {
    NoteDocument doc;
    // A format that never opened a file reports -1 and not 0.
    FormatIO_Sqlite closed;
    EXPECT_EQ(closed.GetFileSize(), -1);
    ASSERT_EQ(sqltest::load(doc, path_), kLoadOk);
    EXPECT_EQ(sqltest::format_of(doc)->GetFileSize(),
              static_cast<int64_t>(std::filesystem::file_size(path_)));
}

}  // namespace
