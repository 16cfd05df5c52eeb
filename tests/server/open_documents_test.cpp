// Opening, reusing, saving and closing stored documents, and what the store
// routes do to an open copy; hostile stored files.

#include "server/open_documents.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "document/db/document_hardening.h"
#include "document/format_registry.h"
#include "net/gzip_coder.h"
#include "net/http_message.h"
#include "net/reply_text.h"
#include "server/document_formats.h"
#include "server/document_routes.h"
#include "server/download_cache.h"
#include "server/note_routes.h"
#include "server/tree_route.h"
#include "tests/server/stored_document_support.h"

namespace {

namespace fs = std::filesystem;
using qbtest::FixtureIds;
using qbtest::json_body;
using qbtest::LogCapture;

class OpenDocumentsTest : public qbtest::StoredDocumentTest {
  protected:
    int Tree(int32_t id, const std::string& password, xHttpResponse* reply = nullptr) {
        return Post(handle_document_tree, json_body({{"id", id}, {"password", password}}), reply);
    }
    int OpenCount() const { return open_documents().OpenCount(); }
};

TEST(LoadErrorText, NamesEveryLoadResult) {
    const struct {
        int code;
        const char* text;
    } cases[] = {
        {-1, "Load operation is not supported for this format!"},
        {0, "OK!"},
        {1, "Loading aborted by user!"},
        {2, "File not found!"},
        {3, "Invalid document password!"},
        {4, "Unsupported document format!"},
        {5, "Error when parsing document (bad formatting)!"},
        {6, "Inadequate file permissions!"},
        {7, "Can not load the file (locked by another process)!"},
        {8, "Failed to load the file!"},
        {9, "Not enough file handles or memory to load the file!"},
        {10, "Unknown error!"},
        {-2, "Unknown error!"},
    };
    for (const auto& c : cases) {
        EXPECT_STREQ(load_error_text(c.code), c.text) << c.code;
    }
}

TEST_F(OpenDocumentsTest, FormatsAreRegisteredUnderTheirCodes) {
    const struct {
        int code;
        bool registered;
    } cases[] = {{2, true},  {7, true},  {3, true},  {23, true}, {15, true},
                 {16, true}, {1, false}, {8, false}, {0, false}};
    for (const auto& c : cases) {
        std::unique_ptr<FormatIO_Base> first = FormatRegistry::Instance().Create(c.code);
        std::unique_ptr<FormatIO_Base> second = FormatRegistry::Instance().Create(c.code);
        EXPECT_EQ(first != nullptr, c.registered) << c.code;
        if (c.registered) {
            EXPECT_NE(first.get(), second.get()) << "a new object every time";
            const int expected = c.code == 2 ? 7 : c.code;  // one HTML format for both
            EXPECT_EQ(first->GetFormat(), expected);
        }
    }
}

TEST_F(OpenDocumentsTest, OpensOnceAndReusesTheCopy) {
    FixtureIds ids;
    const int32_t id = StoreFixture(qbtest::kStoredFormats[0], ids);
    LogCapture log;
    ASSERT_EQ(Tree(id, ""), 200);
    EXPECT_TRUE(log.Contains("Document loaded in thread"));
    ASSERT_EQ(Tree(id, ""), 200);
    EXPECT_TRUE(log.Contains("Document DbID=" + std::to_string(id) + " was already loaded"));
    EXPECT_EQ(OpenCount(), 1);

    // The open copy of a plain document has no password: another one is
    // refused, and the copy stays open.
    EXPECT_EQ(Tree(id, "not this"), 403);
    EXPECT_TRUE(log.Contains("Invalid document password"));
    EXPECT_EQ(OpenCount(), 1);
}

// An open copy is found by its id alone; the server database is asked for
// the stored file only when a document loads.
TEST_F(OpenDocumentsTest, AnOpenCopyIsFoundWithoutTheDatabase) {
    FixtureIds ids;
    const int32_t id = StoreFixture(qbtest::kStoredFormats[0], ids);
    ASSERT_EQ(Tree(id, ""), 200);
    ASSERT_EQ(Sql("UPDATE DOCUMENTS SET FILE=NULL WHERE ID=" + std::to_string(id) + ";"), "");
    EXPECT_EQ(Tree(id, ""), 200);
    // The download closes the copy; the next request asks the database.
    EXPECT_EQ(
        Call(handle_document_download, "/document/download", json_body({{"id", id}}), session_),
        500);
    LogCapture log;
    EXPECT_EQ(Tree(id, ""), 500);
    EXPECT_TRUE(log.Contains("Document file not found!"));
    EXPECT_EQ(OpenCount(), 0);
}

TEST_F(OpenDocumentsTest, RowsWithoutAStoredFileAnswer500) {
    DocumentInfo info;
    info.name = "never.qbd";
    const int64_t never = server_state().storage.AddDocument(info);
    LogCapture log;
    EXPECT_EQ(Tree(static_cast<int32_t>(never), ""), 500);
    EXPECT_EQ(Tree(4711, ""), 500);
    EXPECT_TRUE(log.Contains("Document file not found!"));
    EXPECT_EQ(OpenCount(), 0);
}

TEST_F(OpenDocumentsTest, EncryptedDocumentsNeedTheirPassword) {
    for (const qbtest::StoredFormat& format : qbtest::kStoredFormats) {
        if (format.password[0] == '\0') {
            continue;
        }
        FixtureIds ids;
        const int32_t id = StoreFixture(format, ids);
        for (const char* wrong : {"", "wrong", "enc pas"}) {
            EXPECT_EQ(Tree(id, wrong), 403) << format.extension << " " << wrong;
            EXPECT_EQ(OpenCount(), 0) << "a failed load leaves nothing open";
        }
        ASSERT_EQ(Tree(id, format.password), 200) << format.extension;
        EXPECT_EQ(Tree(id, std::string(format.password) + "x"), 403);
        EXPECT_EQ(Tree(id, format.password), 200);
        close_all_documents();
    }
}

TEST_F(OpenDocumentsTest, UnreadableStoredFilesAnswer404AndStayClosed) {
    LogCapture log;
    const int32_t unknown_format = StoreBytes(".xyz", "some bytes");
    EXPECT_EQ(Tree(unknown_format, ""), 404);
    EXPECT_TRUE(log.Contains("(error: 4 'Unsupported document format!')"));
    const int32_t no_extension = StoreBytes("", "some bytes");
    EXPECT_EQ(Tree(no_extension, ""), 404);
    EXPECT_EQ(OpenCount(), 0);
}

// Out of descriptors, a sound document is not called damaged: 503 (try
// again later), nothing stays open, and it opens once descriptors are free.
TEST_F(OpenDocumentsTest, DocumentsThatCannotOpenForWantOfDescriptorsAnswer503) {
    for (const qbtest::StoredFormat& format : qbtest::kStoredFormats) {
        FixtureIds ids;
        const int32_t id = StoreFixture(format, ids);
        // Once opened and closed first: the sanitizers' type checks, which
        // need descriptors of their own on a first sight, have seen the path.
        ASSERT_EQ(Tree(id, format.password), 200);
        close_all_documents();
        LogCapture log;
        rlimit saved{};
        ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
        // The lowest free descriptor becomes the limit: no open succeeds.
        const int lowest_free = dup(0);
        ASSERT_GE(lowest_free, 0);
        close(lowest_free);
        rlimit tight = saved;
        tight.rlim_cur = static_cast<rlim_t>(lowest_free);
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
        const int status = Tree(id, format.password);
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
        EXPECT_EQ(status, 503) << format.extension;
        EXPECT_TRUE(log.Contains("Document DbID=" + std::to_string(id) + " cannot be opened now"))
            << format.extension;
        EXPECT_EQ(OpenCount(), 0) << format.extension;
        EXPECT_EQ(Tree(id, format.password), 200) << format.extension;
        close_all_documents();
    }
}

// Past the bound on the open documents' memory: 503, nothing stays open.
TEST_F(OpenDocumentsTest, DocumentsPastTheMemoryBoundAnswer503) {
    FixtureIds ids;
    const int32_t first = StoreFixture(qbtest::kStoredFormats[0], ids);
    const int32_t second = StoreFixture(qbtest::kStoredFormats[0], ids);
    const int64_t saved = open_documents().GetMemoryLimit();
    ASSERT_EQ(Tree(first, ""), 200);
    const int64_t one = open_documents().OpenBytes();
    ASSERT_GT(one, 0);
    // Room for one such document and what its load holds for a moment
    // beside it (a buffer moving into a larger one), not for two: the idle
    // first one is closed for the second's load; with the first in use,
    // the second does not fit.
    open_documents().SetMemoryLimit(2 * one - 1);
    EXPECT_EQ(Tree(second, ""), 200);
    EXPECT_EQ(OpenCount(), 1);
    {
        DocumentLease busy(open_documents(), second);
        LogCapture log;
        EXPECT_EQ(Tree(first, ""), 503);
        EXPECT_TRUE(
            log.Contains("Document DbID=" + std::to_string(first) + " cannot be opened now"));
    }
    open_documents().SetMemoryLimit(one / 2);
    close_all_documents();
    EXPECT_EQ(Tree(first, ""), 503) << "larger than the whole bound";
    EXPECT_EQ(OpenCount(), 0);
    open_documents().SetMemoryLimit(saved);
    EXPECT_EQ(Tree(first, ""), 200);
    close_all_documents();
}

// A database document counts what its connection holds when it is measured
// (its page cache, schema and statements), not a fixed share, and not the
// cache the file's header asks for.
TEST_F(OpenDocumentsTest, ADatabaseDocumentCountsWhatItsConnectionHolds) {
    constexpr int64_t kCacheBytes = int64_t{kDocumentCacheKiB} * 1024;
    NoteDocument large;
    for (int i = 0; i < 8; ++i) {
        qbtest::add_note(large, "", "Long " + std::to_string(i), std::string(1000000, 'a' + i));
    }
    const int32_t id = Store(large, ".qbdb", "");
    ASSERT_EQ(qbtest::sqlite3_cli(StoredPath(id), "PRAGMA default_cache_size=1000000"), "");
    FixtureIds ids;
    const int32_t small = StoreFixture(qbtest::kStoredFormats[3], ids);
    ASSERT_STREQ(qbtest::kStoredFormats[3].extension, ".qbdb");

    // The small document's connection holds a few pages and its statements.
    ASSERT_EQ(Tree(small, ""), 200);
    const int64_t small_bytes = open_documents().OpenBytes();
    {
        DocumentLease lease(open_documents(), small);
        const int64_t connection = database_connection_memory(*lease.doc());
        EXPECT_GT(connection, 0);
        EXPECT_LT(connection, kCacheBytes / 2);
        // Measured at the load; the tree route prepared a statement since.
        EXPECT_LE(small_bytes, estimate_document_memory(*lease.doc()));
    }
    // The load of the large one read its long rows through the cache, which
    // is full at the size the format sets: its notes hold no text in memory,
    // so that is most of what it counts.
    ASSERT_EQ(Tree(id, ""), 200);
    const int64_t large_bytes = open_documents().OpenBytes() - small_bytes;
    EXPECT_GT(large_bytes, kCacheBytes / 2);
    EXPECT_LT(large_bytes, kCacheBytes + 1024 * 1024);
    DocumentLease lease(open_documents(), id);
    const int64_t connection = database_connection_memory(*lease.doc());
    EXPECT_GT(connection, kCacheBytes / 2);
    EXPECT_LT(connection, kCacheBytes + 1024 * 1024);
}

// Hostile stored files: each either fails to load (an error status) or is
// repaired into a sound tree; either way the server goes on serving.
TEST_F(OpenDocumentsTest, HostileStoredDocumentsAnswerAnErrorOrASoundTree) {
    FixtureIds good_ids;
    const int32_t good = StoreFixture(qbtest::kStoredFormats[0], good_ids);

    struct Case {
        std::string label;
        int32_t id;
        std::string password;
    };
    std::vector<Case> cases;
    for (const qbtest::StoredFormat& format : qbtest::kStoredFormats) {
        NoteDocument doc;
        FixtureIds ids;
        ids = qbtest::build_fixture_document(doc);
        const std::string source = dir_.File(std::string("hostile") + format.extension);
        qbtest::save_copy(doc, source, format.password);
        const std::string bytes = qbtest::read_file(source);
        for (size_t keep : {bytes.size() / 2, bytes.size() - 1, size_t{0}, size_t{10}}) {
            cases.push_back({std::string("truncated to ") + std::to_string(keep) + format.extension,
                             StoreBytes(format.extension, bytes.substr(0, keep)), format.password});
        }
        if (format.password[0] != '\0') {
            cases.push_back({std::string("wrong password ") + format.extension,
                             StoreBytes(format.extension, bytes), "wrong"});
            continue;
        }
        if (std::string(format.extension) == ".qbd") {
            // An ID twice: the second child of A takes the first one's ID.
            std::string twice = bytes;
            for (size_t at = twice.find(ids.a2); at != std::string::npos;
                 at = twice.find(ids.a2, at)) {
                twice.replace(at, ids.a2.size(), ids.a1);
            }
            cases.push_back({"ID twice .qbd", StoreBytes(".qbd", twice), ""});
        }
        if (std::string(format.extension) == ".qbdb") {
            // A parent loop: A under its own child, and a note under itself.
            const std::string loop = dir_.File("loop.qbdb");
            fs::copy_file(source, loop);
            ASSERT_EQ(
                qbtest::sqlite3_cli(loop, "UPDATE notes_tree SET note_pid='" + ids.a1 +
                                              "' WHERE note_id='" + ids.a +
                                              "'; UPDATE notes_tree SET note_pid=note_id WHERE "
                                              "note_id='" +
                                              ids.b + "';"),
                "");
            cases.push_back(
                {"parent loop .qbdb", StoreBytes(".qbdb", qbtest::read_file(loop)), ""});
            const std::string twice = dir_.File("twice.qbdb");
            fs::copy_file(source, twice);
            ASSERT_EQ(qbtest::sqlite3_cli(twice,
                                          "DROP INDEX IF EXISTS IDX_NOTES_TREE; "
                                          "CREATE TABLE t AS SELECT * FROM notes_tree; "
                                          "DROP TABLE notes_tree; ALTER TABLE t RENAME TO "
                                          "notes_tree; UPDATE notes_tree SET note_id='" +
                                              ids.a1 + "' WHERE note_id='" + ids.a2 + "';"),
                      "");
            cases.push_back({"ID twice .qbdb", StoreBytes(".qbdb", qbtest::read_file(twice)), ""});
        }
    }

    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        xHttpResponse reply;
        const int status = Tree(c.id, c.password, &reply);
        if (status == 200) {
            rapidjson::Document tree;
            tree.Parse(reply.GetBody().c_str());
            ASSERT_FALSE(tree.HasParseError());
            qbtest::expect_sound_tree(tree["notes"]);
            // The repaired document takes a change and is saved.
            if (tree["notes"].Size() > 0) {
                const std::string first = tree["notes"][0]["id"].GetString();
                EXPECT_EQ(Post(handle_document_note_rename, json_body({{"id", c.id},
                                                                       {"password", c.password},
                                                                       {"note", first},
                                                                       {"title", "after repair"}})),
                          200);
            }
        } else {
            EXPECT_TRUE(status == 403 || status == 404) << status;
        }
        ASSERT_EQ(Tree(good, ""), 200) << "the server goes on serving";
    }
}

