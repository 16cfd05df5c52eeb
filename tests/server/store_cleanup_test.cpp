/*
 * Checks the start-up cleaning of the document store: which names count as leftovers, what is
 * removed and what must stay. The fixture builds a store with files named by documents, files no
 * document names, cut uploads, and links and folders whose names look right. clean_document_store
 * is then run on it, and the tests look at the folders and the log. A failed listing of the
 * documents or a lock held by another server must hold the removal back.
 */
#include "server/store_cleanup.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "document/db/cpp_sqlite3_db.h"
#include "server/server_storage.h"
#include "tests/server/server_test_util.h"

namespace {

namespace fs = std::filesystem;
using qbtest::LogCapture;
using qbtest::read_file;
using qbtest::sqlite3_cli;
using qbtest::TempDir;
using qbtest::write_file;

constexpr char kNamed[] = "0123456789abcdef.qbz";
constexpr char kNamedPartLike[] = "1111111111111111.part";  // a document "x.part"
constexpr char kOrphan[] = "fedcba9876543210.qbdb";
constexpr char kOrphanBare[] = "aaaaaaaaaaaaaaaa";
// The stored name above with ".part" added: the cut copy must go while the finished file beside it
// stays.
constexpr char kCutWrite[] = "0123456789abcdef.qbz.part";

// A leftover name is 16 lower-case hex digits, then at most one extension, then at most one
// ".part". In "0123456789abcdef.part.part" the first ".part" counts as the extension; after ".qbd"
// a second ".part" is one too many.
TEST(StoreCleanup, LeftoverNamesAreOnlyTheStoresOwnForm) {
    const struct {
        const char* name;
        bool leftover;
    } cases[] = {
        {"0123456789abcdef", true},
        {"0123456789abcdef.qbd", true},
        {"0123456789abcdef.qbd.part", true},
        {"0123456789abcdef.part", true},
        {"0123456789abcdef.part.part", true},
        {"0123456789abcdef.qbd.part.part", false},
        {"0123456789ABCDEF.qbd", false},
        {"0123456789abcde.qbd", false},
        {"SyncServer.db", false},
        {"temp", false},
        {".part", false},
        {"0123456789abcdef.", false},
        {"../0123456789abcdef", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_store_leftover_name(c.name), c.leftover) << c.name;
    }
}

TEST(StoreCleanup, SideFileNamesAreAStoredNameAndAJournalsSuffix) {
    const struct {
        const char* name;
        const char* stored;  // null: not a side file
    } cases[] = {
        {"0123456789abcdef.qbdb-journal", "0123456789abcdef.qbdb"},
        {"0123456789abcdef.qbde-wal", "0123456789abcdef.qbde"},
        {"0123456789abcdef-shm", "0123456789abcdef"},
        {"0123456789abcdef.qbdb-journal.part", nullptr},
        {"0123456789abcdef.qbdb-journal-journal", nullptr},
        {"0123456789ABCDEF.qbdb-journal", nullptr},
        {"SyncServer.db-journal", nullptr},
        {"-journal", nullptr},
    };
    for (const auto& c : cases) {
        std::string stored;
        // On a match the second argument receives the stored name without the suffix, which tells
        // whose journal it is.
        EXPECT_EQ(is_store_side_file_name(c.name, stored), c.stored != nullptr) << c.name;
        if (c.stored != nullptr) {
            EXPECT_EQ(stored, c.stored);
        }
        // The two tests of a name must not overlap here: a journal taken for a plain leftover
        // could be deleted before its document was recovered.
        EXPECT_FALSE(is_store_leftover_name(c.name)) << c.name;
    }
}

class StoreCleanupTest : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(Temp());
        ASSERT_TRUE(storage_.Open(dir_.File("SyncServer.db"), Store()));
        for (const char* file : {kNamed, kNamedPartLike}) {
            DocumentInfo doc;
            doc.name = "doc";
            ASSERT_GT(storage_.AddDocument(doc), 0);
            // Written straight into the row, because an upload would choose a name of its own and
            // the tests need fixed ones. AddDocument has set doc.id, which selects the row.
            ASSERT_EQ(sqlite3_cli(dir_.File("SyncServer.db"),
                                  "UPDATE DOCUMENTS SET FILE='" + std::string(file) +
                                      "' WHERE ID=" + std::to_string(doc.id)),
                      "");
            write_file(Store() + "/" + file, "named");
        }
        for (const char* file : {kOrphan, kOrphanBare, kCutWrite}) {
            write_file(Store() + "/" + file, "left over");
        }
        write_file(Store() + "/notes.txt", "not the store's");
        write_file(dir_.File("outside.qbd"), "outside");
        // The link and the folder below have names of the right form, so only their file type can
        // save them.
        fs::create_symlink(dir_.File("outside.qbd"), Store() + "/bbbbbbbbbbbbbbbb.qbd");
        fs::create_directory(Store() + "/cccccccccccccccc");
        // The length is chosen to be recognised in the log line, which gives the size of the
        // removed file.
        write_file(Temp() + "/dddddddddddddddd", std::string(5000, 'u'));  // cut upload
        write_file(Temp() + "/eeeeeeeeeeeeeeee.part", "u");
        write_file(Temp() + "/keep-me", "not the store's");
        fs::create_symlink(dir_.File("outside.qbd"), Temp() + "/ffffffffffffffff");
    }

    std::string Store() const { return dir_.File("sync"); }
    std::string Temp() const { return dir_.File("sync/temp"); }
    bool InStore(const std::string& name) const {
        // symlink_status looks at the entry itself. Following a link would report on its target,
        // and a link left behind could then seem gone.
        return fs::exists(fs::symlink_status(Store() + "/" + name));
    }
    bool InTemp(const std::string& name) const {
        return fs::exists(fs::symlink_status(Temp() + "/" + name));
    }

    TempDir dir_;
    ServerStorage storage_;
};

