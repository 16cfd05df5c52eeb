/*
 * Exercises ServerStorage on a real SQLite database and store folder in a temporary directory, and
 * checks the outcome from outside through the sqlite3 program and the file system. The fixture
 * opens the storage and adds the admin as user 1, so later users start at id 2. An upload begins
 * as a file in temp; SetDocumentFile moves it into the store and records its name, which
 * GetDocumentFile then reports. Triggers make chosen writes fail, so that the tests can compare
 * rows, cached users and files after a refusal.
 */
#include "server/server_storage.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <filesystem>
#include <string>
#include <vector>

#include "server/store_names.h"
#include "tests/server/server_test_util.h"

namespace {

namespace fs = std::filesystem;
using qbtest::read_file;
using qbtest::sqlite3_cli;
using qbtest::TempDir;
using qbtest::write_file;

// As long as a SHA-256 digest in hex. The three hashes differ in their letter, so a value written
// to the wrong user shows up in a comparison.
const std::string kAdminHash(64, 'c');
const std::string kHashA(64, 'a');
const std::string kHashB(64, 'b');

class ServerStorageTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Makes the store folder along with temp; Upload writes into temp and needs it to exist.
        fs::create_directories(Store() + "/temp");
        ASSERT_TRUE(storage_.Open(Db(), Store()));
        // The id must be 1: the tests of ResetAdminPassword expect it to change that row.
        ASSERT_EQ(storage_.AddUser("admin", kAdminHash), 1);  // as the first start does
    }

    std::string Db() const { return dir_.File("SyncServer.db"); }
    std::string Store() const { return dir_.File("sync"); }
    // Runs in another process with its own connection, so it sees what the storage has committed
    // and not what it caches. Columns come back joined by "|" and each row ends with a newline.
    std::string Sql(const std::string& sql) const { return sqlite3_cli(Db(), sql); }

    // An upload file in the store's temp folder, as the upload route makes it.
    std::string Upload(const std::string& content) const {
        std::string path = make_temp_file_path(Store() + "/temp");
        write_file(path, content);
        // A successful SetDocumentFile moves this file away; after a failure it is still here for
        // the caller.
        return path;
    }

    // The uid and title are built from the name, so a listing can be checked field by field.
    // Returns the id of the new row, or -1 if it was not added.
    int64_t NewDocument(const std::string& name) {
        DocumentInfo doc;
        doc.name = name;
        doc.uid = "uid-" + name;
        doc.title = "Title " + name;
        return storage_.AddDocument(doc);
    }

    // Declared before storage_ and therefore destroyed after it, so the storage goes before the
    // folder that holds its files.
    TempDir dir_;
    ServerStorage storage_;
};

