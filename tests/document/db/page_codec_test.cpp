#include "document/db/page_codec.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "document/db/codec_key.h"
#include "document/db/cpp_sqlite3.h"
#include "document/db/document_hardening.h"
#include "tests/support/test_support.h"

namespace {

using qbtest::read_file;
using qbtest::run_command;
using qbtest::TempDir;

constexpr const char* kKnownText = "KNOWN-NOTE-TEXT";
constexpr const char* kPassword = "p\xc3\xa4sswort";  // UTF-8 bytes count as they are

std::string interop(const std::string& mode, const std::string& from, const std::string& to,
                    const std::string& password) {
    return run_command("python3 '" QB_SOURCE_DIR "/tests/document/db/codec_interop.py' " + mode +
                       " '" + from + "' '" + to + "' '" + password + "'");
}

std::string sqlite3_cli(const std::string& db, const std::string& sql) {
    return run_command("sqlite3 '" + db + "' \"" + sql + "\"");
}

bool contains(const std::string& haystack, const std::string& needle) {
    return haystack.find(needle) != std::string::npos;
}

// Opens |path| keyed with |password| ("" for none); the holder of the first
// read tells whether the key fits.
int open_and_count(CppSQLite3DB& db, const std::string& path, const char* password,
                   int* count = nullptr) {
    CppSQLite3Exception err;
    if (!db.Open(path.c_str(), &err) || !db.Key(password, &err)) {
        return err.Code();
    }
    int n = db.ExecuteScalar("SELECT count(*) FROM notes", &err);
    if (count) {
        *count = n;
    }
    return err.Code();
}

// A keyed database with |rows| notes that hold the known text.
void make_notes(const std::string& path, const char* password, int rows, int page_size = 0) {
    CppSQLite3DB db;
    CppSQLite3Exception err;
    ASSERT_TRUE(db.Open(path.c_str(), &err));
    ASSERT_TRUE(db.Key(password, &err));
    if (page_size) {
        db.Execute(("PRAGMA page_size=" + std::to_string(page_size)).c_str(), &err);
    }
    db.Execute("CREATE TABLE notes (id INTEGER PRIMARY KEY, text TEXT)", &err);
    char* sql = sqlite3_mprintf(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < %d) "
        "INSERT INTO notes (text) SELECT '%q ' || i || ' ' || hex(zeroblob(300)) FROM n",
        rows, kKnownText);
    db.Execute(sql, &err);
    sqlite3_free(sql);
    ASSERT_EQ(err.Code(), 0) << err.Message();
}

TEST(PageCodec, KeyUsesFirst32BytesAndPagesDiffer) {
    std::string a(40, 'a');
    std::string b = a.substr(0, 32) + "different tail";
    CodecKey ka, kb, kc, empty1, empty2;
    ASSERT_TRUE(codec_key_from_password(a.data(), 40, ka));
    ASSERT_TRUE(codec_key_from_password(b.data(), static_cast<int>(b.size()), kb));
    ASSERT_TRUE(codec_key_from_password("aaaa", 4, kc));
    ASSERT_TRUE(codec_key_from_password(nullptr, 0, empty1));
    ASSERT_TRUE(codec_key_from_password("", -5, empty2));
    EXPECT_EQ(ka, kb);
    EXPECT_NE(ka, kc);
    EXPECT_EQ(empty1, empty2);

    PageCipher cipher;
    ASSERT_TRUE(cipher.Ok());
    CodecBlock iv1, iv1_again, iv2;
    CodecKey pk1, pk2;
    ASSERT_TRUE(cipher.PageIv(1, iv1) && cipher.PageIv(1, iv1_again) && cipher.PageIv(2, iv2));
    ASSERT_TRUE(cipher.PageKey(ka, 1, pk1) && cipher.PageKey(ka, 2, pk2));
    EXPECT_EQ(iv1, iv1_again);
    EXPECT_NE(iv1, iv2);
    EXPECT_NE(pk1, pk2);

    // A page decrypts back, and any block decrypts alone given the one before.
    std::vector<uint8_t> plain(1024), sealed(1024), opened(1024);
    for (size_t i = 0; i < plain.size(); ++i) {
        plain[i] = static_cast<uint8_t>(i * 7);
    }
    ASSERT_TRUE(cipher.Crypt(ka, 3, true, nullptr, plain.data(), sealed.data(), plain.size()));
    EXPECT_NE(plain, sealed);
    ASSERT_TRUE(cipher.Crypt(ka, 3, false, nullptr, sealed.data(), opened.data(), sealed.size()));
    EXPECT_EQ(plain, opened);
    uint8_t block[16];
    ASSERT_TRUE(cipher.Crypt(ka, 3, false, &sealed[496], &sealed[512], block, 16));
    EXPECT_EQ(0, std::memcmp(block, &plain[512], 16));
    EXPECT_FALSE(cipher.Crypt(ka, 3, true, nullptr, plain.data(), sealed.data(), 100));
}

