/*
 * Tests the SQLite wrapper classes against real database files: connection, query, statement,
 * result table, error holder and the two text buffers. Most tests start from the three-row table
 * of the fixture and pass a CppSQLite3Exception holder to the calls, then check both the returned
 * fallback and what the holder recorded. Some results are read back with the sqlite3 program, so
 * that the wrapper does not vouch for itself. Counts of live statements show who finalizes what,
 * and when.
 */
#include "document/db/cpp_sqlite3.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <string>
#include <vector>

#include "document/db/sqlite_heap_bound.h"
#include "tests/document/db/sqlite_format_test_support.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;

using qbtest::TempDir;
using sqltest::live_statements;

// Output of the sqlite3 program run on |db| with |sql|.
std::string sqlite3_cli(const std::string& db, const std::string& sql) {
    // The SQL stands inside double quotes of a shell command, so it may contain single quotes but
    // no double quotes, dollar signs or backquotes. The program is a separate process and sees
    // committed data only.
    return qbtest::run_command("sqlite3 '" + db + "' \"" + sql + "\"");
}

// Gives each test its own database file with three rows, so changes made by one test cannot reach
// another. Row 2 has the NULL text and the blob, rows 1 and 3 the reverse.
class SqliteWrapperTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(db_.Open(dir_.File("test.db").c_str()));
        // The result 1 is the change count of the last INSERT, not the total of 3 for the whole
        // text.
        ASSERT_EQ(db_.Execute("CREATE TABLE t (a INTEGER UNIQUE, b TEXT, c BLOB);"
                              "INSERT INTO t VALUES (1, 'one', NULL);"
                              "INSERT INTO t VALUES (2, NULL, x'00ff');"
                              "INSERT INTO t VALUES (3, 'three', NULL);"),
                  1);
    }

    // The order matters: members are destroyed in reverse, so the connection goes before the
    // directory that holds its file.
    TempDir dir_;
    CppSQLite3DB db_;
};

TEST(CppSQLite3Exception, FormatsCodeNameCodeAndText) {
    struct Case {
        int code;
        const char* text;
        const char* message;
    } cases[] = {
        {0, "x", "SQLITE_OK[0]: x"},
        {1, "no such table: t", "SQLITE_ERROR[1]: no such table: t"},
        {25, "r", "SQLITE_RANGE[25]: r"},
        {26, "n", "UNKNOWN_ERROR[26]: n"},
        {100, "", "SQLITE_ROW[100]: "},
        {101, nullptr, "SQLITE_DONE[101]: "},
        {1000, "Database not open", "CPPSQLITE_ERROR[1000]: Database not open"},
        {2067, "u", "UNKNOWN_ERROR[2067]: u"},
    };
    // The message is the code's name, the number in brackets and the text. Codes without a name of
    // their own, such as 26 and 2067, become UNKNOWN_ERROR but keep their number, and a null text
    // reads as empty. Copies must carry the same message as the source.
    for (const Case& c : cases) {
        CppSQLite3Exception e(c.code, c.text);
        EXPECT_EQ(e.Code(), c.code);
        EXPECT_STREQ(e.Message(), c.message);
        CppSQLite3Exception copy(e);
        CppSQLite3Exception assigned;
        assigned = e;
        EXPECT_STREQ(copy.Message(), c.message);
        EXPECT_STREQ(assigned.Message(), c.message);
    }
    CppSQLite3Exception fresh;
    EXPECT_EQ(fresh.Code(), 0);
    EXPECT_STREQ(fresh.Message(), "");
    // Ownership of an SQLite buffer passes to the holder (LeakSanitizer checks).
    CppSQLite3Exception owned(1, sqlite3_mprintf("%s", "owned text"), true);
    EXPECT_STREQ(owned.Message(), "SQLITE_ERROR[1]: owned text");
}

TEST(CppSQLite3DB, OpenCreatesDatabaseThatSqliteProgramReads) {
    TempDir dir;
    std::string path = dir.File("new.db");
    ASSERT_FALSE(fs::exists(path));
    CppSQLite3DB db;
    CppSQLite3Exception err;
    ASSERT_TRUE(db.Open(path.c_str(), &err));
    EXPECT_EQ(err.Code(), 0);
    // The timeout is in milliseconds, so a connection waits up to a minute for a lock without any
    // call to set it.
    EXPECT_EQ(db.BusyTimeout(), 60000);
    EXPECT_EQ(db.Execute("CREATE TABLE n (v TEXT); INSERT INTO n VALUES ('it''s');", &err), 1);
    EXPECT_EQ(db.Close(), 0);
    EXPECT_FALSE(db.IsOpen());
    // The doubled quote in the INSERT is SQL's way to write one quote. The newline comes from the
    // program's output, not from the stored value.
    EXPECT_EQ(sqlite3_cli(path, "SELECT v FROM n;"), "it's\n");
}