TEST_F(OpenDocumentsTest, AFailedSaveDiscardsTheOpenCopy) {
    FixtureIds ids;
    const int32_t id = StoreFixture(qbtest::kStoredFormats[0], ids);
    ASSERT_EQ(Tree(id, ""), 200);
    // The save writes "<path>.part" first: a folder in its place fails it.
    fs::create_directory(StoredPath(id) + ".part");
    LogCapture log;
    const std::string rename =
        json_body({{"id", id}, {"password", ""}, {"note", ids.b}, {"title", "never stored"}});
    EXPECT_EQ(Post(handle_document_note_rename, rename), 500);
    EXPECT_TRUE(log.Contains("failed saving document changes"));
    EXPECT_EQ(OpenCount(), 0) << "memory does not keep what the file lacks";

    fs::remove(StoredPath(id) + ".part");
    xHttpResponse reply;
    ASSERT_EQ(Post(handle_document_note_title,
                   json_body({{"id", id}, {"password", ""}, {"note", ids.b}}), &reply),
              200);
    EXPECT_EQ(reply.GetBody(), "{\"title\":\"Beta\"}") << "loaded afresh from the file";
}

TEST_F(OpenDocumentsTest, StoreRoutesCloseTheOpenCopyFirst) {
    FixtureIds ids;
    const int32_t id = StoreFixture(qbtest::kStoredFormats[3], ids);  // ".qbdb"
    ASSERT_EQ(Tree(id, ""), 200);
    ASSERT_EQ(OpenCount(), 1);

    // A download sends the file as last saved and closes the copy (and its
    // transaction on the file).
    xHttpResponse reply;
    ASSERT_EQ(Call(handle_document_download, "/document/download", json_body({{"id", id}}),
                   session_, &reply),
              200);
    EXPECT_EQ(OpenCount(), 0);
    const std::string sent = reply.Serialize();  // the body is read from the file as it is sent
    EXPECT_EQ(sent.substr(sent.find("\r\n\r\n") + 4), qbtest::read_file(StoredPath(id)));

    // An upload replaces the file under an open copy: the next request sees
    // the new document.
    ASSERT_EQ(Tree(id, ""), 200);
    NoteDocument other;
    other.title = "Uploaded";
    qbtest::add_note(other, "", "Only", "");
    const std::string source = dir_.File("upload.qbdb");
    qbtest::save_copy(other, source, "");
    ASSERT_EQ(Call(handle_document_upload, "/document/upload/" + std::to_string(id),
                   qbtest::read_file(source), session_),
              201);
    ASSERT_EQ(Tree(id, "", &reply), 200);
    EXPECT_NE(reply.GetBody().find("\"title\":\"Uploaded\""), std::string::npos);

    // A deletion closes it too.
    ASSERT_EQ(Call(handle_document_delete, "/document/delete", json_body({{"id", id}}), session_),
              200);
    EXPECT_EQ(OpenCount(), 0);
    EXPECT_EQ(Tree(id, ""), 500);
}