TEST_F(ServerStorageTest, FreshDatabaseHasSchemaNoUsersAndPrivateMode) {
    ServerStorage fresh;
    ASSERT_TRUE(fresh.Open(dir_.File("fresh.db"), Store()));
    UserMap none;
    // An empty table is a success with an empty map; a false return is kept for a table that could
    // not be read.
    ASSERT_TRUE(fresh.ListUsers(none));
    EXPECT_TRUE(none.empty());  // no built-in admin: the start-up makes one
    EXPECT_EQ(sqlite3_cli(dir_.File("fresh.db"), "SELECT count(*) FROM USERS"), "0\n");

    struct stat st;
    ASSERT_EQ(stat(Db().c_str(), &st), 0);
    // The mask drops the file type bits, leaving the permissions: read and write for the owner,
    // nothing for group and others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The sqlite3 program prints the CREATE statement as it was stored, so these comparisons pin
    // spelling, spacing and column order as well as the columns themselves.
    EXPECT_EQ(Sql(".schema USERS"),
              "CREATE TABLE [USERS] ([ID] INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT, [NAME] "
              "VARCHAR(100) NOT NULL, [HASH] VARCHAR(100) NOT NULL, [TRAFFIC_STATS] INTEGER "
              "NOT NULL DEFAULT 0, [TRAFFIC_QUOTA] INTEGER NOT NULL DEFAULT -1);\n");
    EXPECT_EQ(Sql(".schema DOCUMENTS"),
              "CREATE TABLE [DOCUMENTS] ([ID] INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT, "
              "[NAME] VARCHAR(300) NOT NULL, [UID] VARCHAR(64) NOT NULL, [FILE] VARCHAR(100) "
              "NULL, [TITLE] VARCHAR(300) NULL);\n");
    EXPECT_EQ(Sql(".schema OPERATIONS"),
              "CREATE TABLE [OPERATIONS] ([ID] INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT, "
              "[OP_ID] INTEGER NOT NULL, [USER_ID] INTEGER NOT NULL, [DOC_ID] INTEGER NOT "
              "NULL, [NOTE_ID] VARCHAR(50) NOT NULL, [POS1] INTEGER NULL, [POS2] INTEGER NULL, "
              "[OP_DATE] INTEGER NULL, [NOTE_DATE] INTEGER NULL, VALUE1 VARCHAR(100) NULL, "
              "VALUE2 VARCHAR(100) NULL);\n");
    // AddUser was given a name and a hash; the traffic columns show the defaults of the table, 0
    // used and a quota of -1.
    EXPECT_EQ(Sql("SELECT ID, NAME, HASH, TRAFFIC_STATS, TRAFFIC_QUOTA FROM USERS"),
              "1|admin|" + kAdminHash + "|0|-1\n");
    UserMap users;
    ASSERT_TRUE(storage_.ListUsers(users));
    // Checked before the lookups, because operator[] adds an empty entry for a name that is not
    // there.
    ASSERT_EQ(users.size(), 1u);
    EXPECT_EQ(users["admin"].id, 1);
    EXPECT_EQ(users["admin"].hash, kAdminHash);
    EXPECT_EQ(users["admin"].quota, -1);
}

TEST_F(ServerStorageTest, ReopenCreatesNothingAndKeepsUsers) {
    ASSERT_EQ(storage_.AddUser("bob", kHashA), 2);
    // The fixture's storage stays open, so this is a second connection to the same database.
    // Opening it must find the tables and add neither tables nor users.
    ServerStorage again;
    ASSERT_TRUE(again.Open(Db(), Store()));
    EXPECT_EQ(Sql("SELECT ID, NAME FROM USERS ORDER BY ID"), "1|admin\n2|bob\n");
    // The tables are USERS, DOCUMENTS and OPERATIONS. The filter leaves out sqlite_sequence, which
    // SQLite makes for itself when a table uses AUTOINCREMENT.
    EXPECT_EQ(Sql("SELECT count(*) FROM sqlite_master WHERE type='table' AND name NOT LIKE "
                  "'sqlite%'"),
              "3\n");
}

