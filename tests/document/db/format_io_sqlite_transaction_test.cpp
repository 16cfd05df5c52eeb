// The transaction model of the SQLite format, shared and read-only access,
// copies of the open database, exports and the own-file decision; the
// sqlite3 program plays the second connection.

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "document/db/format_io_sqlite.h"
#include "tests/document/db/sqlite_format_test_support.h"

namespace {

namespace fs = std::filesystem;
using qbtest::TempDir;
using sqltest::cli;

constexpr const char* kParentTitle = "SELECT note_title FROM notes WHERE note_id='P'";

class SqliteTransactionTest : public ::testing::Test {
  protected:
    void SetUp() override {
        sqltest::register_format();
        path_ = dir_.File("ops.qbdb");
        ASSERT_EQ(sqltest::build_fixture("v19_ops", path_), "");
    }

    NoteNode& Parent(NoteDocument& doc) { return doc.notes[doc.GetIdxFromID("P")]; }

    void Retitle(NoteDocument& doc, const std::string& title) {
        Parent(doc).title = title;
        ASSERT_TRUE(sqltest::format_of(doc)->UpdateNode(Parent(doc), kFieldTitle, false, nullptr));
    }

    TempDir dir_;
    std::string path_;
};

TEST_F(SqliteTransactionTest, EditIsInvisibleBeforeSaveVisibleAfterAndGoneWhenClosedUnsaved) {
    NoteDocument doc;
    ASSERT_EQ(sqltest::load(doc, path_, true), kLoadOk);
    Retitle(doc, "Edited");
    EXPECT_EQ(cli(path_, kParentTitle), "Parent");
    ASSERT_EQ(sqltest::format_of(doc)->Save(path_, sqltest::walk_all(doc)), kSaveOk);
    EXPECT_EQ(cli(path_, kParentTitle), "Edited");
    Retitle(doc, "Unsaved");
    doc.SetFormatIO(nullptr);
    EXPECT_EQ(cli(path_, kParentTitle), "Edited");
    EXPECT_FALSE(fs::exists(path_ + "-journal"));
}

TEST_F(SqliteTransactionTest, ExclusiveAccessKeepsOtherConnectionsOut) {
    NoteDocument doc;
    ASSERT_EQ(sqltest::load(doc, path_, false), kLoadOk);
    EXPECT_NE(cli(path_, kParentTitle).find("locked"), std::string::npos);
    doc.SetFormatIO(nullptr);
    EXPECT_EQ(cli(path_, kParentTitle), "Parent");
}

TEST_F(SqliteTransactionTest, FileHeldByAnotherConnectionOpensReadOnlyAndRefusesWrites) {
    // Another connection writes: it holds the file's reserved lock, so the
    // exclusive probe fails (after the busy time-out) while reading works.
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(path_.c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);

    NoteDocument refused;
    EXPECT_EQ(sqltest::load(refused, path_, false), kLoadLocked);
    refused.SetFormatIO(nullptr);

    NoteDocument doc;
    ASSERT_EQ(sqltest::load(doc, path_, true), kLoadOk);
    FormatIO_Sqlite* format = sqltest::format_of(doc);
    EXPECT_TRUE(format->IsReadOnly());
    EXPECT_EQ(Parent(doc).title, "Parent");
    qbtest::LogCapture log(2);
    Parent(doc).title = "Sneaked";
    EXPECT_FALSE(format->UpdateNode(Parent(doc), kFieldTitle, false, nullptr));
    format->OnNodeDeleted(doc.notes[doc.GetIdxFromID("C0")], true);
    EXPECT_TRUE(log.Contains("write refused, the document is read-only"));

    // Once the other connection is gone nothing of the refused writes is in
    // the file, and a save has no transaction to commit.
    ASSERT_EQ(sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(other);
    EXPECT_EQ(format->Save(path_, sqltest::walk_all(doc)), kSaveCommitFailed);
    EXPECT_EQ(cli(path_, kParentTitle), "Parent");
    EXPECT_EQ(cli(path_, "SELECT count(*) FROM notes"), "4");
    EXPECT_EQ(cli(path_, "SELECT count(*) FROM deletions"), "0");
}

TEST_F(SqliteTransactionTest, BackupCommitsCopiesAndGoesOnInANewTransaction) {
    NoteDocument doc;
    ASSERT_EQ(sqltest::load(doc, path_, false), kLoadOk);
    FormatIO_Sqlite* format = sqltest::format_of(doc);
    Retitle(doc, "Before backup");
    // An older database at the target is replaced; a file that is no
    // database is refused and left as it was.
    const std::string copy = dir_.File("copy.qbdb");
    ASSERT_EQ(sqltest::build_fixture("v01", copy), "");
    ASSERT_TRUE(format->BackupTo(copy));
    const std::string text = dir_.File("text.qbdb");
    qbtest::write_file(text, "not a database");
    EXPECT_FALSE(format->BackupTo(text));
    EXPECT_EQ(qbtest::read_file(text), "not a database");
    EXPECT_EQ(cli(copy, kParentTitle), "Before backup");
    EXPECT_EQ(cli(copy, "PRAGMA integrity_check"), "ok");

    // The document's own file, under any name, is never a backup target.
    const std::string link = dir_.File("link.qbdb");
    fs::create_symlink(path_, link);
    EXPECT_FALSE(format->BackupTo(link));
    const std::string missing = dir_.File("no/such/folder/copy.qbdb");
    EXPECT_FALSE(format->BackupTo(missing));
    EXPECT_FALSE(fs::exists(missing));

    Retitle(doc, "After backup");
    doc.SetFormatIO(nullptr);
    EXPECT_EQ(cli(path_, kParentTitle), "Before backup");
}

TEST_F(SqliteTransactionTest, OwnFileIsKnownByDeviceAndInodeNotByPathText) {
    NoteDocument doc;
    ASSERT_EQ(sqltest::load(doc, path_, true), kLoadOk);
    FormatIO_Sqlite* format = sqltest::format_of(doc);
    const std::string hard = dir_.File("hard.qbdb");
    fs::create_hard_link(path_, hard);
    Retitle(doc, "Through a link");
    // A save under the other name commits into the open database instead of
    // exporting over it.
    ASSERT_EQ(format->Save(hard, sqltest::walk_all(doc)), kSaveOk);
    EXPECT_EQ(format->GetDatabasePath(), path_);
    EXPECT_EQ(cli(path_, kParentTitle), "Through a link");
    EXPECT_EQ(cli(path_, "SELECT count(*) FROM notes"), "4");
}

TEST_F(SqliteTransactionTest, ExportResultsAndTheConnectionAfterwards) {
    NoteDocument doc;
    ASSERT_EQ(sqltest::load(doc, path_, true), kLoadOk);

    // An existing target that is not writable.
    const std::string locked = dir_.File("locked.qbdb");
    qbtest::write_file(locked, "keep me");
    fs::permissions(locked, fs::perms::owner_read);
    EXPECT_EQ(sqltest::export_document(doc, locked), kSaveTargetReadOnly);
    EXPECT_EQ(qbtest::read_file(locked), "keep me");

    // A target that cannot be created leaves nothing behind.
    const std::string nowhere = dir_.File("absent/doc.qbdb");
    EXPECT_EQ(sqltest::export_document(doc, nowhere), kSaveNoFile);
    EXPECT_FALSE(fs::exists(nowhere + ".part"));

    // A clone whose source is not written: the base host cancels; the half
    // written file goes.
    const std::string cancelled = dir_.File("cancelled.qbdb");
    DocumentWalk branch;
    branch.Init(&doc, nullptr, kWalkBranch, doc.GetIdxFromID("C2"), false);
    EXPECT_EQ(sqltest::new_format()->Save(cancelled, branch), kSaveCancelled);
    EXPECT_FALSE(fs::exists(cancelled));
    EXPECT_FALSE(fs::exists(cancelled + ".part"));

    // A branch: its root becomes a top-level note at position 0; the object
    // goes on with the new file at full synchronous safety.
    const std::string written = dir_.File("branch.qbdb");
    branch.Init(&doc, nullptr, kWalkBranch, doc.GetIdxFromID("C1"), false);
    std::unique_ptr<FormatIO_Sqlite> exporter = sqltest::new_format();
    ASSERT_EQ(exporter->Save(written, branch), kSaveOk);
    EXPECT_EQ(exporter->GetDatabasePath(), written);
    EXPECT_TRUE(exporter->InTransaction());
    CppSQLite3Query sync = exporter->Database().ExecuteQuery("PRAGMA synchronous");
    EXPECT_EQ(sync.GetInt(0, -1), 2);
    sync.Finalize();
    exporter.reset();
    EXPECT_EQ(cli(written, "SELECT note_id || ':' || note_pid || ':' || note_pos FROM notes_tree"),
              "C1::0");
    EXPECT_EQ(cli(written, "SELECT count(*) FROM attachments"), "3");
    EXPECT_FALSE(fs::exists(written + ".part"));
}

TEST_F(SqliteTransactionTest, CopyUnderANewNameLeavesTheSourceDocumentAndFileUntouched) {
    ASSERT_EQ(cli(path_, "INSERT INTO deletions (note_id) VALUES ('OLD')"), "");
    for (bool adopt : {false, true}) {
        SCOPED_TRACE(adopt ? "adopt" : "copy");
        NoteDocument doc;
        ASSERT_EQ(doc.Load(path_, "", 0, true, false, -1), kLoadOk);
        ASSERT_EQ(doc.doc_id, "UIDOPS");
        const std::string copy = dir_.File(adopt ? "adopted.qbdb" : "copy.qbdb");
        DocumentWalk walk = sqltest::walk_all(doc);
        ASSERT_EQ(doc.Save(copy, walk, adopt, 0, "", "", 0, 0, false), kSaveOk);
        if (!adopt) {
            EXPECT_EQ(doc.doc_id, "UIDOPS");
            EXPECT_EQ(doc.deleted_note_ids, std::set<std::string>{"OLD"});
        } else {
            EXPECT_NE(doc.doc_id, "UIDOPS");
            EXPECT_TRUE(doc.deleted_note_ids.empty());
        }
        doc.Close(true);
        EXPECT_EQ(cli(path_, "SELECT opt_value FROM options WHERE opt_name='doc_UID'"), "UIDOPS");
        EXPECT_EQ(cli(path_, "SELECT note_id FROM deletions"), "OLD");
        const std::string copy_id =
            cli(copy, "SELECT opt_value FROM options WHERE opt_name='doc_UID'");
        EXPECT_NE(copy_id, "UIDOPS");
        EXPECT_EQ(copy_id.size(), 22u);
        EXPECT_EQ(cli(copy, "SELECT count(*) FROM deletions"), "0");
        EXPECT_EQ(cli(copy, "SELECT count(*) FROM notes"), "4");
    }
}

}  // namespace