TEST(CppSQLite3DB, OpenFailureReportsAndLeavesConnectionClosed) {
    TempDir dir;
    CppSQLite3DB db;
    CppSQLite3Exception err;
    // SQLite creates a missing file but not missing directories, so this open fails even though
    // the temporary directory itself is writable.
    EXPECT_FALSE(db.Open(dir.File("missing/dir/x.db").c_str(), &err));
    EXPECT_EQ(err.Code(), SQLITE_CANTOPEN);
    EXPECT_FALSE(db.IsOpen());
}

// Without a connection each call answers with its own kind of nothing: -1, a null pointer, an
// ended query, false or zero rows. PrepareStatement still returns an object, and the error shows
// up when that object is executed. Closing a connection that is not open counts as success.
TEST(CppSQLite3DB, ClosedConnectionFailsEveryGuard) {
    CppSQLite3DB db;
    CppSQLite3Exception err;
    EXPECT_EQ(db.Execute("SELECT 1", &err), -1);
    EXPECT_STREQ(err.Message(), "CPPSQLITE_ERROR[1000]: Database not open");
    EXPECT_EQ(db.Prepare("SELECT 1"), nullptr);
    EXPECT_TRUE(db.ExecuteQuery("SELECT 1").Eof());
    CppSQLite3Statement stmt = db.PrepareStatement("SELECT 1");
    CppSQLite3Exception stmt_err;
    EXPECT_EQ(stmt.Execute(&stmt_err), -1);
    EXPECT_STREQ(stmt_err.Message(), "CPPSQLITE_ERROR[1000]: Database not open");
    EXPECT_EQ(db.ExecuteScalar("SELECT 1"), -1);
    EXPECT_FALSE(db.TableExists("t"));
    EXPECT_FALSE(db.ColumnExists("t", "a"));
    EXPECT_FALSE(db.IndexExists("i"));
    EXPECT_EQ(db.QueryTable("SELECT 1").RowCount(), 0);
    EXPECT_EQ(db.Close(), 0);
}

TEST_F(SqliteWrapperTest, HolderKeepsFirstFailureAndStopsLaterQueries) {
    CppSQLite3Exception err;
    CppSQLite3Query missing = db_.ExecuteQuery("SELECT * FROM nosuch", &err);
    EXPECT_TRUE(missing.Eof());
    EXPECT_EQ(err.Code(), SQLITE_ERROR);
    EXPECT_STREQ(err.Message(), "SQLITE_ERROR[1]: no such table: nosuch");

    // A query through a failed holder is not stepped: the INSERT does not run.
    CppSQLite3Query skipped = db_.ExecuteQuery("INSERT INTO t (a) VALUES (10)", &err);
    EXPECT_TRUE(skipped.Eof());
    // Execute still runs its statements, and success does not clear the holder.
    EXPECT_EQ(db_.Execute("INSERT INTO t (a) VALUES (11)", &err), 1);
    EXPECT_EQ(err.Code(), SQLITE_ERROR);
    EXPECT_EQ(sqlite3_cli(dir_.File("test.db"), "SELECT a FROM t WHERE a >= 10;"), "11\n");

    // A clean holder lets the same INSERT run on the first step.
    CppSQLite3Exception clean;
    EXPECT_TRUE(db_.ExecuteQuery("INSERT INTO t (a) VALUES (12)", &clean).Eof());
    EXPECT_EQ(clean.Code(), 0);
    // The two rows are 11 and 12. A count of 3 would mean that the skipped INSERT of 10 had run
    // after all.
    EXPECT_EQ(db_.ExecuteScalar("SELECT count(*) FROM t WHERE a >= 10"), 2);
}

TEST_F(SqliteWrapperTest, ExtendedCodesAreOnAndNamedUnknown) {
    CppSQLite3Exception err;
    EXPECT_EQ(db_.Execute("INSERT INTO t (a) VALUES (1)", &err), -1);
    // The extended code keeps the primary one in its low byte: 2067 = 8 * 256 + 19, where 19 is
    // SQLITE_CONSTRAINT. Code that compares with the primary value has to mask the rest off first.
    EXPECT_EQ(err.Code(), SQLITE_CONSTRAINT_UNIQUE);
    EXPECT_STREQ(err.Message(), "UNKNOWN_ERROR[2067]: UNIQUE constraint failed: t.a");
}

