/*
 * Exercises the guards put on a SQLite connection that holds a document: hardening, value and
 * statement limits, and the two ways a file gets vacuumed. Each test opens a database in its own
 * temporary directory, hardens it, limits it where the test needs that, and then runs statements
 * that must fail with a given SQLite code or must still work. Hardening decides which statements
 * are allowed at all, while the limits bound what an allowed statement may consume. The last test
 * goes through the document format instead, compacting a loaded document and then editing and
 * saving it.
 */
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
    // Opening alone does not harden: the same connection answers false here and true once the call
    // below has succeeded.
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
    // A fresh exception for each statement keeps the code of an earlier refusal from satisfying a
    // later check.
    for (const Case& c : refused) {
        CppSQLite3Exception e;
        EXPECT_EQ(db.Execute(c.sql.c_str(), &e), -1) << c.sql;
        EXPECT_EQ(e.Code(), c.code) << c.sql << ": " << e.Message();
    }
    // A successful ATTACH could have created the other file, so its absence shows the refusal came
    // before anything was opened.
    EXPECT_FALSE(std::ifstream(other).good());
    // With trusted_schema off, SQLite refuses functions not marked innocuous when they are called
    // from views, triggers, CHECKs and other stored expressions.
    EXPECT_EQ(db.ExecuteScalar("PRAGMA trusted_schema"), 0);
    EXPECT_EQ(db.ExecuteScalar("SELECT count(*) FROM sqlite_master WHERE sql = 'x'"), 0);

    // A connection that was never opened must report failure with the wrapper's own error code,
    // since there is no SQLite handle to supply one.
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
    // The 100000-byte blob spills over many pages, and deleting its row moves them to the
    // freelist, which gives the vacuum something to reclaim. The expected 1 is the row count of
    // the last statement, not the sum of the INSERT and the DELETE.
    ASSERT_EQ(db.Execute("CREATE TABLE t (a); INSERT INTO t VALUES (randomblob(100000)); "
                         "DELETE FROM t",
                         &err),
              1)
        << err.Message();
    ASSERT_GT(db.ExecuteScalar("PRAGMA freelist_count"), 0);

    // A plain VACUUM typed as a statement is refused as well, because its internal attach meets
    // the same check; only vacuum_document gets it through.
    const std::string refused[] = {"VACUUM", "VACUUM INTO '" + other + "'", "ATTACH '' AS scratch",
                                   "ATTACH '" + other + "' AS other"};
    for (const std::string& sql : refused) {
        CppSQLite3Exception e;
        EXPECT_EQ(db.Execute(sql.c_str(), &e), -1) << sql;
        EXPECT_EQ(e.Code(), SQLITE_AUTH) << sql << ": " << e.Message();
    }
    EXPECT_TRUE(vacuum_document(db, &err)) << err.Message();
    EXPECT_EQ(db.ExecuteScalar("PRAGMA freelist_count"), 0);
    // The same list runs again to show that the permission ended with vacuum_document and did not
    // stay on the connection.
    for (const std::string& sql : refused) {
        CppSQLite3Exception e;
        EXPECT_EQ(db.Execute(sql.c_str(), &e), -1) << sql;
        EXPECT_EQ(e.Code(), SQLITE_AUTH) << sql;
    }
    EXPECT_FALSE(std::ifstream(other).good());
}