TEST(ServerStorageUpgrade, RebuildsDocumentsWithoutExtAndAddsTrafficColumns) {
    TempDir dir;
    std::string db = dir.File("SyncServer.db");
    // The layout of an earlier version: DOCUMENTS with EXT, USERS without
    // the traffic columns; document 4 was the last made and is deleted.
    ASSERT_EQ(sqlite3_cli(db,
                          "CREATE TABLE [USERS] ([ID] INTEGER NOT NULL PRIMARY KEY "
                          "AUTOINCREMENT, [NAME] VARCHAR(100) NOT NULL, [HASH] VARCHAR(100) "
                          "NOT NULL);"
                          "CREATE TABLE [DOCUMENTS] ([ID] INTEGER NOT NULL PRIMARY KEY "
                          "AUTOINCREMENT, [NAME] VARCHAR(300) NOT NULL, [UID] VARCHAR(64) NOT "
                          "NULL, [EXT] VARCHAR(10) NOT NULL, [FILE] VARCHAR(100) NULL, [TITLE] "
                          "VARCHAR(300) NULL);"
                          "INSERT INTO USERS (NAME, HASH) VALUES ('admin', 'h1'), ('eve', 'h2');"
                          "INSERT INTO DOCUMENTS (NAME, UID, EXT, FILE, TITLE) VALUES "
                          "('a.qbd', 'u1', '.qbd', '0123456789abcdef.qbd', 'A'),"
                          "('b.qbdb', 'u2', '.qbdb', NULL, NULL),"
                          "('c.qbz', 'u3', '.qbz', NULL, 'C'),"
                          "('d.qbz', 'u4', '.qbz', NULL, 'D');"
                          "DELETE FROM DOCUMENTS WHERE ID = 4;"),
              "");
    ServerStorage storage;
    // Opening is what upgrades the database; no separate call is needed.
    ASSERT_TRUE(storage.Open(db, dir.File("sync")));
    // quote() prints NULL as the word and text in quotes, so a NULL that the rebuild turned into
    // an empty string would be noticed.
    EXPECT_EQ(sqlite3_cli(db, "SELECT ID, NAME, UID, quote(FILE), quote(TITLE) FROM DOCUMENTS"),
              "1|a.qbd|u1|'0123456789abcdef.qbd'|'A'\n2|b.qbdb|u2|NULL|NULL\n"
              "3|c.qbz|u3|NULL|'C'\n");
    EXPECT_EQ(sqlite3_cli(db,
                          "SELECT count(*) FROM pragma_table_info('DOCUMENTS') WHERE "
                          "name = 'EXT'"),
              "0\n");
    // The pattern would also match a helper table with a name starting like DOCUMENTS, so the
    // single line shows that the rebuild left none.
    EXPECT_EQ(sqlite3_cli(db, "SELECT name FROM sqlite_master WHERE name LIKE 'DOCUMENTS%'"),
              "DOCUMENTS\n");
    // SELECT * fixes the column order too: the traffic columns come after HASH, filled with 0 and
    // -1 for users who existed before.
    EXPECT_EQ(sqlite3_cli(db, "SELECT * FROM USERS"), "1|admin|h1|0|-1\n2|eve|h2|0|-1\n");
    // The id of the deleted document is not given out again.
    DocumentInfo doc;
    doc.name = "e.qbd";
    // The surviving rows end at 3. Numbering from them would give 4, so 5 shows that the
    // AUTOINCREMENT counter outlived the rebuild.
    EXPECT_EQ(storage.AddDocument(doc), 5);
}

TEST(ServerStorageOpen, FailuresLeaveNoAdminBehind) {
    TempDir dir;
    ServerStorage storage;
    // SQLite can create a database file but not the folder it belongs in, so this path cannot be
    // opened.
    EXPECT_FALSE(storage.Open(dir.File("missing/SyncServer.db"), dir.File("sync")));
    EXPECT_FALSE(storage.IsOpen());

    // USERS that cannot be read must not be taken for an empty table.
    std::string db = dir.File("odd.db");
    // The table has the expected name but neither NAME nor HASH, so reading the users from it
    // fails although it exists and is empty.
    sqlite3_cli(db, "CREATE TABLE [USERS] ([ID] INTEGER PRIMARY KEY, [LOGIN] TEXT)");
    EXPECT_FALSE(storage.Open(db, dir.File("sync")));
    EXPECT_EQ(sqlite3_cli(db, "SELECT count(*) FROM USERS"), "0\n");

    // Every operation of a closed storage fails without touching anything.
    UserMap users;
    std::vector<DocumentInfo> docs;
    std::string text;
    int date = 0;
    DocumentInfo doc;
    EXPECT_FALSE(storage.ListUsers(users));
    // Calls that return a new id report failure as -1; the others return false.
    EXPECT_EQ(storage.AddUser("x", kHashA), -1);
    EXPECT_FALSE(storage.DeleteUser(1));
    EXPECT_FALSE(storage.SetUserHash(1, kHashA));
    EXPECT_FALSE(storage.ResetAdminPassword(kAdminHash));
    EXPECT_FALSE(storage.ListDocuments(docs));
    EXPECT_EQ(storage.AddDocument(doc), -1);
    EXPECT_FALSE(storage.GetDocumentFile(1, text));
    EXPECT_FALSE(storage.LogNoteDelete(1, 1, "n", 0));
    EXPECT_FALSE(storage.GetNoteDeleteDate(1, "n", date));
}