TEST_F(SqliteWrapperTest, QueryReadsRowsAndTypedValues) {
    CppSQLite3Exception err;
    CppSQLite3Query q = db_.ExecuteQuery("SELECT a, b, c FROM t ORDER BY a", &err);
    ASSERT_EQ(q.FieldCount(), 3);
    EXPECT_STREQ(q.FieldName(1), "b");
    EXPECT_STREQ(q.FieldDeclType(0), "INTEGER");
    EXPECT_EQ(q.FieldIndex("c"), 2);
    std::vector<std::string> seen;
    // ExecuteQuery has already stepped to the first row, so the loop tests Eof before reading and
    // calls NextRow last. Calling NextRow first would lose row 1.
    while (!q.Eof()) {
        seen.push_back(std::to_string(q.GetInt(0)) + ":" + q.GetString(1, "<null>") + ":" +
                       std::to_string(q.FieldIsNull("c")));
        if (q.GetInt("a") == 2) {
            // The blob contains a zero byte, so its size can come only from the length argument.
            // Starting at -1 shows that the getter really sets it.
            int length = -1;
            const unsigned char* bytes = q.GetBlob(2, length, &err);
            ASSERT_EQ(length, 2);
            EXPECT_EQ(bytes[0], 0x00);
            EXPECT_EQ(bytes[1], 0xff);
            EXPECT_EQ(q.FieldType(1), SQLITE_NULL);
            // A NULL column gives the caller's default rather than SQLite's own conversion to 0.
            EXPECT_EQ(q.GetInt64(1, -7), -7);
            EXPECT_EQ(q.FieldValue("b"), nullptr);
        }
        q.NextRow(&err);
    }
    EXPECT_EQ(err.Code(), 0);
    EXPECT_EQ(seen, (std::vector<std::string>{"1:one:1", "2:<null>:0", "3:three:1"}));
    // Past the end the query stays ended and does not run again.
    q.NextRow(&err);
    EXPECT_TRUE(q.Eof());
    EXPECT_EQ(err.Code(), 0);
}

TEST_F(SqliteWrapperTest, BadColumnsReportAndGettersFallBack) {
    CppSQLite3Query q = db_.ExecuteQuery("SELECT a, b FROM t WHERE a = 1");
    ASSERT_FALSE(q.Eof());
    struct Case {
        int index;
    } cases[] = {{-1}, {2}, {100}};
    // The query has two columns, so 2 is the first index past the end. FieldValue reports the bad
    // index in the holder, while the typed getters quietly return the default they were given.
    for (const Case& c : cases) {
        CppSQLite3Exception err;
        EXPECT_EQ(q.FieldValue(c.index, &err), nullptr);
        EXPECT_STREQ(err.Message(), "CPPSQLITE_ERROR[1000]: Invalid field index requested");
        EXPECT_EQ(q.FieldType(c.index), -1);
        EXPECT_EQ(q.GetInt(c.index, 42), 42);
        EXPECT_STREQ(q.GetString(c.index, "dflt"), "dflt");
        EXPECT_DOUBLE_EQ(q.GetDouble(c.index, 1.5), 1.5);
        int length = -1;
        EXPECT_EQ(q.GetBlob(c.index, length), nullptr);
        EXPECT_EQ(length, 0);
    }
    CppSQLite3Exception err;
    EXPECT_EQ(q.FieldIndex("nope", &err), -1);
    EXPECT_STREQ(err.Message(), "CPPSQLITE_ERROR[1000]: Invalid field name requested");
    EXPECT_EQ(q.GetInt("nope", 9), 9);

    // A query that was never run has no SQLite statement. The getters must notice this before they
    // look at the column index.
    CppSQLite3Query none;
    CppSQLite3Exception none_err;
    EXPECT_EQ(none.FieldValue(0, &none_err), nullptr);
    EXPECT_STREQ(none_err.Message(), "CPPSQLITE_ERROR[1000]: Null Virtual Machine pointer");
    EXPECT_EQ(none.GetInt(0, 5), 5);
}

