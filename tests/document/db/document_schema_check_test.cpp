// Stored documents whose schema holds a program (views, triggers, stored
// expressions) or is not the format's are refused at load; the format's own
// layouts of every version, and inert extras, are not. The files are made
// with the sqlite3 program.

#include "document/db/document_schema_check.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <filesystem>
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

        const double start = qbtest::thread_cpu_seconds();
        NoteDocument doc;
        EXPECT_EQ(sqltest::load(doc, path), kLoadNotDocument);
        // Refused before any query of the format runs: no deadline needed.
        EXPECT_LT(qbtest::thread_cpu_seconds() - start, 30.0);

        CppSQLite3DB db;
        CppSQLite3Exception err;
        ASSERT_TRUE(db.Open(path.c_str(), &err));
        std::string reason;
        EXPECT_FALSE(check_document_schema(db, reason, &err));
        EXPECT_EQ(!reason.empty(), c.named) << reason;
        EXPECT_EQ(err.Code() == 0, c.named) << err.Message();
    }
}

// Rewrites the stored statement of `name` through the sqlite3 program
// (writable_schema): what a crafted upload can hold. `from` must occur in
// it and becomes `to`.
std::string rewrite(const std::string& name, const std::string& from, const std::string& to) {
    auto quote = [](const std::string& text) {
        std::string out = "'";
        for (char c : text) {
            out += c;
            if (c == '\'') {
                out += c;
            }
        }
        return out + "'";
    };
    return "PRAGMA writable_schema=ON; UPDATE sqlite_master SET sql = replace(sql, " + quote(from) +
           ", " + quote(to) + ") WHERE name = " + quote(name) + " AND instr(sql, " + quote(from) +
           ") > 0; SELECT CASE changes() WHEN 1 THEN '' ELSE 'not rewritten' END";
}

// A CHECK that asks for 300 MB of memory on every write of a note.
const std::string kHugeCheck = "CHECK (length(hex(zeroblob(100000000 + 0*length(note_text)))) > 0)";
const std::string kNotesEnd = "[hash_html]  VARCHAR(64) NULL )";

