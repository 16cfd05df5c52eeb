// Copies of database files taken through SQLite: after a writer was killed
// mid-transaction (a hot journal) or with committed pages only in its
// write-ahead log, the copy is the last committed state, plain or encrypted,
// while a raw copy of the file is not; and the lock taken for the copy keeps
// writers out.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <string>

#include "document/db/cpp_sqlite3_db.h"
#include "document/db/database_snapshot.h"
#include "tests/support/test_support.h"

namespace {

using qbtest::TempDir;

constexpr int kRows = 300;
constexpr int kRowBytes = 3000;

bool exists(const std::string& path) {
    return ::access(path.c_str(), F_OK) == 0;
}

// A connection to |path|, keyed with |password| when it is not empty.
bool open_db(CppSQLite3DB& db, const std::string& path, const std::string& password) {
    return db.Open(path.c_str()) && (password.empty() || db.Key(password.c_str()));
}

std::string scalar_text(CppSQLite3DB& db, const char* sql) {
    CppSQLite3Exception err;
    CppSQLite3Query q = db.ExecuteQuery(sql, &err);
    if (err.Code() != 0) {
        return std::string("error: ") + err.Message();
    }
    return q.Eof() ? "" : q.GetString(0, "");
}

// kRows rows of kRowBytes bytes, each starting with |tag|, committed.
void make_database(const std::string& path, const std::string& password, const char* tag) {
    CppSQLite3DB db;
    ASSERT_TRUE(open_db(db, path, password));
    ASSERT_GE(db.Execute("CREATE TABLE t(id INTEGER PRIMARY KEY, v BLOB)"), 0);
    ASSERT_GE(db.Execute("BEGIN"), 0);
    const std::string sql = "INSERT INTO t(v) SELECT '" + std::string(tag) +
                            "' || hex(randomblob(" + std::to_string(kRowBytes / 2) +
                            ")) FROM (WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM "
                            "c WHERE n < " +
                            std::to_string(kRows) + ") SELECT n FROM c)";
    ASSERT_EQ(db.Execute(sql.c_str()), kRows);
    ASSERT_GE(db.Execute("COMMIT"), 0);
}

// What the rows of |path| hold: "<rows with tag old>/<rows with tag new>"
// and the integrity check's answer.
std::string contents(const std::string& path, const std::string& password) {
    CppSQLite3DB db;
    if (!open_db(db, path, password)) {
        return "cannot open";
    }
    return scalar_text(db,
                       "SELECT (SELECT count(*) FROM t WHERE substr(v, 1, 3) = 'old') || '/' "
                       "|| (SELECT count(*) FROM t WHERE substr(v, 1, 3) = 'new')") +
           " " + scalar_text(db, "PRAGMA integrity_check");
}

// Copies |path| through a DatabaseSnapshot into |copy|.
bool snapshot_to(const std::string& path, const std::string& copy, std::string& error) {
    DatabaseSnapshot snapshot;
    CppSQLite3Exception err;
    if (!snapshot.Open(path, &err)) {
        error = err.Message();
        return false;
    }
    const int fd = ::open(copy.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const bool copied = fd >= 0 && snapshot.CopyTo(fd, &err);
    if (fd >= 0) {
        ::close(fd);
    }
    error = copied ? "" : err.Message();
    return copied;
}

TEST(DatabaseSnapshot, CopyAfterAKilledWriterIsTheLastCommit) {
    for (const std::string password : {"", "snapshot password"}) {
        SCOPED_TRACE(password.empty() ? "plain" : "encrypted");
        TempDir dir;
        const std::string path = dir.File("doc.qbdb");
        make_database(path, password, "old");
        const std::string committed = std::to_string(kRows) + "/0 ok";
        ASSERT_EQ(contents(path, password), committed);

        // A writer whose transaction outgrew its page cache has written
        // pages of it into the file; its journal holds the old ones.
        ASSERT_TRUE(qbtest::run_until_killed([&](const auto& hold) {
            CppSQLite3DB db;
            if (open_db(db, path, password) && db.Execute("PRAGMA cache_size=8") >= 0 &&
                db.Execute("BEGIN") >= 0 &&
                db.Execute("UPDATE t SET v = 'new' || hex(randomblob(length(v)))") == kRows) {
                hold();
            }
        }));
        ASSERT_TRUE(has_unrecovered_side_files(path));
        // The file's bytes alone are not the database.
        const std::string raw = dir.File("raw.qbdb");
        qbtest::write_file(raw, qbtest::read_file(path));
        ASSERT_NE(contents(raw, password), committed);

        const std::string copy = dir.File("copy.qbdb");
        std::string error;
        ASSERT_TRUE(snapshot_to(path, copy, error)) << error;
        EXPECT_EQ(contents(copy, password), committed);
        EXPECT_FALSE(exists(path + "-journal"));
        // The copy is the stored file's bytes: still encrypted when it was.
        EXPECT_EQ(qbtest::read_file(copy), qbtest::read_file(path));
        EXPECT_EQ(qbtest::read_file(copy).compare(0, 15, "SQLite format 3") == 0, password.empty());
    }
}

TEST(DatabaseSnapshot, CopyHoldsWhatOnlyTheWriteAheadLogHeld) {
    TempDir dir;
    const std::string path = dir.File("doc.qbdb");
    make_database(path, "", "old");
    ASSERT_TRUE(qbtest::run_until_killed([&](const auto& hold) {
        CppSQLite3DB db;
        if (db.Open(path.c_str()) && db.Execute("PRAGMA journal_mode=WAL") >= 0 &&
            db.Execute("PRAGMA wal_autocheckpoint=0") >= 0 &&
            db.Execute("UPDATE t SET v = 'new' || v") == kRows) {
            hold();
        }
    }));
    ASSERT_TRUE(has_unrecovered_side_files(path));
    const std::string raw = dir.File("raw.qbdb");
    qbtest::write_file(raw, qbtest::read_file(path));
    ASSERT_NE(contents(raw, ""), "0/" + std::to_string(kRows) + " ok");

    const std::string copy = dir.File("copy.qbdb");
    std::string error;
    ASSERT_TRUE(snapshot_to(path, copy, error)) << error;
    EXPECT_EQ(contents(copy, ""), "0/" + std::to_string(kRows) + " ok");
    EXPECT_FALSE(exists(path + "-wal"));
    EXPECT_FALSE(exists(path + "-shm"));
}

TEST(DatabaseSnapshot, LockKeepsWritersOutUntilTheCopyEnds) {
    TempDir dir;
    const std::string path = dir.File("doc.qbdb");
    make_database(path, "", "old");
    CppSQLite3DB writer;
    ASSERT_TRUE(writer.Open(path.c_str()));
    writer.SetBusyTimeout(0);
    // A writer under way (its journal live, the reserved lock held) is no
    // hot journal: the copy may go on, and the file is the last commit.
    ASSERT_GE(writer.Execute("BEGIN IMMEDIATE"), 0);
    ASSERT_EQ(writer.Execute("DELETE FROM t WHERE id <= 10"), 10);
    {
        DatabaseSnapshot snapshot;
        CppSQLite3Exception err;
        ASSERT_TRUE(snapshot.Open(path, &err)) << err.Message();
        CppSQLite3Exception commit_err;
        EXPECT_LT(writer.Execute("COMMIT", &commit_err), 0);
        EXPECT_EQ(commit_err.Code() & 0xff, SQLITE_BUSY);
        const std::string copy = dir.File("copy.qbdb");
        const int fd = ::open(copy.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        EXPECT_TRUE(snapshot.CopyTo(fd, &err)) << err.Message();
        ::close(fd);
        EXPECT_EQ(contents(copy, ""), std::to_string(kRows) + "/0 ok");
    }
    EXPECT_GE(writer.Execute("COMMIT"), 0);
    writer.Close();
    EXPECT_EQ(contents(path, ""), std::to_string(kRows - 10) + "/0 ok");
}

TEST(DatabaseSnapshot, RecoveryRemovesEmptyLeftoversAndCreatesNothing) {
    TempDir dir;
    const std::string path = dir.File("doc.qbdb");
    make_database(path, "", "old");
    // What a crash can leave that SQLite ignores: a journal whose header
    // was never written, an empty log and a lone index.
    qbtest::write_file(path + "-journal", std::string(512, '\0'));
    qbtest::write_file(path + "-wal", "");
    qbtest::write_file(path + "-shm", std::string(32768, '\0'));
    CppSQLite3Exception err;
    ASSERT_TRUE(recover_database_file(path, &err)) << err.Message();
    for (const char* suffix : kDatabaseSideSuffixes) {
        EXPECT_FALSE(exists(path + suffix)) << suffix;
    }
    EXPECT_EQ(contents(path, ""), std::to_string(kRows) + "/0 ok");

    // A file that is no database is copied as it is; a missing one is not
    // made.
    const std::string junk = dir.File("junk.qbdb");
    qbtest::write_file(junk, std::string(10000, 'j'));
    const std::string copy = dir.File("copy");
    std::string error;
    ASSERT_TRUE(snapshot_to(junk, copy, error)) << error;
    EXPECT_EQ(qbtest::read_file(copy), qbtest::read_file(junk));
    const std::string missing = dir.File("missing.qbdb");
    EXPECT_FALSE(snapshot_to(missing, copy, error));
    EXPECT_FALSE(exists(missing));
}

}  // namespace