TEST_F(ServerStorageTest, UsersCacheFollowsUserOperations) {
    EXPECT_EQ(storage_.AddUser("bob", kHashA), 2);
    // NAME has no unique constraint, so the second insert succeeds. The map is keyed by name and
    // can hold one of the two rows.
    EXPECT_EQ(storage_.AddUser("bob", kHashB), 3);  // two rows, the cache keeps the later
    EXPECT_EQ(Sql("SELECT count(*) FROM USERS WHERE NAME = 'bob'"), "2\n");
    UserMap users;
    ASSERT_TRUE(storage_.ListUsers(users));
    EXPECT_EQ(users["bob"].id, 3);
    EXPECT_EQ(users["bob"].hash, kHashB);

    EXPECT_TRUE(storage_.DeleteUser(99));  // no such row: no failure
    EXPECT_TRUE(storage_.DeleteUser(3));
    // The map still holds bob from the listing above, so his absence afterwards shows that
    // ListUsers replaces the contents and does not merge into them.
    ASSERT_TRUE(storage_.ListUsers(users));
    // Row 2 is still a bob in the database. The cached entry went with row 3 and is not refilled
    // from the older row.
    EXPECT_EQ(users.count("bob"), 0u);

    EXPECT_TRUE(storage_.SetUserHash(1, kHashA));
    ASSERT_TRUE(storage_.ListUsers(users));
    EXPECT_EQ(users["admin"].hash, kHashA);
    EXPECT_TRUE(storage_.ResetAdminPassword(kAdminHash));
    ASSERT_TRUE(storage_.ListUsers(users));
    EXPECT_EQ(users["admin"].hash, kAdminHash);
    EXPECT_EQ(Sql("SELECT HASH FROM USERS WHERE ID = 1"), kAdminHash + "\n");

    // Without user 1 the reset changes nothing and still succeeds.
    EXPECT_TRUE(storage_.DeleteUser(1));
    EXPECT_TRUE(storage_.ResetAdminPassword(kAdminHash));
    // Bob keeps kHashA, so the reset did not fall through to another user when row 1 was gone.
    EXPECT_EQ(Sql("SELECT ID, NAME, HASH FROM USERS"), "2|bob|" + kHashA + "\n");

    // A copy from the earlier listing, which still has the deleted admin. Its name stays "admin"
    // while the id becomes 2, and row 2 gets the numbers: SetUserTraffic goes by id.
    UserInfo traffic = users["admin"];
    traffic.id = 2;
    traffic.traffic = 70;
    traffic.quota = 500;
    EXPECT_TRUE(storage_.SetUserTraffic(traffic));
    EXPECT_EQ(Sql("SELECT TRAFFIC_STATS, TRAFFIC_QUOTA FROM USERS WHERE ID = 2"), "70|500\n");
}

TEST_F(ServerStorageTest, FailedUserWritesLeaveCacheUnchanged) {
    ASSERT_EQ(storage_.AddUser("bob", kHashA), 2);
    // Triggers make each write fail inside SQLite, as a full disk would.
    ASSERT_EQ(Sql("CREATE TRIGGER no_ins BEFORE INSERT ON USERS BEGIN SELECT RAISE(ABORT, "
                  "'refused'); END;"
                  "CREATE TRIGGER no_del BEFORE DELETE ON USERS BEGIN SELECT RAISE(ABORT, "
                  "'refused'); END;"
                  "CREATE TRIGGER no_upd BEFORE UPDATE ON USERS BEGIN SELECT RAISE(ABORT, "
                  "'refused'); END;"),
              "");
    // Taken after the triggers are in place and before the first refused write, so any difference
    // from the second listing comes from a write that failed.
    UserMap before;
    ASSERT_TRUE(storage_.ListUsers(before));
    EXPECT_EQ(storage_.AddUser("carol", kHashB), -1);
    EXPECT_FALSE(storage_.DeleteUser(2));
    EXPECT_FALSE(storage_.SetUserHash(2, kHashB));
    EXPECT_FALSE(storage_.ResetAdminPassword(kAdminHash));
    UserMap after;
    ASSERT_TRUE(storage_.ListUsers(after));
    ASSERT_EQ(after.size(), before.size());
    EXPECT_EQ(after.count("carol"), 0u);
    EXPECT_EQ(after["bob"].hash, kHashA);
    EXPECT_EQ(after["admin"].hash, kAdminHash);
}