TEST_F(StoreCleanupTest, RemovesUnnamedStoreFilesAndCutUploadsOnly) {
    LogCapture log;
    clean_document_store(storage_, Temp());

    EXPECT_TRUE(InStore(kNamed));
    // Ends in ".part" like a cut write, but a document names it, and that decides.
    EXPECT_TRUE(InStore(kNamedPartLike));
    EXPECT_FALSE(InStore(kOrphan));
    EXPECT_FALSE(InStore(kOrphanBare));
    EXPECT_FALSE(InStore(kCutWrite));
    EXPECT_TRUE(InStore("notes.txt"));
    EXPECT_TRUE(InStore("bbbbbbbbbbbbbbbb.qbd"));  // a link: neither followed nor removed
    EXPECT_TRUE(InStore("cccccccccccccccc"));
    EXPECT_TRUE(InStore("temp"));
    EXPECT_EQ(read_file(dir_.File("outside.qbd")), "outside");
    EXPECT_FALSE(InTemp("dddddddddddddddd"));
    EXPECT_FALSE(InTemp("eeeeeeeeeeeeeeee.part"));
    EXPECT_TRUE(InTemp("keep-me"));
    EXPECT_TRUE(InTemp("ffffffffffffffff"));

    EXPECT_TRUE(
        log.Contains("> Removed leftover file " + Temp() + "/dddddddddddddddd (5000 bytes)\r\n"));
    EXPECT_TRUE(log.Contains("> Removed leftover file " + Store() + "/" + kOrphan));
    EXPECT_TRUE(log.Contains("Left alone in " + Store() +
                             ": bbbbbbbbbbbbbbbb.qbd is not a regular file\r\n"));
}