// Stored expressions (which run inside the format's own statements, and can
// make one of them allocate or compute without bound) and definitions that
// are not the format's: each refused at load, in bounded time and memory,
// with the object and what was found named, and the file left as it was.
TEST(DocumentSchemaCheck, StoredExpressionsAndForeignDefinitionsAreRefusedAtLoad) {
    const struct {
        const char* label;
        std::string sql;  // applied to a document of the current layout
        const char* reason;
    } cases[] = {
        {"CHECK asking for 300 MB",
         rewrite("notes", kNotesEnd, "[hash_html]  VARCHAR(64) NULL, " + kHugeCheck + " )"),
         "\"notes\" has a CHECK constraint"},
        {"CPU-heavy CHECK",
         rewrite("notes", kNotesEnd,
                 "[hash_html]  VARCHAR(64) NULL, CHECK (length(replace(hex(zeroblob(20000000)), "
                 "'0', '00')) > 0 AND note_title NOT LIKE '%a%a%a%a%a%a%a%a%a%a%a%a%b') )"),
         "\"notes\" has a CHECK constraint"},
        {"expression index",
         "CREATE INDEX hostile ON notes (length(note_text));" +
             rewrite("hostile", "(length(note_text))",
                     "(length(hex(zeroblob(100000000 + 0*length(note_text)))))"),
         "index \"hostile\" is an index on an expression"},
        {"partial index",
         "CREATE INDEX part ON notes (note_title) WHERE length(note_text) >= 0;" +
             rewrite("part", "length(note_text) >= 0",
                     "length(hex(zeroblob(100000000 + 0*length(note_text)))) > 0"),
         "index \"part\" is a partial index"},
        {"computed default",
         rewrite("notes", "[note_text] TEXT  NULL",
                 "[note_text] TEXT DEFAULT (hex(zeroblob(100000000)))"),
         "\"notes\" has a computed default"},
        {"collation",
         rewrite("notes", "[note_title] TEXT  NOT NULL",
                 "[note_title] TEXT COLLATE NOCASE NOT NULL"),
         "\"notes\" has a COLLATE clause"},
        {"foreign key",
         rewrite("notes", "[note_clone_id] VARCHAR(30) NULL",
                 "[note_clone_id] VARCHAR(30) NULL REFERENCES notes(note_id) ON DELETE CASCADE"),
         "\"notes\" has a foreign key"},
        {"ON CONFLICT REPLACE",
         rewrite("notes_tree", "[note_id] VARCHAR(30) UNIQUE NOT NULL",
                 "[note_id] VARCHAR(30) UNIQUE ON CONFLICT REPLACE NOT NULL"),
         "\"notes_tree\" has an ON CONFLICT clause"},
        {"another default", rewrite("attachments", "DEFAULT 0", "DEFAULT 5"),
         "\"attachments\".\"att_size\" has another default than the format's"},
        {"another type", rewrite("notes_tree", "[note_pos] INTEGER", "[note_pos] TEXT"),
         "\"notes_tree\".\"note_pos\" has another type than the format's"},
        {"NOT NULL dropped",
         rewrite("notes_tree", "[note_pid] VARCHAR(30) NOT NULL", "[note_pid] VARCHAR(30)"),
         "\"notes_tree\".\"note_pid\" has other constraints than the format's"},
        {"a key the format does not make",
         "DROP TABLE tags_notes; CREATE TABLE tags_notes (id INTEGER NOT NULL PRIMARY KEY "
         "AUTOINCREMENT, note_id VARCHAR(30) NOT NULL, tag_id INTEGER NOT NULL, extra TEXT "
         "UNIQUE)",
         "\"tags_notes\".\"extra\" is a key the format does not make"},
        {"the format's index name on another column",
         "CREATE INDEX [IDX_LINKS] ON links (lnk_text)",
         "index \"IDX_LINKS\" is not the format's index of that name"},
        {"a UNIQUE index on a format table", "CREATE UNIQUE INDEX u ON notes (note_title)",
         "index \"u\" is a UNIQUE index the format does not make"},
        {"a plain index on a format table", "CREATE INDEX later_index ON notes (note_title)",
         "index \"later_index\" is an index on \"notes\" the format does not make"},
        {"a second index on the format's column",
         "CREATE INDEX [IDX_LINKS_TOO] ON [links] ( [note_id] DESC )",
         "index \"IDX_LINKS_TOO\" is an index on \"links\" the format does not make"},
        {"an index on the old custom properties table",
         "ALTER TABLE custom_properties RENAME TO custo_properties; CREATE INDEX p ON "
         "custo_properties (prop_name)",
         "index \"p\" is an index on \"custo_properties\" the format does not make"},
        {"a long default of a column the format does not make",
         "ALTER TABLE notes ADD COLUMN later TEXT DEFAULT '" + std::string(65, 'x') + "'",
         "\"notes\".\"later\" has a default of more than 64 bytes"},
        {"planner statistics", "CREATE TABLE extra (a); CREATE INDEX e ON extra (a); ANALYZE",
         "the schema holds planner statistics (sqlite_stat1)"},
        {"CHECK on a table of its own", "CREATE TABLE extra (a CHECK (a > 0))",
         "\"extra\" has a CHECK constraint"},
        {"expression index on a table of its own",
         "CREATE TABLE extra (a); CREATE INDEX e ON extra (a + 1)",
         "index \"e\" is an index on an expression"},
        {"SQLite's sequence table with a CHECK",
         rewrite("sqlite_sequence", "seq)", "seq, CHECK (length(hex(zeroblob(100000000))) > 0))"),
         "\"sqlite_sequence\" has a CHECK constraint"},
    };
    sqltest::register_format();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir dir;
        const std::string path = dir.File("crafted.qbdb");
        ASSERT_EQ(sqltest::build_fixture("v19_ops", path), "");
        ASSERT_EQ(cli(path, c.sql), "");
        const std::string stored = qbtest::read_file(path);

        sqlite3_memory_highwater(1);
        const double start = qbtest::thread_cpu_seconds();
        {
            NoteDocument doc;
            qbtest::LogCapture log(2);
            // The check refuses it, not the deadline on a slow machine.
            EXPECT_EQ(sqltest::load(doc, path, true, sqltest::kNoDeadline), kLoadNotDocument);
            EXPECT_TRUE(log.Contains(std::string("refused, ") + c.reason));
            doc.SetFormatIO(nullptr);
        }
        // Refused before any statement of the format touches a note.
        EXPECT_LT(qbtest::thread_cpu_seconds() - start, 30.0);
        EXPECT_LT(sqlite3_memory_highwater(0), 16 << 20);
        EXPECT_EQ(qbtest::read_file(path), stored);

        CppSQLite3DB db;
        CppSQLite3Exception err;
        ASSERT_TRUE(db.Open(path.c_str(), &err));
        std::string reason;
        EXPECT_FALSE(check_document_schema(db, reason, &err));
        EXPECT_EQ(reason, c.reason);
        EXPECT_EQ(err.Code(), 0) << err.Message();
    }
}