TEST_F(ServerStorageTest, UploadsNameStoredFilesByDocumentExtension) {
    // The extension is what follows the last dot of the last path part, with its case kept, if it
    // has 1 to 10 plain characters: ten letters stay, eleven are dropped. Both slashes separate
    // parts, so "dir.v2/noext" has none. When an extension is refused the upload still succeeds,
    // under the bare name.
    struct Case {
        std::string name;
        std::string extension;
    } cases[] = {
        {"notes.qbdb", ".qbdb"}, {"My Notes.QBD", ".QBD"}, {"archive.tar.gz", ".gz"},
        {"noext", ""},           {"dir.v2/noext", ""},     {"win.d\\plain", ""},
        {"evil.q;rm -rf", ""},   {"x.abcdefghijk", ""},    {"x.abcdefghij", ".abcdefghij"},
        {"trailing.", ""},       {"../../etc/passwd", ""},
    };
    for (const Case& c : cases) {
        int64_t id = NewDocument(c.name);
        ASSERT_GT(id, 0);
        std::string temp = Upload("body of " + c.name);
        // The random part at the end of the temp path. It becomes the stored name, so the expected
        // name is known before the upload.
        std::string base = temp.substr(temp.size() - kStoreNameLength);
        ASSERT_TRUE(storage_.SetDocumentFile(id, temp)) << c.name;
        std::string file;
        ASSERT_TRUE(storage_.GetDocumentFile(id, file));
        EXPECT_EQ(file, base + c.extension) << c.name;
        // The file is moved, not copied.
        EXPECT_FALSE(fs::exists(temp));
        EXPECT_EQ(read_file(Store() + "/" + file), "body of " + c.name);
    }
}

TEST_F(ServerStorageTest, SecondUploadReplacesAndRemovesOldFile) {
    int64_t id = NewDocument("doc.qbd");
    std::string file;
    ASSERT_TRUE(storage_.GetDocumentFile(id, file));
    // A document without an upload gives true and an empty name; false means the lookup failed.
    EXPECT_EQ(file, "");  // not uploaded yet
    ASSERT_TRUE(storage_.SetDocumentFile(id, Upload("first")));
    std::string first;
    ASSERT_TRUE(storage_.GetDocumentFile(id, first));
    ASSERT_TRUE(storage_.SetDocumentFile(id, Upload("second")));
    std::string second;
    ASSERT_TRUE(storage_.GetDocumentFile(id, second));
    // Each upload brings its own random name, so the new file can be in place before the old one
    // is removed.
    EXPECT_NE(first, second);
    EXPECT_FALSE(fs::exists(Store() + "/" + first));
    EXPECT_EQ(read_file(Store() + "/" + second), "second");
    EXPECT_EQ(Sql("SELECT FILE FROM DOCUMENTS WHERE ID = " + std::to_string(id)), second + "\n");
}

// What SQLite keeps beside a database file goes with the file: a
// replacement or deletion leaves no journal that a later file of the same
// name would have rolled into it, and no upload takes a name that still has
// one.
TEST_F(ServerStorageTest, JournalsGoWithTheirDocumentsAndKeepTheirNames) {
    const int64_t id = NewDocument("doc.qbdb");
    ASSERT_TRUE(storage_.SetDocumentFile(id, Upload("first")));
    std::string first;
    ASSERT_TRUE(storage_.GetDocumentFile(id, first));
    const std::string first_path = Store() + "/" + first;
    // Written once the first upload is stored, since an upload is refused when its name already
    // has a journal beside it.
    for (const char* suffix : {"-journal", "-wal", "-shm"}) {
        write_file(first_path + suffix, "beside");
    }
    ASSERT_TRUE(storage_.SetDocumentFile(id, Upload("second")));
    std::string second;
    ASSERT_TRUE(storage_.GetDocumentFile(id, second));
    const std::string second_path = Store() + "/" + second;
    // The empty suffix stands for the database file itself.
    for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
        EXPECT_FALSE(fs::exists(first_path + suffix)) << suffix;
    }

    write_file(second_path + "-journal", "beside");
    ASSERT_TRUE(storage_.DeleteDocument(id));
    EXPECT_FALSE(fs::exists(second_path));
    EXPECT_FALSE(fs::exists(second_path + "-journal"));

    // A journal left under the name an upload would take: refused, nothing
    // moved, the journal untouched.
    const int64_t other = NewDocument("other.qbdb");
    const std::string temp = Upload("third");
    // Predicts the stored name, the temp file's base name plus the document's extension, to put a
    // journal there before the upload is tried.
    const std::string taken = Store() + "/" + fs::path(temp).filename().string() + ".qbdb";
    write_file(taken + "-journal", "orphan");
    EXPECT_FALSE(storage_.SetDocumentFile(other, temp));
    EXPECT_EQ(read_file(temp), "third");
    EXPECT_FALSE(fs::exists(taken));
    EXPECT_EQ(read_file(taken + "-journal"), "orphan");
}