// A download's gzip coding reads what its lease fixed (the stored file as
// opened, a database's copy) after the lease: a request on the document is
// answered while the coding is under way. The coding waits on a hook here.
TEST_F(OpenDocumentsTest, ADownloadsCodingHoldsUpNoOtherRequestOnTheDocument) {
    for (const qbtest::StoredFormat& format :
         {qbtest::kStoredFormats[0], qbtest::kStoredFormats[3]}) {
        SCOPED_TRACE(format.extension);
        FixtureIds ids;
        const int32_t id = StoreFixture(format, ids);
        const std::string stored = qbtest::read_file(StoredPath(id));
        std::mutex mutex;  // guards coding and go
        std::condition_variable changed;
        bool coding = false;
        bool go = false;
        download_cache().SetCodingHook([&](int32_t) {
            std::unique_lock<std::mutex> lock(mutex);
            coding = true;
            changed.notify_all();
            changed.wait(lock, [&go] { return go; });
        });
        xHttpResponse download;
        std::thread downloader([&] {
            xHttpRequest request;
            request.header.SetUrl("/document/download");
            request.header.SetHeader("Auth", "session=" + session_);
            request.header.SetHeader("Accept-Encoding", "gzip");
            request.SetBody(json_body({{"id", id}}));
            xSSLSocket socket;
            handle_document_download(socket, request, download);
        });
        bool coding_started = false;
        {
            std::unique_lock<std::mutex> lock(mutex);
            coding_started =
                changed.wait_for(lock, std::chrono::seconds(60), [&coding] { return coding; });
        }
        EXPECT_TRUE(coding_started);

        // Loads the document, and so needs its lease. The bound is for a
        // loaded machine: the tree takes milliseconds.
        std::promise<int> tree_status;
        std::future<int> tree_done = tree_status.get_future();
        std::thread reader([&] { tree_status.set_value(Tree(id, format.password)); });
        const bool answered =
            tree_done.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
        EXPECT_TRUE(answered) << "the tree waited for the coding";
        {
            std::lock_guard<std::mutex> lock(mutex);
            go = true;
        }
        changed.notify_all();
        downloader.join();
        reader.join();
        download_cache().SetCodingHook(nullptr);
        EXPECT_EQ(tree_done.get(), 200);

        ASSERT_EQ(download.header.GetStatusCode(), 200);
        std::string value;
        download.header.GetHeader("Content-Encoding", value, false);
        EXPECT_EQ(value, "gzip");
        const std::string sent = download.Serialize();
        std::string plain;
        GzipCoder coder;
        ASSERT_TRUE(
            coder.Decompress(sent.substr(sent.find("\r\n\r\n") + 4), plain, GzipCoder::kGzip));
        EXPECT_EQ(plain, stored);
        close_all_documents();
    }
}