// The layouts the format makes and reads, of every version the upgrade
// starts from, pass; so do inert extras a newer layout may add (a plain
// column with a short default, a table with its indexes). A schema SQLite
// cannot read is a failure, not a reason.
TEST(DocumentSchemaCheck, TheFormatsLayoutsOfEveryVersionAndInertExtrasPass) {
    sqltest::register_format();
    TempDir dir;
    NoteDocument sample;
    sqltest::make_sample(sample);
    const std::string exported = dir.File("exported.qbdb");
    ASSERT_EQ(sqltest::export_document(sample, exported), kSaveOk);
    const struct {
        const char* fixture;  // empty: the exported sample
        std::string extra;
    } cases[] = {
        {"", ""},
        {"v01", ""},
        {"v14", ""},
        {"v18", ""},
        {"v19_tables", ""},
        {"v19_ops", ""},
        {"v19_ops",
         "ALTER TABLE notes ADD COLUMN later_column TEXT DEFAULT '" + std::string(62, 'x') +
             "'; CREATE TABLE later_table (id INTEGER PRIMARY KEY, \"CHECK (1)\" TEXT UNIQUE, "
             "b); CREATE INDEX later_index ON later_table (b, id DESC); CREATE INDEX [IDX_LINKS] "
             "ON [links] ( [note_id] ASC)"},
        // The old custom properties layout, which the load replaces.
        {"v19_ops",
         "DROP TABLE custom_properties; CREATE TABLE custom_properties (id INTEGER PRIMARY KEY "
         "AUTOINCREMENT NOT NULL, note_id VARCHAR(30) NULL, prop_name VARCHAR(40) UNIQUE NOT "
         "NULL, prop_value VARCHAR(255) NULL)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.fixture) + " " + c.extra);
        std::string path = exported;
        if (*c.fixture != '\0') {
            path = dir.File(std::string(c.fixture) + ".qbdb");
            std::filesystem::remove(path);
            ASSERT_EQ(sqltest::build_fixture(c.fixture, path), "");
        }
        ASSERT_EQ(cli(path, c.extra.empty() ? "SELECT 1" : c.extra + "; SELECT 1"), "1");
        CppSQLite3DB db;
        CppSQLite3Exception err;
        ASSERT_TRUE(db.Open(path.c_str(), &err));
        std::string reason;
        EXPECT_TRUE(check_document_schema(db, reason, &err)) << reason << err.Message();
        db.Close();
        {
            NoteDocument doc;
            EXPECT_EQ(sqltest::load(doc, path), kLoadOk);
            EXPECT_EQ(doc.GetNoteCount() > 0, std::string(c.fixture) != "v19_tables");
        }
        // What the load's upgrade and repairs wrote passes too.
        ASSERT_TRUE(db.Open(path.c_str(), &err));
        EXPECT_TRUE(check_document_schema(db, reason, &err)) << reason << err.Message();
        db.Close();
    }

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