TEST_F(SqliteWrapperTest, FailedStepMidLoopIsReportedOnceAndEndsLoop) {
    // abs() of the smallest integer fails at run time, on the third row only.
    CppSQLite3Exception err;
    // The expression yields the smallest 64-bit integer, whose absolute value,
    // 9223372036854775808, is one more than the type can hold. Rows 1 and 2 take the ELSE branch
    // and are returned before the failure.
    CppSQLite3Query q = db_.ExecuteQuery(
        "SELECT CASE WHEN a = 3 THEN abs(-9223372036854775807 - 1) ELSE a END FROM t "
        "ORDER BY a",
        &err);
    int rows = 0;
    while (!q.Eof()) {
        ++rows;
        q.NextRow(&err);
    }
    EXPECT_EQ(rows, 2);
    EXPECT_EQ(err.Code(), SQLITE_ERROR);
    EXPECT_STREQ(err.Message(), "SQLITE_ERROR[1]: integer overflow");
    // The failed step already finalized the statement, although q is still in scope.
    EXPECT_EQ(live_statements(db_), 0);
}

// A value SQLite cannot convert for a getter (out of memory under the heap
// bound: a long text of a UTF-16 database read as UTF-8) is no value: the
// getter answers its default, and the query says so and fails at its next
// step, instead of a silent empty text.
TEST(CppSQLite3Query, AValueSqliteCannotConvertFailsTheQuery) {
    // More than the credit a thread keeps (two megabytes).
    constexpr int kChars = 5000000;
    // The counting allocator becomes SQLite's only before SQLite starts: this
    // test runs in a process of its own, where nothing of SQLite is alive.
    ASSERT_EQ(sqlite3_shutdown(), SQLITE_OK);
    ASSERT_TRUE(install_sqlite_heap_bound(-1));
    ASSERT_EQ(sqlite3_initialize(), SQLITE_OK);
    TempDir dir;
    CppSQLite3DB db;
    CppSQLite3Exception err;
    ASSERT_TRUE(db.Open(dir.File("utf16.db").c_str(), &err));
    // The encoding has to be chosen before the first table is created, because SQLite fixes it
    // once the database has content.
    ASSERT_EQ(db.Execute("PRAGMA encoding='UTF-16le'; CREATE TABLE t (a TEXT, c TEXT)", &err), 0)
        << err.Message();
    // In SQLite's printf the precision of %c is a repeat count, so this builds five million
    // letters without a huge SQL text. They take 10,000,000 bytes as UTF-16, and reading them as
    // UTF-8 needs a new buffer of about half that.
    const std::string insert =
        "INSERT INTO t VALUES (printf('%." + std::to_string(kChars) + "c', 'x'), 'short')";
    ASSERT_EQ(db.Execute(insert.c_str(), &err), 1) << err.Message();
    {
        CppSQLite3Exception failed;
        CppSQLite3Query q = db.ExecuteQuery("SELECT a, c FROM t", &failed);
        ASSERT_FALSE(q.Eof()) << failed.Message();
        EXPECT_STREQ(q.GetString(1, "default"), "short");  // small: converted
        EXPECT_TRUE(q.CheckValues(&failed));
        // Nothing more than SQLite holds now (and a thread's credit): the
        // long text cannot be converted.
        ASSERT_TRUE(install_sqlite_heap_bound(sqlite_heap_used()));
        EXPECT_STREQ(q.GetString(0, "default"), "default");
        // The bound is lifted before the checks, so the SQLITE_NOMEM seen below is the failure the
        // query remembered and not a fresh one.
        install_sqlite_heap_bound(-1);
        EXPECT_FALSE(q.CheckValues(&failed));
        EXPECT_EQ(failed.Code(), SQLITE_NOMEM);
        // A new holder proves that the query itself carries the failure into the next step. The
        // old holder has it already and would show nothing.
        CppSQLite3Exception next;
        q.NextRow(&next);
        EXPECT_TRUE(q.Eof());
        EXPECT_EQ(next.Code(), SQLITE_NOMEM);
    }
    // With the memory there, the text reads whole.
    CppSQLite3Query q = db.ExecuteQuery("SELECT a FROM t", &err);
    ASSERT_FALSE(q.Eof());
    EXPECT_EQ(std::string(q.GetString(0, "")).size(), static_cast<size_t>(kChars));
    EXPECT_TRUE(q.CheckValues(&err));
}