TEST_F(OpenDocumentsTest, MembersAreCheckedBeforeAnythingOpens) {
    FixtureIds ids;
    const int32_t id = StoreFixture(qbtest::kStoredFormats[0], ids);
    const std::string n = std::to_string(id);
    const struct {
        RequestHandler handler;
        std::string body;
    } cases[] = {
        {handle_document_tree, "{\"id\":\"" + n + "\",\"password\":\"\"}"},
        {handle_document_tree, "{\"id\":" + n + ".5,\"password\":\"\"}"},
        {handle_document_tree, "{\"id\":3000000000,\"password\":\"\"}"},
        {handle_document_tree, "{\"id\":" + n + "}"},
        {handle_document_tree, "[" + n + "]"},
        {handle_document_note, "{\"id\":" + n + ",\"password\":\"\"}"},
        {handle_document_note_write,
         "{\"id\":" + n + ",\"password\":\"\",\"note\":\"" + ids.a + "\"}"},
        {handle_document_note_rename,
         "{\"id\":" + n + ",\"password\":\"\",\"note\":\"" + ids.a + "\",\"title\":\"\"}"},
        {handle_document_note_move,
         "{\"id\":" + n + ",\"password\":\"\",\"note\":\"" + ids.a + "\",\"pid\":\"\"}"},
        {handle_document_note_delete, "{\"id\":" + n + ",\"password\":\"\"}"},
        {handle_document_branch_create, "{\"id\":" + n + ",\"password\":\"\",\"pid\":\"\"}"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Post(c.handler, c.body), 400) << c.body;
        EXPECT_EQ(OpenCount(), 0) << c.body;
    }
    // No session: 401 before anything else.
    EXPECT_EQ(
        Call(handle_document_tree, "/document/tree", json_body({{"id", id}, {"password", ""}})),
        401);
}

// The tree of |doc| as a request without room to take writes it.
std::string document_tree_json(NoteDocument& doc) {
    const xHttpRequest request;
    ReplyText text(request);
    write_document_tree(doc, text);
    return text.Take();
}

TEST_F(OpenDocumentsTest, TreeTextsAreValidJsonWhateverTheDocumentHolds) {
    NoteDocument doc;
    doc.title = std::string("bad \xff\xfe utf-8");
    qbtest::add_note(doc, "", std::string("title\xc3"), "");
    const std::string reply = document_tree_json(doc);
    rapidjson::Document tree;
    tree.Parse<rapidjson::kParseValidateEncodingFlag>(reply.c_str());
    ASSERT_FALSE(tree.HasParseError()) << reply;
    EXPECT_EQ(std::string(tree["title"].GetString()), "bad \xef\xbf\xbd\xef\xbf\xbd utf-8");

    NoteDocument empty;
    empty.title = "Empty";
    EXPECT_EQ(document_tree_json(empty), "{\"title\":\"Empty\",\"notes\":[]}");
}

}  // namespace