// A crash leaves a hot journal beside a database document that was being
// written: start-up rolls it back, as the document's next load would have.
// Journals of no document, or of a document SQLite never opens, are removed.
TEST_F(StoreCleanupTest, RecoversDocumentJournalsAndRemovesTheOthers) {
    constexpr char kDatabase[] = "2222222222222222.qbdb";
    constexpr char kQuiet[] = "3333333333333333.qbdb";
    for (const char* file : {kDatabase, kQuiet}) {
        DocumentInfo doc;
        doc.name = "doc.qbdb";
        ASSERT_GT(storage_.AddDocument(doc), 0);
        ASSERT_EQ(sqlite3_cli(dir_.File("SyncServer.db"),
                              "UPDATE DOCUMENTS SET FILE='" + std::string(file) +
                                  "' WHERE ID=" + std::to_string(doc.id)),
                  "");
        // 500 rows of 2000 bytes make about a megabyte, far more than the small page cache the
        // writer is given below.
        ASSERT_EQ(sqlite3_cli(Store() + "/" + file,
                              "CREATE TABLE t(v); INSERT INTO t SELECT zeroblob(2000) FROM "
                              "(WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c "
                              "WHERE n < 500) SELECT n FROM c)"),
                  "");
    }
    const std::string database = Store() + "/" + kDatabase;
    // A writer killed while its transaction had reached the file.
    ASSERT_TRUE(qbtest::run_until_killed([&](const auto& hold) {
        CppSQLite3DB db;
        // With a cache of 8 pages the deletion has to write changed pages to the file before any
        // commit, which makes the journal necessary for recovery. Deleting rows 11 to 500 must
        // report 490; hold() is reached only when each step has worked.
        if (db.Open(database.c_str()) && db.Execute("PRAGMA cache_size=8") >= 0 &&
            db.Execute("BEGIN") >= 0 && db.Execute("DELETE FROM t WHERE rowid > 10") == 490) {
            hold();
        }
    }));
    // Without the journal the rest of the test would prove nothing, so its presence is checked
    // first.
    ASSERT_TRUE(fs::exists(database + "-journal"));
    const std::string quiet = Store() + "/" + kQuiet;
    // A journal without a valid header holds nothing to roll back, so SQLite does not treat it as
    // hot.
    write_file(quiet + "-journal", std::string(512, '\0'));  // its header never written
    write_file(quiet + "-shm", std::string(32768, '\0'));
    write_file(Store() + "/4444444444444444.qbdb-journal", "of no document");
    // The stored file has the extension .qbz and is not a database, so its journal cannot belong
    // to a transaction.
    write_file(Store() + "/" + std::string(kNamed) + "-journal", "beside no database");
    fs::create_symlink(dir_.File("outside.qbd"), Store() + "/" + kNamedPartLike + "-journal");

    LogCapture log;
    clean_document_store(storage_, Temp());
    EXPECT_TRUE(log.Contains("> Recovered the document " + database + " from its journal\r\n"));
    // All 500 rows are back, so the unfinished deletion was undone and not kept in part.
    EXPECT_EQ(sqlite3_cli(database, "PRAGMA integrity_check; SELECT count(*) FROM t"), "ok\n500\n");
    EXPECT_TRUE(log.Contains("> Removed the empty journal files of " + quiet + "\r\n"));
    for (const std::string& name :
         {std::string(kDatabase) + "-journal", std::string(kQuiet) + "-journal",
          std::string(kQuiet) + "-shm", std::string("4444444444444444.qbdb-journal"),
          std::string(kNamed) + "-journal"}) {
        EXPECT_FALSE(InStore(name)) << name;
    }
    EXPECT_TRUE(log.Contains("> Removed leftover file " + Store() +
                             "/4444444444444444.qbdb-journal (14 bytes)\r\n"));
    EXPECT_TRUE(InStore(std::string(kNamedPartLike) + "-journal"));  // a link
    EXPECT_TRUE(InStore(kDatabase));
    EXPECT_TRUE(InStore(kQuiet));
}

// A listing that fails must not pass for "no document names a file".
TEST_F(StoreCleanupTest, UnreadableDocumentsRemoveNothingFromTheStore) {
    // Breaks the listing of documents while the storage itself stays open.
    ASSERT_EQ(sqlite3_cli(dir_.File("SyncServer.db"), "DROP TABLE DOCUMENTS"), "");
    LogCapture log;
    clean_document_store(storage_, Temp());
    EXPECT_TRUE(InStore(kNamed));
    // No document names this file, but without a listing that cannot be known, so it has to stay.
    EXPECT_TRUE(InStore(kOrphan));
    // Uploads in temp are judged without the listing and are still cleaned.
    EXPECT_FALSE(InTemp("dddddddddddddddd"));
    EXPECT_TRUE(log.Contains("Cannot list the documents: stored files are not checked\r\n"));
}

// Another server on the same data directory keeps its store: its uploads
// in progress are not leftovers.
TEST_F(StoreCleanupTest, StoreInUseByAnotherServerIsLeftAlone) {
    // A flock belongs to the open file, not to the process, so a second open in this process can
    // stand for another server.
    const int other = open(Store().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(other, 0);
    ASSERT_EQ(flock(other, LOCK_SH), 0);  // as a running server holds it
    LogCapture log;
    clean_document_store(storage_, Temp());
    EXPECT_TRUE(InStore(kOrphan));
    EXPECT_TRUE(InTemp("dddddddddddddddd"));
    EXPECT_TRUE(log.Contains("is in use by another server process"));
    // Closing the only descriptor of this open file releases the lock, and the next cleaning can
    // go ahead.
    close(other);

    clean_document_store(storage_, Temp());
    EXPECT_FALSE(InStore(kOrphan));
    EXPECT_FALSE(InTemp("dddddddddddddddd"));
    // The cleaning server now holds the store, shared.
    const int later = open(Store().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Asks without waiting. A refused exclusive lock shows that the store is still held after the
    // cleaning returned, and the shared lock granted next shows that it is held shared, so a
    // further server could run beside this one.
    EXPECT_NE(flock(later, LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(flock(later, LOCK_SH | LOCK_NB), 0);
    close(later);
}

}  // namespace