// Files written by the independent encrypter open here, and files written
// here decrypt there into databases the sqlite3 program accepts, for the
// smallest, the default and the largest page size.
TEST(PageCodec, MatchesIndependentEncrypterBothWays) {
    TempDir dir;
    std::string plain = dir.File("plain.db");
    sqlite3_cli(plain,
                "PRAGMA page_size=1024; CREATE TABLE notes (id INTEGER PRIMARY KEY, text TEXT);"
                "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 40) "
                "INSERT INTO notes (text) SELECT 'interop ' || i || hex(zeroblob(100)) FROM n;");
    std::string sealed = dir.File("theirs.qbde");
    ASSERT_EQ(interop("encrypt", plain, sealed, kPassword), "");
    EXPECT_FALSE(contains(read_file(sealed), "interop"));
    {
        CppSQLite3DB db;
        int count = 0;
        ASSERT_EQ(open_and_count(db, sealed, kPassword, &count), 0);
        EXPECT_EQ(count, 40);
        EXPECT_STREQ(
            db.ExecuteQuery("SELECT substr(text, 1, 10) FROM notes WHERE id = 7").GetString(0),
            "interop 70");
    }

    for (int page_size : {512, 4096, 65536}) {
        SCOPED_TRACE(page_size);
        std::string mine = dir.File("mine" + std::to_string(page_size) + ".qbde");
        make_notes(mine, kPassword, 60, page_size);
        {
            CppSQLite3DB db;  // VACUUM rewrites every page through a temporary copy
            ASSERT_EQ(open_and_count(db, mine, kPassword), 0);
            CppSQLite3Exception err;
            db.Execute("DELETE FROM notes WHERE id % 2 = 0; VACUUM", &err);
            ASSERT_EQ(err.Code(), 0) << err.Message();
        }
        std::string bytes = read_file(mine);
        EXPECT_EQ(bytes.size() % page_size, 0u);
        EXPECT_NE(bytes.compare(0, 15, "SQLite format 3"), 0);
        EXPECT_FALSE(contains(bytes, kKnownText));
        std::string opened = dir.File("opened.db");
        ASSERT_EQ(interop("decrypt", mine, opened, kPassword), "");
        EXPECT_EQ(sqlite3_cli(opened,
                              "PRAGMA integrity_check; PRAGMA page_size;"
                              "SELECT count(*) FROM notes;"),
                  "ok\n" + std::to_string(page_size) + "\n30\n");
    }
}

TEST(PageCodec, WrongOrMissingPasswordIsNotADatabase) {
    TempDir dir;
    std::string path = dir.File("doc.qbde");
    make_notes(path, kPassword, 5);
    struct Case {
        const char* password;
        int code;
    } cases[] = {
        {kPassword, SQLITE_OK},
        {"wrong", SQLITE_NOTADB},
        {"", SQLITE_NOTADB},
        // Only the first 32 bytes count.
        {"0123456789abcdef0123456789abcdefXYZ", SQLITE_OK},
    };
    std::string long_path = dir.File("long.qbde");
    make_notes(long_path, "0123456789abcdef0123456789abcdef-other-tail", 5);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.password);
        CppSQLite3DB db;
        bool long_case = std::strlen(c.password) > 32;
        EXPECT_EQ(open_and_count(db, long_case ? long_path : path, c.password), c.code);
    }
    // A plain database opened with a key is refused the same way.
    std::string plain = dir.File("plain.qbdb");
    make_notes(plain, "", 5);
    CppSQLite3DB db;
    EXPECT_EQ(open_and_count(db, plain, kPassword), SQLITE_NOTADB);
    EXPECT_EQ(sqlite3_cli(plain, "SELECT count(*) FROM notes;"), "5\n");
}

