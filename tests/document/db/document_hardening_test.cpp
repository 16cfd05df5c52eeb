#include "document/db/document_hardening.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>
#include <string>

#include "document/db/format_io_sqlite.h"
#include "tests/document/db/sqlite_format_test_support.h"
#include "tests/support/test_support.h"

namespace {

using qbtest::TempDir;

TEST(DocumentHardening, RefusesAttachSchemaWritesAndUntrustedSchema) {
    TempDir dir;
    std::string path = dir.File("doc.qbdb");
    std::string other = dir.File("other.db");
    CppSQLite3DB db;
    CppSQLite3Exception err;
    ASSERT_TRUE(db.Open(path.c_str(), &err));
    EXPECT_FALSE(is_document_connection_hardened(db));
    ASSERT_TRUE(harden_document_connection(db, &err)) << err.Message();
    EXPECT_TRUE(is_document_connection_hardened(db));
    ASSERT_EQ(db.Execute("CREATE TABLE notes (id TEXT)", &err), 0) << err.Message();

    struct Case {
        std::string sql;
        int code;
    } refused[] = {
        {"ATTACH '" + other + "' AS other", SQLITE_AUTH},
        {"DETACH main", SQLITE_AUTH},
        // Defensive mode: the schema cannot be rewritten behind SQLite's back.
        {"PRAGMA writable_schema=ON; UPDATE sqlite_master SET sql = 'x'", SQLITE_ERROR},
    };
    for (const Case& c : refused) {
        CppSQLite3Exception e;
        EXPECT_EQ(db.Execute(c.sql.c_str(), &e), -1) << c.sql;
        EXPECT_EQ(e.Code(), c.code) << c.sql << ": " << e.Message();
    }
    EXPECT_FALSE(std::ifstream(other).good());
    EXPECT_EQ(db.ExecuteScalar("PRAGMA trusted_schema"), 0);
    EXPECT_EQ(db.ExecuteScalar("SELECT count(*) FROM sqlite_master WHERE sql = 'x'"), 0);

    CppSQLite3DB closed;
    CppSQLite3Exception closed_err;
    EXPECT_FALSE(harden_document_connection(closed, &closed_err));
    EXPECT_EQ(closed_err.Code(), CPPSQLITE_ERROR);
}

// VACUUM attaches a temporary database of its own: the hardened connection
// lets exactly that through, for the VACUUM the format runs, and refuses
// every attach a statement asks for, also VACUUM INTO another file.
TEST(DocumentHardening, VacuumRunsWhileEveryOtherAttachStaysRefused) {
    TempDir dir;
    const std::string path = dir.File("doc.qbdb");
    const std::string other = dir.File("other.db");
    CppSQLite3DB db;
    CppSQLite3Exception err;
    ASSERT_TRUE(db.Open(path.c_str(), &err));
    ASSERT_TRUE(harden_document_connection(db, &err)) << err.Message();
    ASSERT_EQ(db.Execute("CREATE TABLE t (a); INSERT INTO t VALUES (randomblob(100000)); "
                         "DELETE FROM t",
                         &err),
              1)
        << err.Message();
    ASSERT_GT(db.ExecuteScalar("PRAGMA freelist_count"), 0);

    const std::string refused[] = {"VACUUM", "VACUUM INTO '" + other + "'", "ATTACH '' AS scratch",
                                   "ATTACH '" + other + "' AS other"};
    for (const std::string& sql : refused) {
        CppSQLite3Exception e;
        EXPECT_EQ(db.Execute(sql.c_str(), &e), -1) << sql;
        EXPECT_EQ(e.Code(), SQLITE_AUTH) << sql << ": " << e.Message();
    }
    EXPECT_TRUE(vacuum_document(db, &err)) << err.Message();
    EXPECT_EQ(db.ExecuteScalar("PRAGMA freelist_count"), 0);
    for (const std::string& sql : refused) {
        CppSQLite3Exception e;
        EXPECT_EQ(db.Execute(sql.c_str(), &e), -1) << sql;
        EXPECT_EQ(e.Code(), SQLITE_AUTH) << sql;
    }
    EXPECT_FALSE(std::ifstream(other).good());
}

TEST(DocumentHardening, CompactOfAnOpenDocumentDropsOrphansAndVacuums) {
    sqltest::register_format();
    TempDir dir;
    const std::string path = dir.File("ops.qbdb");
    ASSERT_EQ(sqltest::build_fixture("v19_ops", path), "");
    ASSERT_EQ(sqltest::cli(path,
                           "INSERT INTO formatting (note_id, fmt_tag, fmt_font) VALUES "
                           "('gone', 1, printf('%.*c', 200000, 'x'))"),
              "");
    NoteDocument doc;
    ASSERT_EQ(sqltest::load(doc, path), kLoadOk);
    FormatIO_Sqlite* format = sqltest::format_of(doc);
    std::string error;
    ASSERT_TRUE(format->Compact(error)) << error;
    EXPECT_EQ(sqltest::cli(path, "SELECT count(*) FROM formatting WHERE note_id='gone'"), "0");
    EXPECT_EQ(sqltest::cli(path, "PRAGMA freelist_count"), "0");
    // The document goes on in a new transaction.
    EXPECT_TRUE(format->InTransaction());
    NoteNode& note = doc.notes[doc.GetIdxFromID("C0")];
    note.title = "after compact";
    ASSERT_TRUE(format->UpdateNode(note, kFieldTitle, false, nullptr));
    ASSERT_EQ(format->Save(path, sqltest::walk_all(doc)), kSaveOk);
    EXPECT_EQ(sqltest::cli(path, "SELECT note_title FROM notes WHERE note_id='C0'"),
              "after compact");
}

}  // namespace