TEST_F(ServerStorageTest, FailedUploadKeepsTempFileAndOldState) {
    std::string temp = Upload("data");
    // Ids start at 1 and no document has been added yet, so 42 matches no row.
    EXPECT_FALSE(storage_.SetDocumentFile(42, temp));  // no such row
    EXPECT_TRUE(fs::exists(temp));
    // The base name lacks the form of a stored name, so the upload is refused even though the file
    // and the document both exist.
    write_file(Store() + "/temp/not-hex", "x");
    EXPECT_FALSE(storage_.SetDocumentFile(NewDocument("a.qbd"), Store() + "/temp/not-hex"));

    int64_t id = NewDocument("b.qbd");
    ASSERT_TRUE(storage_.SetDocumentFile(id, Upload("kept")));
    std::string old_file;
    ASSERT_TRUE(storage_.GetDocumentFile(id, old_file));
    // Refuses the row change that would record the new name, which makes the upload fail at the
    // database and not at a file check.
    ASSERT_EQ(Sql("CREATE TRIGGER no_upd BEFORE UPDATE ON DOCUMENTS BEGIN SELECT "
                  "RAISE(ABORT, 'refused'); END;"),
              "");
    EXPECT_FALSE(storage_.SetDocumentFile(id, temp));
    EXPECT_EQ(read_file(temp), "data");  // back in temp, for the caller to remove
    EXPECT_EQ(read_file(Store() + "/" + old_file), "kept");
    std::vector<std::string> stored;
    // Looks at the top level only, so the file in temp is not counted. The list must be exactly
    // the old file: a new file left in the store would be an extra entry, a lost old one a missing
    // entry.
    for (const auto& entry : fs::directory_iterator(Store())) {
        if (entry.is_regular_file()) {
            stored.push_back(entry.path().filename().string());
        }
    }
    EXPECT_EQ(stored, std::vector<std::string>{old_file});
}

TEST_F(ServerStorageTest, ListingFollowsCreationUploadAndDeletion) {
    std::vector<DocumentInfo> docs;
    ASSERT_TRUE(storage_.ListDocuments(docs));
    EXPECT_TRUE(docs.empty());
    int64_t a = NewDocument("a.qbd");
    int64_t b = NewDocument("b.qbdb");
    int64_t c = NewDocument("c.qbz");
    ASSERT_TRUE(storage_.SetDocumentFile(b, Upload("bbb")));
    // One entry for the document to be deleted and one for a document that stays, to show that a
    // deletion takes its own log entries and no others.
    ASSERT_TRUE(storage_.LogNoteDelete(1, b, "note-b", 5));
    ASSERT_TRUE(storage_.LogNoteDelete(1, c, "note-c", 5));

    ASSERT_TRUE(storage_.ListDocuments(docs));
    ASSERT_EQ(docs.size(), 3u);
    EXPECT_EQ(docs[0].id, a);
    EXPECT_EQ(docs[1].name, "b.qbdb");
    EXPECT_EQ(docs[1].uid, "uid-b.qbdb");
    EXPECT_EQ(docs[1].title, "Title b.qbdb");
    // -1 means that the size is not known, as for this document without a file.
    EXPECT_EQ(docs[0].size, -1);
    // Copied now, because the next listing overwrites docs and the name is needed to look for the
    // file after the deletion.
    std::string b_file = docs[1].file;

    EXPECT_TRUE(storage_.DeleteDocument(b));
    EXPECT_FALSE(fs::exists(Store() + "/" + b_file));
    EXPECT_EQ(Sql("SELECT DOC_ID FROM OPERATIONS"), std::to_string(c) + "\n");
    // Deleting a document that is not there is a failure, unlike DeleteUser, which accepts an
    // unknown id.
    EXPECT_FALSE(storage_.DeleteDocument(b));
    ASSERT_TRUE(storage_.ListDocuments(docs));
    ASSERT_EQ(docs.size(), 2u);
    EXPECT_EQ(docs[1].id, c);
    EXPECT_TRUE(storage_.DeleteDocument(a));  // never uploaded: the store is not touched
}