TEST(PageCodec, NoPlaintextInFileOrJournalWhileOpen) {
    TempDir dir;
    std::string path = dir.File("doc.qbde");
    make_notes(path, kPassword, 200);
    CppSQLite3DB db;
    ASSERT_EQ(open_and_count(db, path, kPassword), 0);
    CppSQLite3Exception err;
    // A small cache makes the pager spill changed pages into the file before
    // the commit; the journal then holds the old images of every page.
    db.Execute(
        "PRAGMA cache_size=10; BEGIN;"
        "UPDATE notes SET text = text || ' edited';"
        "CREATE TEMP TABLE scratch AS SELECT text FROM notes;"
        "INSERT INTO notes (text) SELECT text FROM scratch ORDER BY text DESC",
        &err);
    ASSERT_EQ(err.Code(), 0) << err.Message();
    std::string journal = read_file(path + "-journal");
    ASSERT_GT(journal.size(), 100000u);  // the images of the changed pages
    EXPECT_FALSE(contains(journal, kKnownText));
    EXPECT_FALSE(contains(read_file(path), kKnownText));
    db.Execute("COMMIT", &err);
    ASSERT_EQ(err.Code(), 0) << err.Message();
    EXPECT_FALSE(contains(read_file(path), kKnownText));
    EXPECT_EQ(db.ExecuteScalar("SELECT count(*) FROM notes WHERE text LIKE '%edited'"), 400);
}

// A writer killed in the middle of a transaction leaves a hot journal and a
// file with some new pages. Whoever opens it next, with the right key, a
// wrong one or none, rolls it back to the stored bytes, never to garbage.
TEST(PageCodec, HotJournalRollsBackWhateverTheKey) {
    TempDir dir;
    std::string path = dir.File("doc.qbde");
    make_notes(path, kPassword, 200);
    const std::string committed = read_file(path);
    for (const char* opener : {"wrong", "", kPassword}) {
        SCOPED_TRACE(opener);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            CppSQLite3DB db;
            db.Open(path.c_str());
            db.Key(kPassword);
            db.Execute("PRAGMA cache_size=10; BEGIN; UPDATE notes SET text = 'lost ' || id");
            _exit(0);  // no commit, no close: as a power cut would leave it
        }
        int status = 0;
        waitpid(child, &status, 0);
        ASSERT_TRUE(WIFEXITED(status));
        ASSERT_GT(read_file(path + "-journal").size(), 0u);
        ASSERT_TRUE(read_file(path) != committed);  // the crash left new pages behind

        {
            CppSQLite3DB db;
            bool right = std::strcmp(opener, kPassword) == 0;
            EXPECT_EQ(open_and_count(db, path, opener), right ? SQLITE_OK : SQLITE_NOTADB);
        }
        EXPECT_TRUE(read_file(path) == committed);
        CppSQLite3DB db;
        int count = 0;
        ASSERT_EQ(open_and_count(db, path, kPassword, &count), 0);
        EXPECT_EQ(count, 200);
        EXPECT_EQ(db.ExecuteScalar("SELECT count(*) FROM notes WHERE text LIKE 'lost%'"), 0);
        EXPECT_STREQ(db.ExecuteQuery("PRAGMA integrity_check").GetString(0), "ok");
    }
}