TEST_F(SqliteWrapperTest, ExecuteScalarCases) {
    // The value alone cannot tell failure from success, since a query may rightly return -1, so
    // each row also fixes the code. SQL NULL is a value and reads as 0, and a text converts by its
    // leading digits, 12 here. A result without rows is an error of the wrapper, not of SQLite.
    struct Case {
        const char* sql;
        int expected;
        int code;
    } cases[] = {
        {"SELECT count(*) FROM t", 3, 0},
        {"SELECT NULL", 0, 0},
        {"SELECT '12abc'", 12, 0},
        {"SELECT a FROM t WHERE a > 100", -1, CPPSQLITE_ERROR},
        // A failed prepare or step is reported as itself, not as a value.
        {"SELECT * FROM nosuch", -1, SQLITE_ERROR},
        {"SELECT abs(-9223372036854775807 - 1)", -1, SQLITE_ERROR},
    };
    for (const Case& c : cases) {
        CppSQLite3Exception err;
        EXPECT_EQ(db_.ExecuteScalar(c.sql, &err), c.expected) << c.sql;
        EXPECT_EQ(err.Code(), c.code) << c.sql;
    }
    CppSQLite3Exception err;
    db_.ExecuteScalar("SELECT 1 WHERE 0", &err);
    EXPECT_STREQ(err.Message(), "CPPSQLITE_ERROR[1000]: Invalid scalar query");
    // The holder still has the failure from the previous call. ExecuteScalar runs regardless and
    // puts the new error in its place.
    db_.ExecuteScalar("SELECT abs(-9223372036854775807 - 1)", &err);
    EXPECT_STREQ(err.Message(), "SQLITE_ERROR[1]: integer overflow");
    EXPECT_EQ(live_statements(db_), 0);
}

TEST_F(SqliteWrapperTest, StatementBindsExecutesAndRebinds) {
    CppSQLite3Exception err;
    CppSQLite3Statement ins =
        db_.PrepareStatement("INSERT INTO t (a, b, c) VALUES (?, ?, ?)", &err);
    // One prepared statement serves all the rows. There is no Reset between rounds, so Execute
    // must leave the statement ready for new values: SQLite refuses to bind while a run is still
    // open. The text stays alive until Execute has returned.
    for (int i = 20; i < 23; ++i) {
        std::string text = "v" + std::to_string(i);
        ins.BindInt(1, i, &err);
        ins.BindText(2, text.c_str(), &err);
        ins.BindBlob(3, text.data(), static_cast<int>(text.size()), &err);
        EXPECT_EQ(ins.Execute(&err), 1);
    }
    ins.BindInt64(1, 5000000000LL, &err);
    ins.BindNull(2, &err);
    ins.BindDouble(3, 2.5, &err);
    EXPECT_EQ(ins.Execute(&err), 1);
    EXPECT_EQ(err.Code(), 0) << err.Message();
    // Three fixture rows, three from the loop and this one make 7. Column a is UNIQUE but not the
    // primary key, so its value 5000000000 does not become the row id.
    EXPECT_EQ(db_.LastInsertRowId(), 7);
    // quote() makes the stored type visible: 'v20' is text, while X'763230' is a blob with the
    // bytes of v, 2 and 0. The last row needs BindInt64, as 5000000000 does not fit in 32 bits.
    EXPECT_EQ(sqlite3_cli(dir_.File("test.db"),
                          "SELECT a, quote(b), quote(c) FROM t WHERE a >= 20 ORDER BY a;"),
              "20|'v20'|X'763230'\n21|'v21'|X'763231'\n22|'v22'|X'763232'\n"
              "5000000000|NULL|2.5\n");

    CppSQLite3Statement upd = db_.PrepareStatement("UPDATE t SET b = ? WHERE a < ?");
    upd.BindText(1, "x");
    upd.BindInt(2, 3);
    EXPECT_EQ(upd.Execute(), 2);

    // A bad parameter number reports SQLite's code with the wrapper's text.
    CppSQLite3Exception e1, e2, e3;
    // The statement has two parameters, numbered from 1, so 9, 0 and 3 all miss. Separate holders
    // keep the three messages apart.
    EXPECT_EQ(upd.BindInt(9, 1, &e1), SQLITE_RANGE);
    EXPECT_STREQ(e1.Message(), "SQLITE_RANGE[25]: Error binding int param");
    EXPECT_EQ(upd.BindText(0, "x", &e2), SQLITE_RANGE);
    EXPECT_STREQ(e2.Message(), "SQLITE_RANGE[25]: Error binding string param");
    EXPECT_EQ(upd.BindNull(3, &e3), SQLITE_RANGE);
    EXPECT_STREQ(e3.Message(), "SQLITE_RANGE[25]: Error binding NULL param");
}