TEST_F(ServerStorageTest, AListingCountsEveryRowAndKeepsThemOnlyWithinItsRoom) {
    NewDocument("a.qbd");
    DocumentInfo big;
    big.name = "big.qbd";
    big.uid = "uid";
    big.title = std::string(100000, 't');
    ASSERT_GT(storage_.AddDocument(big), 0);

    std::vector<DocumentInfo> docs;
    int64_t bytes = 0;
    // With no room the call still succeeds and reports how many bytes the rows would take, so a
    // caller can learn the size first.
    ASSERT_TRUE(storage_.ListDocuments(docs, 0, bytes));
    EXPECT_TRUE(docs.empty());
    EXPECT_GT(bytes, 100000);  // the title is counted though nothing is kept

    int64_t again = 0;
    // One byte short. The small first row would fit, yet the result is empty: a listing is
    // complete or holds nothing.
    ASSERT_TRUE(storage_.ListDocuments(docs, bytes - 1, again));
    EXPECT_TRUE(docs.empty());  // the last row does not fit: none is kept
    EXPECT_EQ(again, bytes);

    // The limit is inclusive: room for exactly the counted bytes is enough.
    ASSERT_TRUE(storage_.ListDocuments(docs, bytes, again));
    ASSERT_EQ(docs.size(), 2u);
    EXPECT_EQ(docs[1].title, big.title);
    EXPECT_EQ(again, bytes);
}

TEST_F(ServerStorageTest, FailedDeletionRollsBackRowAndKeepsFile) {
    int64_t id = NewDocument("a.qbd");
    ASSERT_TRUE(storage_.SetDocumentFile(id, Upload("keep me")));
    // Needed for the trigger below, which fires per deleted row. Without a log entry nothing would
    // be refused and the deletion would succeed.
    ASSERT_TRUE(storage_.LogNoteDelete(1, id, "note", 5));
    std::vector<DocumentInfo> docs;
    ASSERT_TRUE(storage_.ListDocuments(docs));
    ASSERT_EQ(Sql("CREATE TRIGGER no_del BEFORE DELETE ON OPERATIONS BEGIN SELECT "
                  "RAISE(ABORT, 'refused'); END;"),
              "");
    EXPECT_FALSE(storage_.DeleteDocument(id));
    // The document row is back although the failure came from OPERATIONS: both deletions stand or
    // fall together, and the file is not removed unless they succeed.
    EXPECT_EQ(Sql("SELECT count(*) FROM DOCUMENTS"), "1\n");
    EXPECT_EQ(read_file(Store() + "/" + docs[0].file), "keep me");
    ASSERT_TRUE(storage_.ListDocuments(docs));
    EXPECT_EQ(docs.size(), 1u);
}

TEST_F(ServerStorageTest, ForeignFileValuesNeverReachAPath) {
    std::string victim = dir_.File("victim.txt");
    write_file(victim, "precious");
    int64_t id = NewDocument("a.qbd");
    // Seen from the store folder this path leads to the victim file, so joining it to the store
    // path without a check would reach a real file.
    Sql("UPDATE DOCUMENTS SET FILE = '../victim.txt' WHERE ID = " + std::to_string(id));
    std::string file;
    EXPECT_FALSE(storage_.GetDocumentFile(id, file));
    std::vector<DocumentInfo> docs;
    ASSERT_TRUE(storage_.ListDocuments(docs));
    // The row is still listed, with the file name blanked, so one odd value does not make the
    // whole listing fail.
    EXPECT_EQ(docs[0].file, "");
    storage_.FillStoredFileInfo(docs[0]);
    EXPECT_EQ(docs[0].size, -1);
    EXPECT_EQ(docs[0].modified, "");
    EXPECT_EQ(storage_.StoredFilePath("../victim.txt"), "");
    // The row can still be deleted; the file it names is left where it is.
    EXPECT_TRUE(storage_.DeleteDocument(id));
    EXPECT_EQ(read_file(victim), "precious");
}