TEST(PageCodec, RekeyChangesAddsAndRemovesTheKey) {
    TempDir dir;
    std::string path = dir.File("doc.qbde");
    make_notes(path, kPassword, 50);
    CppSQLite3DB db;
    CppSQLite3Exception err;
    ASSERT_EQ(open_and_count(db, path, kPassword), 0);
    ASSERT_TRUE(harden_document_connection(db, &err));
    // A header asking for a cache of its own: the reopened connection keeps
    // the one the document's connection set.
    ASSERT_EQ(db.Execute("PRAGMA default_cache_size=1000000", &err), 0) << err.Message();
    ASSERT_TRUE(size_document_cache(db, &err)) << err.Message();

    ASSERT_TRUE(db.Rekey("new password", &err)) << err.Message();
    EXPECT_EQ(db.ExecuteScalar("SELECT count(*) FROM notes"), 50);
    EXPECT_TRUE(is_document_connection_hardened(db));
    EXPECT_EQ(db.ExecuteScalar("PRAGMA cache_size"), -kDocumentCacheKiB);
    EXPECT_EQ(db.Execute("ATTACH 'x.db' AS x"), -1);
    {
        CppSQLite3DB other;
        EXPECT_EQ(open_and_count(other, path, kPassword), SQLITE_NOTADB);
        CppSQLite3DB again;
        EXPECT_EQ(open_and_count(again, path, "new password"), 0);
    }

    ASSERT_TRUE(db.Rekey("", &err)) << err.Message();
    EXPECT_EQ(sqlite3_cli(path, "SELECT count(*) FROM notes;"), "50\n");

    ASSERT_TRUE(db.Rekey("third", &err)) << err.Message();
    EXPECT_TRUE(contains(sqlite3_cli(path, "SELECT count(*) FROM notes;"), "not a database"));
    EXPECT_FALSE(contains(read_file(path), kKnownText));
    EXPECT_FALSE(std::ifstream(path + ".part").good());

    // Inside a transaction the re-key is refused, the file keeps its key and
    // the connection is closed.
    db.Execute("BEGIN", &err);
    CppSQLite3Exception busy;
    EXPECT_FALSE(db.Rekey("fourth", &busy));
    EXPECT_EQ(busy.Code(), SQLITE_BUSY);
    EXPECT_FALSE(db.IsOpen());
    CppSQLite3DB last;
    EXPECT_EQ(open_and_count(last, path, "third"), 0);
}

TEST(PageCodec, KeyComesBeforeTheFirstStatement) {
    TempDir dir;
    std::string path = dir.File("doc.qbde");
    make_notes(path, kPassword, 5);
    CppSQLite3DB db;
    CppSQLite3Exception err;
    ASSERT_TRUE(db.Open(path.c_str(), &err));
    db.ExecuteScalar("SELECT count(*) FROM sqlite_master");
    EXPECT_FALSE(db.Key(kPassword, &err));
    EXPECT_EQ(err.Code(), SQLITE_MISUSE);
    EXPECT_FALSE(db.IsOpen());
}

TEST(PageCodec, KeyedDatabasesKeepTempsInMemoryAndRefuseWalAndMapping) {
    TempDir dir;
    std::string path = dir.File("doc.qbde");
    make_notes(path, kPassword, 100);
    CppSQLite3DB db;
    ASSERT_EQ(open_and_count(db, path, kPassword), 0);
    // Temporary tables, indexes and statement journals stay in memory.
    EXPECT_EQ(db.ExecuteScalar("PRAGMA temp_store"), 2);
    CppSQLite3Exception err;
    db.Execute("PRAGMA journal_mode=WAL", &err);
    EXPECT_EQ(err.Code(), SQLITE_ERROR);
    EXPECT_STREQ(db.ExecuteQuery("PRAGMA journal_mode").GetString(0), "delete");
    // With mapping asked for, pages are still read (and decrypted) through
    // the codec.
    db.Execute("PRAGMA mmap_size=1048576");
    EXPECT_EQ(db.ExecuteScalar("SELECT count(*) FROM notes WHERE text LIKE 'KNOWN%'"), 100);
    EXPECT_FALSE(std::ifstream(path + "-wal").good());
}

}  // namespace