TEST_F(SqliteWrapperTest, StatementFailuresKeepHolderFailed) {
    CppSQLite3Exception err;
    CppSQLite3Statement ins = db_.PrepareStatement("INSERT INTO t (a) VALUES (?)", &err);
    ins.BindInt(1, 1, &err);
    EXPECT_EQ(ins.Execute(&err), -1);
    EXPECT_EQ(err.Code(), SQLITE_CONSTRAINT_UNIQUE);
    // The statement was reset and runs again with a new value.
    ins.BindInt(1, 30, &err);
    EXPECT_EQ(ins.Execute(&err), 1);
    // The second run worked, yet the holder still shows the first failure. Callers can pass one
    // holder through many calls and look at it once at the end, but must not read it as the state
    // of the last call.
    EXPECT_EQ(err.Code(), SQLITE_CONSTRAINT_UNIQUE);

    // A row-producing statement is no success and does not clear the holder.
    CppSQLite3Statement sel = db_.PrepareStatement("SELECT a FROM t");
    // Execute is for statements that return no rows. A row makes it return -1 with SQLITE_ROW in
    // the holder, replacing the constraint error.
    EXPECT_EQ(sel.Execute(&err), -1);
    EXPECT_EQ(err.Code(), SQLITE_ROW);

    CppSQLite3Exception prep;
    // Bad SQL is reported at prepare time, but a statement object still comes back. Executing it
    // gives the wrapper's null pointer error, not the syntax error again.
    CppSQLite3Statement bad = db_.PrepareStatement("SELEC 1", &prep);
    EXPECT_EQ(prep.Code(), SQLITE_ERROR);
    CppSQLite3Exception run;
    EXPECT_EQ(bad.Execute(&run), -1);
    EXPECT_STREQ(run.Message(), "CPPSQLITE_ERROR[1000]: Null Virtual Machine pointer");
}

TEST_F(SqliteWrapperTest, StatementQueryBorrowsStatement) {
    CppSQLite3Statement sel = db_.PrepareStatement("SELECT b FROM t WHERE a >= ? ORDER BY a");
    for (int start : {2, 3}) {
        sel.BindInt(1, start);
        CppSQLite3Query q = sel.ExecuteQuery();
        int rows = 0;
        while (!q.Eof()) {
            ++rows;
            q.NextRow();
        }
        // Start 2 matches rows 2 and 3, start 3 just row 3, which gives 4 - 2 = 2 and 4 - 3 = 1.
        EXPECT_EQ(rows, 4 - start);
        // The statement must be reset before the next BindInt, since SQLite rejects a bind on a
        // statement that was stepped and not reset.
        sel.Reset();
    }
    // Both queries are gone by now, and the statement they borrowed is still alive. Only its
    // owner's Finalize brings the count to 0.
    EXPECT_EQ(live_statements(db_), 1);
    sel.Finalize();
    EXPECT_EQ(live_statements(db_), 0);
}

// The statement owns what its query borrows: a step that fails in the middle
// of the rows ends the query and leaves the statement to its owner, which
// runs it again and finalizes it once (AddressSanitizer catches a second
// finalize).
TEST_F(SqliteWrapperTest, BorrowedQueryFailingMidwayLeavesStatementToOwner) {
    CppSQLite3Statement sel = db_.PrepareStatement(
        "SELECT CASE WHEN a = ? THEN abs(-9223372036854775807 - 1) ELSE a END FROM t "
        "ORDER BY a");
    // With 2 the query returns row 1 and then fails on row 2. With 99 no row matches, so the same
    // statement must deliver all three rows after its earlier failure.
    for (int failing : {2, 99}) {
        CppSQLite3Exception err;
        sel.BindInt(1, failing, &err);
        CppSQLite3Query q = sel.ExecuteQuery(&err);
        int rows = 0;
        while (!q.Eof()) {
            ++rows;
            q.NextRow(&err);
        }
        if (failing == 2) {
            EXPECT_EQ(rows, 1);
            EXPECT_STREQ(err.Message(), "SQLITE_ERROR[1]: integer overflow");
        } else {
            EXPECT_EQ(rows, 3);
            EXPECT_EQ(err.Code(), 0);
        }
        // Finalizing a borrowed query lets go of the statement without destroying it, which is why
        // one is still live after the loop.
        q.Finalize(&err);
        sel.Reset();
    }
    EXPECT_EQ(live_statements(db_), 1);
    CppSQLite3Exception fin;
    sel.Finalize(&fin);
    EXPECT_EQ(fin.Code(), 0);
    EXPECT_EQ(live_statements(db_), 0);
}