TEST_F(ServerStorageTest, StoredFileInfoGivesSizeAndLocalTime) {
    // The time is formatted in local time, so the zone is fixed to make the expected text the same
    // on every machine. The setting stays for the rest of the process.
    setenv("TZ", "UTC", 1);
    tzset();
    int64_t with_file = NewDocument("a.qbd");
    NewDocument("b.qbd");
    ASSERT_TRUE(storage_.SetDocumentFile(with_file, Upload("12345")));
    std::vector<DocumentInfo> docs;
    ASSERT_TRUE(storage_.ListDocuments(docs));
    // 2021-03-04 05:06:07 UTC
    struct timeval times[2] = {{1614834367, 0}, {1614834367, 0}};
    // Sets the access and modification times, so the expected text does not depend on when the
    // upload was made.
    ASSERT_EQ(utimes(storage_.StoredFilePath(docs[0].file).c_str(), times), 0);
    storage_.FillStoredFileInfo(docs[0]);
    storage_.FillStoredFileInfo(docs[1]);
    EXPECT_EQ(docs[0].size, 5);
    EXPECT_EQ(docs[0].modified, "2021.03.04 05:06:07");
    EXPECT_EQ(docs[1].size, -1);
    EXPECT_EQ(docs[1].modified, "");
    // A stored file that went missing reads as unknown too.
    fs::remove(storage_.StoredFilePath(docs[0].file));
    storage_.FillStoredFileInfo(docs[0]);
    EXPECT_EQ(docs[0].size, -1);
}

TEST_F(ServerStorageTest, OperationsLogRecordsAndFindsDeletions) {
    // A deletion logged earlier, with a known time, is the first match.
    Sql("INSERT INTO OPERATIONS (OP_ID, USER_ID, DOC_ID, NOTE_ID, OP_DATE) VALUES (2, 1, 7, "
        "'n1', 1000)");
    // Gets the current time as its OP_DATE, while 123 goes to NOTE_DATE. The lookup must return
    // 1000, the date of the older row.
    ASSERT_TRUE(storage_.LogNoteDelete(4, 7, "n1", 123));
    int date = 0;
    ASSERT_TRUE(storage_.GetNoteDeleteDate(7, "n1", date));
    EXPECT_EQ(date, 1000);
    EXPECT_FALSE(storage_.GetNoteDeleteDate(8, "n1", date));
    EXPECT_FALSE(storage_.GetNoteDeleteDate(7, "n2", date));

    ASSERT_TRUE(storage_.LogAttachmentDelete(4, 7, "n1", 3, "hash3", 456));
    ASSERT_TRUE(storage_.GetAttachmentDeleteDate(7, "n1", 3, "hash3", date));
    // The date returned is when the deletion was logged, not the 456 passed in. The clock's value
    // is unknown here, so a lower bound is checked.
    EXPECT_GT(date, 1600000000);
    EXPECT_FALSE(storage_.GetAttachmentDeleteDate(7, "n1", 2, "hash3", date));
    EXPECT_FALSE(storage_.GetAttachmentDeleteDate(7, "n1", 3, "other", date));
    // The quote is part of the id. Pasted into the SQL text it would end the string and comment
    // out the rest, and n1 would be found.
    EXPECT_FALSE(storage_.GetNoteDeleteDate(7, "n1'--", date));
    // Note deletions are logged as operation 2 and attachment deletions as 7, with the position in
    // POS1 and the hash in VALUE1. The filter on user 4 leaves out the row inserted by hand.
    EXPECT_EQ(Sql("SELECT OP_ID, USER_ID, DOC_ID, NOTE_ID, quote(POS1), quote(POS2), NOTE_DATE, "
                  "quote(VALUE1), quote(VALUE2), OP_DATE > 1600000000 FROM OPERATIONS WHERE "
                  "USER_ID = 4 ORDER BY ID"),
              "2|4|7|n1|NULL|NULL|123|NULL|NULL|1\n7|4|7|n1|3|NULL|456|'hash3'|NULL|1\n");
}

}  // namespace