// The layer below the schema check: a stored expression that asks one
// statement for a value far beyond what the format needs (the schema check
// would refuse the file; here it is opened directly) fails that statement
// with SQLITE_TOOBIG at the connection's length limit (or, for printf, gets
// its text cut there), after allocating at most about that limit, in
// bounded time.
TEST(DocumentHardening, LimitsStopAStatementAtTheValueLengthTheFormatNeeds) {
    // 16 MiB is 16777216 bytes. The 100000000-byte blob exceeds that by itself; the 12000000-byte
    // blob fits, but its hex text of 24000000 characters does not. printf is cut at the limit
    // instead of failing, so its length is still above 0, the CHECK holds and the UPDATE succeeds.
    constexpr int64_t kLimit = int64_t{16} << 20;
    const struct {
        const char* label;
        const char* check;  // quotes doubled: it goes into a string literal
        bool fails;         // else the value is cut at the limit
    } cases[] = {
        {"a blob past the limit", "length(hex(zeroblob(100000000 + 0*length(note_text)))) > 0",
         true},
        {"a blob within it, its hex past it",
         "length(hex(zeroblob(12000000 + 0*length(note_text)))) > 0", true},
        {"a text past it", "length(printf(''%.*c'', 100000000 + 0*length(note_text), ''x'')) > 0",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir dir;
        const std::string path = dir.File("crafted.qbdb");
        ASSERT_EQ(sqltest::build_fixture("v19_ops", path), "");
        // Dropping the last character removes the table's closing parenthesis; of the two appended
        // at the end, the first closes the CHECK and the second the table. The sqlite3 program
        // does this because a hardened connection refuses writes to the schema.
        ASSERT_EQ(sqltest::cli(path, std::string("PRAGMA writable_schema=ON; UPDATE sqlite_master "
                                                 "SET sql = substr(sql, 1, length(sql) - 1) || "
                                                 "', CHECK (") +
                                         c.check + "))' WHERE name = 'notes'"),
                  "");
        CppSQLite3DB db;
        CppSQLite3Exception err;
        ASSERT_TRUE(db.Open(path.c_str(), &err));
        ASSERT_TRUE(harden_document_connection(db, &err));
        ASSERT_TRUE(limit_document_connection(db, kLimit, &err));
        // Passing -1 to sqlite3_limit reads the limit without changing it.
        EXPECT_EQ(sqlite3_limit(db.Handle(), SQLITE_LIMIT_LENGTH, -1), kLimit);

        // Resets the peak to the memory in use now, so the reading below covers this UPDATE and
        // not the fixture or earlier cases.
        sqlite3_memory_highwater(1);
        const double start = qbtest::thread_cpu_seconds();
        CppSQLite3Exception write;
        EXPECT_EQ(db.Execute("UPDATE notes SET note_text = 'x' WHERE note_id = 'C1'", &write),
                  c.fails ? -1 : 1);
        // The mask reduces an extended result code to its primary one.
        EXPECT_EQ(write.Code() & 0xff, c.fails ? SQLITE_TOOBIG : 0) << write.Message();
        EXPECT_LT(sqlite3_memory_highwater(0), 2 * kLimit);
        EXPECT_LT(qbtest::thread_cpu_seconds() - start, 30.0);
    }
}

// Every limit is the format's size, and a re-key (which reopens the
// connection) keeps them.
TEST(DocumentHardening, LimitsAreSizedToTheFormatAndOutliveARekey) {
    TempDir dir;
    const std::string path = dir.File("doc.qbdb");
    CppSQLite3DB db;
    CppSQLite3Exception err;
    ASSERT_TRUE(db.Open(path.c_str(), &err));
    ASSERT_TRUE(harden_document_connection(db, &err));
    ASSERT_TRUE(limit_document_connection(db, int64_t{100} << 20, &err));
    ASSERT_EQ(db.Execute("CREATE TABLE t (a)", &err), 0) << err.Message();
    // The length limit follows the argument above, 100 MiB. One attached database is allowed, not
    // zero, because VACUUM attaches one.
    const struct {
        int id;
        int most;
    } limits[] = {
        {SQLITE_LIMIT_LENGTH, 100 << 20},
        {SQLITE_LIMIT_SQL_LENGTH, 1 << 20},
        {SQLITE_LIMIT_COLUMN, 100},
        {SQLITE_LIMIT_EXPR_DEPTH, 100},
        {SQLITE_LIMIT_COMPOUND_SELECT, 4},
        {SQLITE_LIMIT_VDBE_OP, 250000},
        {SQLITE_LIMIT_FUNCTION_ARG, 8},
        {SQLITE_LIMIT_ATTACHED, 1},
        {SQLITE_LIMIT_LIKE_PATTERN_LENGTH, 256},
        {SQLITE_LIMIT_VARIABLE_NUMBER, 256},
        {SQLITE_LIMIT_TRIGGER_DEPTH, 1},
        {SQLITE_LIMIT_WORKER_THREADS, 0},
    };
    for (const auto& limit : limits) {
        EXPECT_EQ(sqlite3_limit(db.Handle(), limit.id, -1), limit.most) << limit.id;
    }
    // What the limits refuse, each with SQLite's own failure.
    CppSQLite3Exception e;
    // One column plus the 100 added by the loop makes 101, one past the column limit. The
    // statements after it likewise exceed theirs: six SELECT terms against 4, nine arguments
    // against 8, and a 300-character LIKE pattern against 256.
    std::string columns = "SELECT 1";
    for (int i = 0; i < 100; ++i) {
        columns += ", 1";
    }
    EXPECT_EQ(db.Execute(columns.c_str(), &e), -1);
    EXPECT_EQ(db.Execute("SELECT 1 UNION SELECT 2 UNION SELECT 3 UNION SELECT 4 UNION SELECT 5 "
                         "UNION SELECT 6",
                         &e),
              -1);
    EXPECT_EQ(db.Execute("SELECT max(1, 2, 3, 4, 5, 6, 7, 8, 9)", &e), -1);
    EXPECT_EQ(db.Execute("SELECT 'a' LIKE printf('%.*c', 300, 'a')", &e), -1);

    ASSERT_TRUE(db.Rekey("secret", &err)) << err.Message();
    for (const auto& limit : limits) {
        EXPECT_EQ(sqlite3_limit(db.Handle(), limit.id, -1), limit.most) << limit.id;
    }
    EXPECT_TRUE(is_document_connection_hardened(db));

    CppSQLite3DB closed;
    CppSQLite3Exception closed_err;
    EXPECT_FALSE(limit_document_connection(closed, 1, &closed_err));
    EXPECT_EQ(closed_err.Code(), CPPSQLITE_ERROR);
}

TEST(DocumentHardening, CompactOfAnOpenDocumentDropsOrphansAndVacuums) {
    sqltest::register_format();
    TempDir dir;
    const std::string path = dir.File("ops.qbdb");
    ASSERT_EQ(sqltest::build_fixture("v19_ops", path), "");
    // An orphan: its note_id matches no note. The 200000-character font fills many pages, so
    // removing the row without vacuuming would leave a non-empty freelist.
    ASSERT_EQ(sqltest::cli(path,
                           "INSERT INTO formatting (note_id, fmt_tag, fmt_font) VALUES "
                           "('gone', 1, printf('%.*c', 200000, 'x'))"),
              "");
    NoteDocument doc;
    ASSERT_EQ(sqltest::load(doc, path), kLoadOk);
    FormatIO_Sqlite* format = sqltest::format_of(doc);
    std::string error;
    ASSERT_TRUE(format->Compact(error)) << error;
    // Read by the sqlite3 program rather than the document's own connection, so the result must
    // already be committed to the file.
    EXPECT_EQ(sqltest::cli(path, "SELECT count(*) FROM formatting WHERE note_id='gone'"), "0");
    EXPECT_EQ(sqltest::cli(path, "PRAGMA freelist_count"), "0");
    // The document goes on in a new transaction.
    EXPECT_TRUE(format->InTransaction());
    // An edit and a save after compacting show that the loaded document and its connection are
    // still usable; the title is again read from outside.
    NoteNode& note = doc.notes[doc.GetIdxFromID("C0")];
    note.title = "after compact";
    ASSERT_TRUE(format->UpdateNode(note, kFieldTitle, false, nullptr));
    ASSERT_EQ(format->Save(path, sqltest::walk_all(doc)), kSaveOk);
    EXPECT_EQ(sqltest::cli(path, "SELECT note_title FROM notes WHERE note_id='C0'"),
              "after compact");
}

}  // namespace