TEST_F(SqliteWrapperTest, MovesFinalizeOwnedStatements) {
    CppSQLite3Query q = db_.ExecuteQuery("SELECT a FROM t");
    EXPECT_EQ(live_statements(db_), 1);
    // The assignment has to finalize the statement that q held before. If it merely overwrote it,
    // the count would be 2 and the connection could not close cleanly.
    q = db_.ExecuteQuery("SELECT b FROM t");
    EXPECT_EQ(live_statements(db_), 1);
    CppSQLite3Query moved(std::move(q));
    // The source of a move reads as ended and no longer owns the statement, so it is finalized
    // once, through the new owner.
    EXPECT_TRUE(q.Eof());
    EXPECT_FALSE(moved.Eof());
    moved.Finalize();
    EXPECT_TRUE(moved.Eof());
    EXPECT_EQ(live_statements(db_), 0);

    CppSQLite3Statement s = db_.PrepareStatement("SELECT 1");
    s = db_.PrepareStatement("SELECT 2");
    EXPECT_EQ(live_statements(db_), 1);
}

TEST_F(SqliteWrapperTest, CloseWithLiveStatementReportsBusyWithoutLeaking) {
    CppSQLite3Statement s = db_.PrepareStatement("SELECT a FROM t");
    // Close gives up the connection even when it reports SQLITE_BUSY, so the code is a notice that
    // statements were left, not a request to call Close again.
    EXPECT_EQ(db_.Close(), SQLITE_BUSY);
    EXPECT_FALSE(db_.IsOpen());
    // The statement still finalizes; SQLite then frees the connection.
    s.Finalize();
}

TEST_F(SqliteWrapperTest, ExistenceProbes) {
    // Execute returns -1 on failure. SQLite's change count is not reset by CREATE statements and
    // may still show the fixture's last INSERT, so the test asks for no exact number.
    ASSERT_GE(db_.Execute("CREATE INDEX idx_b ON t(b); CREATE TABLE [it's] (x)"), 0);
    EXPECT_TRUE(db_.TableExists("t"));
    EXPECT_TRUE(db_.TableExists("it's"));
    // Pasted unescaped into a query, this name would turn the condition into one that is true for
    // any row. It must be treated as plain text and match nothing.
    EXPECT_FALSE(db_.TableExists("t' OR '1'='1"));
    EXPECT_FALSE(db_.TableExists("idx_b"));
    EXPECT_TRUE(db_.ColumnExists("t", "c"));
    EXPECT_FALSE(db_.ColumnExists("t", "d"));
    EXPECT_FALSE(db_.ColumnExists("nosuch", "a"));
    EXPECT_TRUE(db_.IndexExists("idx_b"));
    EXPECT_FALSE(db_.IndexExists("idx_c"));
    EXPECT_FALSE(db_.IndexExists("x') ; DROP TABLE t; --"));
    // Confirms that the DROP TABLE in the name above was not run.
    EXPECT_TRUE(db_.TableExists("t"));
}

TEST_F(SqliteWrapperTest, QueryTableReadsWholeResult) {
    CppSQLite3Exception err;
    CppSQLite3Table table = db_.QueryTable("SELECT a, b FROM t ORDER BY a", &err);
    ASSERT_EQ(table.RowCount(), 3);
    ASSERT_EQ(table.FieldCount(), 2);
    EXPECT_STREQ(table.FieldName(1), "b");
    // A new table stands on row 0, so values can be read without calling SetRow first.
    EXPECT_STREQ(table.FieldValue(1), "one");
    table.SetRow(1, &err);
    EXPECT_TRUE(table.FieldIsNull("b"));
    EXPECT_STREQ(table.GetString("b", "none"), "none");
    EXPECT_EQ(table.GetInt(0), 2);
    table.SetRow(2);
    EXPECT_DOUBLE_EQ(table.GetDouble("a"), 3.0);
    EXPECT_EQ(err.Code(), 0);

    // Rows are numbered from 0, so with three rows 3 is the first bad index. The holder was still
    // clean up to here, as the check before shows.
    table.SetRow(3, &err);
    EXPECT_STREQ(err.Message(), "CPPSQLITE_ERROR[1000]: Invalid row index requested");
    CppSQLite3Exception name_err;
    EXPECT_EQ(table.FieldValue("z", &name_err), nullptr);
    EXPECT_STREQ(name_err.Message(), "CPPSQLITE_ERROR[1000]: Invalid field name requested");

    // A failed query still returns a table object, but one without results. Reading from it
    // reports the missing results, while the SQL error stays in the holder given to QueryTable.
    CppSQLite3Exception bad;
    CppSQLite3Table failed = db_.QueryTable("SELECT * FROM nosuch", &bad);
    EXPECT_STREQ(bad.Message(), "SQLITE_ERROR[1]: no such table: nosuch");
    CppSQLite3Exception null_err;
    EXPECT_EQ(failed.FieldValue(0, &null_err), nullptr);
    EXPECT_STREQ(null_err.Message(), "CPPSQLITE_ERROR[1000]: Null Results pointer");
}

