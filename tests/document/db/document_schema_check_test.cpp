// Stored documents whose schema holds a program (views, triggers, anything
// but plain tables under the format's names) are refused at load; plain
// extras (another table, an index on an expression) are not. The files are
// made with the sqlite3 program.

#include "document/db/document_schema_check.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "document/db/format_io_sqlite.h"
#include "tests/document/db/sqlite_format_test_support.h"

namespace {

using qbtest::TempDir;
using sqltest::cli;

// An endless query: without the refusal a load or write that reads it never
// ends.
constexpr const char* kEndless = "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM c)";

std::string view_over_notes() {
    return std::string("ALTER TABLE notes RENAME TO notes_kept; CREATE VIEW notes AS ") + kEndless +
           " SELECT 'N' || i AS note_id, 't' AS note_title, '' AS note_text, '' AS "
           "note_clone_id, 0 AS date_created, 0 AS date_modified, -2 AS icon_type, '' AS "
           "icon_info, 0 AS is_finished, 0 AS is_readonly, 0 AS is_template, '' AS "
           "syntax_highlight, 0 AS use_custom_txt_color, 0 AS use_custom_bkg_color, 0 AS "
           "use_custom_font, '' AS custom_txt_color, '' AS custom_bkg_color, '' AS custom_font, 0 "
           "AS use_custom_note_bkg_color, '' AS custom_note_bkg_color, 'h' AS hash, 'h' AS "
           "hash_html FROM c";
}

TEST(DocumentSchemaCheck, ProgramsInTheSchemaAreRefusedAtLoad) {
    struct Case {
        const char* label;
        std::string sql;    // applied to a plain document
        bool named = true;  // the check names the object; else SQLite finds the schema damaged
    } cases[] = {
        {"view over notes", view_over_notes()},
        {"view named tags", std::string("DROP TABLE tags; CREATE VIEW tags AS ") + kEndless +
                                " SELECT i AS tag_id, 'x' || i AS tag_name FROM c"},
        {"view under a name of its own", "CREATE VIEW extra AS SELECT 1"},
        {"trigger running an endless query on update",
         std::string("CREATE TRIGGER spin AFTER UPDATE ON notes BEGIN SELECT count(*) FROM (") +
             kEndless + " SELECT i FROM c); END"},
        {"trigger inserting rows",
         "CREATE TRIGGER grow AFTER INSERT ON formatting BEGIN INSERT INTO formatting (note_id) "
         "VALUES (new.note_id); END"},
        {"trigger whose row claims to be a table",
         "CREATE TRIGGER hidden AFTER UPDATE ON notes BEGIN DELETE FROM notes; END; "
         "PRAGMA writable_schema=ON; UPDATE sqlite_master SET type='table', name='plain' WHERE "
         "name='hidden'",
         false},
        {"view whose row claims to be a table",
         "CREATE VIEW v AS SELECT 1; PRAGMA writable_schema=ON; UPDATE sqlite_master SET "
         "type='table' WHERE name='v'",
         false},
        {"virtual table named like a format table",
         "DROP TABLE anchors; CREATE VIRTUAL TABLE anchors USING fts5(anc_name)"},
        {"generated column",
         "ALTER TABLE notes ADD COLUMN spin AS (length(printf('%.*c', 100000000, 'x')))"},
    };
    sqltest::register_format();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir dir;
        const std::string path = dir.File("crafted.qbdb");
        ASSERT_EQ(sqltest::build_fixture("v19_ops", path), "");
        ASSERT_EQ(cli(path, c.sql), "");

        const auto start = std::chrono::steady_clock::now();
        NoteDocument doc;
        EXPECT_EQ(sqltest::load(doc, path), kLoadNotDocument);
        // Refused before any query of the format runs: no deadline needed.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));

        CppSQLite3DB db;
        CppSQLite3Exception err;
        ASSERT_TRUE(db.Open(path.c_str(), &err));
        std::string reason;
        EXPECT_FALSE(check_document_schema(db, reason, &err));
        EXPECT_EQ(!reason.empty(), c.named) << reason;
        EXPECT_EQ(err.Code() == 0, c.named) << err.Message();
    }
}

TEST(DocumentSchemaCheck, PlainExtrasLoadAndADamagedSchemaIsAFailureNotAReason) {
    sqltest::register_format();
    TempDir dir;
    const std::string path = dir.File("extras.qbdb");
    ASSERT_EQ(sqltest::build_fixture("v19_ops", path), "");
    ASSERT_EQ(cli(path,
                  "CREATE TABLE notes_extra (a); CREATE INDEX by_length ON formatting "
                  "(length(fmt_font) * 2); CREATE INDEX partial ON notes (note_title) WHERE "
                  "is_finished > 0"),
              "");
    NoteDocument doc;
    EXPECT_EQ(sqltest::load(doc, path), kLoadOk);
    EXPECT_EQ(doc.GetNoteCount(), 4);

    const std::string junk = dir.File("junk.qbdb");
    qbtest::write_file(junk, std::string("SQLite format 3") + std::string(4000, '\x7f'));
    CppSQLite3DB db;
    CppSQLite3Exception err;
    ASSERT_TRUE(db.Open(junk.c_str(), &err));
    std::string reason = "stale";
    EXPECT_FALSE(check_document_schema(db, reason, &err));
    EXPECT_TRUE(reason.empty());
    EXPECT_NE(err.Code(), 0);
}

TEST(DocumentSchemaCheck, KindOfACreateStatementSkipsBlanksAndComments) {
    struct Case {
        const char* sql;
        const char* kind;
    } cases[] = {
        {"CREATE TABLE t (a)", "table"},
        {"create\t/* a */ temp -- b\n trigger x", "trigger"},
        {"CREATE TEMPORARY VIEW v AS SELECT 1", "view"},
        {"CREATE UNIQUE INDEX i ON t (a)", "index"},
        {"  CREATE/**/VIRTUAL TABLE v USING fts5(a)", "virtual"},
        {"CREATE /* unclosed", ""},
        {"SELECT 1", ""},
        {"", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(create_statement_kind(c.sql), c.kind) << c.sql;
    }
}

}  // namespace