TEST_F(SqliteWrapperTest, TraceSeesStatements) {
    std::vector<std::string> traced;
    // The lambda captures nothing, so that it can serve as a C callback, and reaches the vector
    // through the context pointer. The vector must therefore outlive the statements run while the
    // trace is set. The fixture's own statements ran earlier and do not appear.
    db_.SetTrace(
        [](unsigned, void* context, void* stmt, void*) {
            static_cast<std::vector<std::string>*>(context)->push_back(
                sqlite3_sql(static_cast<sqlite3_stmt*>(stmt)));
            return 0;
        },
        &traced);
    db_.Execute("DELETE FROM t WHERE a = 3");
    EXPECT_EQ(traced, std::vector<std::string>{"DELETE FROM t WHERE a = 3"});
}

TEST(SqlTextBuffer, QuotesLiterals) {
    SqlTextBuffer sql;
    // %Q adds the surrounding quotes and writes NULL for a null pointer, while %q just doubles the
    // quotes inside and relies on those in the format.
    EXPECT_STREQ(sql.Format("SELECT %Q, %Q, '%q'", "O'Neil", nullptr, "a'b"),
                 "SELECT 'O''Neil', NULL, 'a''b'");
    sql.Clear();
    EXPECT_STREQ(sql.Text(), "");
}

TEST(SqlBlobBuffer, EncodesWithoutNulOrQuoteAndRoundTrips) {
    std::vector<std::vector<unsigned char>> inputs = {
        {},
        {0},
        {39, 39, 0, 1},
        {0xff, 0x00, 0x01, 0x02, 0x27, 0x28},
    };
    std::vector<unsigned char> all;
    // Adds 512 bytes in which each of the 256 values occurs twice. Whatever offset is subtracted,
    // some byte then lands on zero and some on the quote, so the encoder cannot get by on the
    // offset alone.
    for (int i = 0; i < 256; ++i) {
        all.push_back(static_cast<unsigned char>(i));
        all.push_back(static_cast<unsigned char>(255 - i));
    }
    inputs.push_back(all);
    for (const auto& input : inputs) {
        SqlBlobBuffer encoder;
        encoder.SetBinary(input.data(), input.size());
        std::string encoded = encoder.GetEncoded();
        EXPECT_EQ(encoded.find('\0'), std::string::npos);
        EXPECT_EQ(encoded.find('\''), std::string::npos);
        SqlBlobBuffer decoder;
        // The decoder receives a C string without a length, so a zero byte inside the encoded text
        // would cut it short. A quote would end the SQL literal around it.
        decoder.SetEncoded(encoded.c_str());
        size_t length = 0;
        const unsigned char* bytes = decoder.GetBinary(length);
        EXPECT_EQ(std::vector<unsigned char>(bytes, bytes + length), input);
    }
    EXPECT_EQ(blob_escape(nullptr, 0), "x");
    // The offset is the lowest value hit by no byte: {1} is hit by 1 (x = 0)
    // and so the first free offset is 2, writing 1 - 2 = 255.
    const unsigned char one[] = {1};
    EXPECT_EQ(blob_escape(one, 1), "\x02\xff");

    SqlBlobBuffer broken;
    // The first byte is the offset, 5, and the pair 1, 9 after it is what the decoder rejects. The
    // length starts at 99 to show that a failure sets it to 0.
    broken.SetEncoded("\x05\x01\x09");
    CppSQLite3Exception err;
    size_t length = 99;
    EXPECT_EQ(broken.GetBinary(length, &err), nullptr);
    EXPECT_EQ(length, 0u);
    EXPECT_STREQ(err.Message(), "CPPSQLITE_ERROR[1000]: Cannot decode binary");
}

}  // namespace
