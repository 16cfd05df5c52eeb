// A read of a stored database document that fails (SQLite short of memory
// under the heap bound, a damaged page) reaches the route's reply as that
// failure: 503 when memory was short, 500 otherwise, logged, without a body;
// never a note, list or tree with parts missing. The open copy goes, and the
// next request loads the stored file afresh. And one document's file header
// cannot take the memory another document's read needs.

#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <sqlite3.h>

#include <cstdint>
#include <fstream>
#include <string>

#include "document/db/document_hardening.h"
#include "document/db/sqlite_heap_bound.h"
#include "server/attachment_data.h"
#include "server/attachment_routes.h"
#include "server/compare_route.h"
#include "server/document_formats.h"
#include "server/note_html.h"
#include "server/note_routes.h"
#include "server/tree_route.h"
#include "tests/server/stored_document_support.h"

namespace {

using qbtest::json_body;
using qbtest::JsonArg;

constexpr int64_t kMiB = int64_t{1} << 20;

// A text of |bytes| that no two notes share.
std::string long_text(size_t bytes, const std::string& seed) {
    std::string text;
    text.reserve(bytes);
    for (int line = 0; text.size() < bytes; ++line) {
        text += seed + " line " + std::to_string(line) + " of a long note. ";
    }
    text.resize(bytes);
    return text;
}

struct StoredIds {
    int32_t doc = 0;
    std::string big;    // a long text and an attachment as long
    std::string small;  // a short text with formatting and a link to big
};

class FailedReadsTest : public qbtest::StoredDocumentTest {
  protected:
    static constexpr size_t kBigBytes = 3000000;

    void SetUp() override {
        // The counting allocator becomes SQLite's only before SQLite starts:
        // each test runs in a process of its own, where nothing of SQLite is
        // alive yet. No bound until a test sets one.
        ASSERT_EQ(sqlite3_shutdown(), SQLITE_OK);
        ASSERT_TRUE(install_sqlite_heap_bound(-1));
        ASSERT_EQ(sqlite3_initialize(), SQLITE_OK);
        StoredDocumentTest::SetUp();
        big_text_ = long_text(kBigBytes, "big");
        big_data_ = long_text(kBigBytes, "attached");
    }

    void TearDown() override {
        install_sqlite_heap_bound(-1);
        StoredDocumentTest::TearDown();
    }

    StoredIds StoreDocument() {
        NoteDocument doc;
        StoredIds ids;
        const int big = qbtest::add_note(doc, "", "Big", big_text_);
        ids.big = doc.notes[big].id;
        AttachmentInfo attachment;
        attachment.title = "big.bin";
        attachment.data = big_data_;
        attachment.size = static_cast<int>(big_data_.size());
        attachment.code = "code-big";
        doc.notes[big].attachments.push_back(attachment);
        doc.notes[big].has_attachments = true;
        const int small = qbtest::add_note(doc, "", "Small", "small text");
        ids.small = doc.notes[small].id;
        FmtInfo bold;
        bold.kind = kFmtBoldBegin;
        bold.offset = 0;
        doc.notes[small].rich_text.formatting.Add(bold);
        bold.kind = kFmtBoldEnd;
        bold.offset = 5;
        doc.notes[small].rich_text.formatting.Add(bold);
        LinkInfo link;
        link.offset = 6;
        link.text = "text";
        link.note_id = ids.big;
        link.UpdateLength(true);
        doc.notes[small].rich_text.links.Add(link, 0);
        for (NoteNode& note : doc.notes) {
            note.UpdateHashes();
        }
        ids.doc = Store(doc, ".qbdb", "");
        return ids;
    }

    static std::string NoteBody(int32_t doc, const std::string& note,
                                std::initializer_list<std::pair<const char*, JsonArg>> more = {}) {
        std::string body = json_body({{"id", doc}, {"password", ""}, {"note", note}});
        const std::string rest = json_body(more);
        if (rest.size() > 2) {
            body.back() = ',';
            body += rest.substr(1);
        }
        return body;
    }

    // The stored database's table or index |name| damaged: its root page no
    // b-tree page any more, as a bad sector or a crafted file leaves it.
    void DamageRoot(int32_t doc, const std::string& name) {
        close_all_documents();
        const std::string path = StoredPath(doc);
        const std::string root = qbtest::sqlite3_cli(
            path, "SELECT rootpage FROM sqlite_master WHERE name='" + name + "'");
        const std::string page_size = qbtest::sqlite3_cli(path, "PRAGMA page_size");
        ASSERT_FALSE(root.empty()) << name;
        std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
        file.seekp((std::stoll(root) - 1) * std::stoll(page_size));
        file.put('\x55');  // no page type
        ASSERT_TRUE(file.good());
    }

    // The note of an HTML reply as the client reads it.
    static std::string NoteText(const std::string& html) {
        NoteNode note;
        EXPECT_TRUE(import_note_html(note, html, false));
        return note.rich_text.GetText();
    }

    static std::string AttachmentData(const std::string& json) {
        rapidjson::Document reply;
        reply.Parse(json.c_str(), json.size());
        EXPECT_TRUE(reply.IsObject() && reply.HasMember("data")) << json.substr(0, 200);
        std::string data;
        if (reply.IsObject() && reply.HasMember("data") && reply["data"].IsString()) {
            EXPECT_TRUE(decode_attachment_data(reply["data"].GetString(), data));
        }
        return data;
    }

    std::string big_text_;
    std::string big_data_;
};

TEST_F(FailedReadsTest, ShortMemoryIsAnswered503AndTheNextReadGivesTheWholeNote) {
    const StoredIds ids = StoreDocument();
    const std::string tree = json_body({{"id", ids.doc}, {"password", ""}});
    const struct {
        const char* label;
        RequestHandler handler;
        std::string body;
        bool html;  // else the attachment's JSON
    } reads[] = {
        {"note", handle_document_note, NoteBody(ids.doc, ids.big), true},
        {"branch", handle_document_branch, NoteBody(ids.doc, ids.big), true},
        {"attachment", handle_document_note_attachment, NoteBody(ids.doc, ids.big, {{"pos", 0}}),
         false},
    };
    for (const auto& read : reads) {
        SCOPED_TRACE(read.label);
        ASSERT_EQ(Post(handle_document_tree, tree), 200);  // open
        xHttpResponse reply;
        {
            qbtest::LogCapture log(2);
            // No more than SQLite holds now: a thread's credit (a megabyte
            // or two) is left, far less than the long value needs.
            ASSERT_TRUE(install_sqlite_heap_bound(sqlite_heap_used()));
            EXPECT_EQ(Post(read.handler, read.body, &reply), 503);
            install_sqlite_heap_bound(-1);
            EXPECT_EQ(reply.GetBody(), "");
            EXPECT_TRUE(log.Contains("Error reading document: ")) << log.Text();
        }
        EXPECT_EQ(open_documents().OpenCount(), 0) << "the open copy went";
        ASSERT_EQ(Post(read.handler, read.body, &reply), 200);
        if (read.html) {
            EXPECT_EQ(NoteText(reply.GetBody()).substr(0, kBigBytes), big_text_);
        } else {
            EXPECT_EQ(AttachmentData(reply.GetBody()), big_data_);
        }
    }
}

// Damaged pages, each found only by the read of one route: 500, nothing
// sent, and a change that read them is not saved.
TEST_F(FailedReadsTest, DamagedPagesAreAnswered500AndNothingIsSaved) {
    const struct {
        const char* label;
        std::vector<std::string> damaged;  // roots of tables and indexes
        RequestHandler handler;
        bool by_note;  // the body names the small note; else the document
    } cases[] = {
        {"note read over its formatting",
         {"formatting", "IDX_FORMATTING", "IDX_FORMATTING_NOTE_OFFSET"},
         handle_document_note,
         true},
        {"branch over its links",
         {"links", "IDX_LINKS", "IDX_LINKS_NOTE_OFFSET"},
         handle_document_branch,
         true},
        {"tree over the attachment list", {"attachments"}, handle_document_tree, false},
        {"compare over the attachment list", {"attachments"}, handle_document_compare, false},
        {"note write over the links it keeps",
         {"links", "IDX_LINKS", "IDX_LINKS_NOTE_OFFSET"},
         handle_document_note_write,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const StoredIds ids = StoreDocument();
        for (const std::string& name : c.damaged) {
            DamageRoot(ids.doc, name);
        }
        const std::string stored = qbtest::read_file(StoredPath(ids.doc));
        std::string body;
        if (c.handler == handle_document_note_write) {
            NoteDocument client;
            const int index = client.InsertNote("", -1);
            client.notes[index].SetText("written text", "", "", true);
            std::string html;
            ASSERT_TRUE(export_note_html(client, index, false, true, html));
            body = NoteBody(ids.doc, ids.small, {{"data", html}});
        } else if (c.handler == handle_document_compare) {
            body = "{\"id\":" + std::to_string(ids.doc) +
                   ",\"password\":\"\",\"title\":\"t\",\"notes\":[{\"id\":\"" + ids.big +
                   "\",\"pid\":\"\",\"pos\":0,\"cloneof\":\"\",\"modified\":0,\"title\":\"Big\","
                   "\"hash\":\"h\",\"attachments\":[]}]}";
        } else if (c.by_note) {
            body = NoteBody(ids.doc, ids.small);
        } else {
            body = json_body({{"id", ids.doc}, {"password", ""}});
        }
        qbtest::LogCapture log(2);
        xHttpResponse reply;
        EXPECT_EQ(Post(c.handler, body, &reply), 500);
        EXPECT_EQ(reply.GetBody(), "");
        EXPECT_TRUE(log.Contains("Error reading document: ")) << log.Text();
        EXPECT_EQ(open_documents().OpenCount(), 0);
        close_all_documents();
        EXPECT_TRUE(qbtest::read_file(StoredPath(ids.doc)) == stored) << "nothing saved";
    }
}

// The header of one stored file asks for a page cache of a million pages;
// its connection keeps the cache the format sets. Read through whole under
// a heap bound far below its notes' size, it leaves the memory another
// document's long note needs: that note reads whole.
TEST_F(FailedReadsTest, OneDocumentsHeaderCannotTakeAnotherDocumentsMemory) {
    constexpr int kHostileNotes = 24;
    constexpr size_t kHostileNoteBytes = 1000000;
    NoteDocument hostile;
    std::vector<std::string> hostile_ids;
    for (int i = 0; i < kHostileNotes; ++i) {
        const std::string seed = "hostile " + std::to_string(i);
        hostile_ids.push_back(
            hostile.notes[qbtest::add_note(hostile, "", seed, long_text(kHostileNoteBytes, seed))]
                .id);
    }
    const int32_t hostile_id = Store(hostile, ".qbdb", "");
    ASSERT_EQ(qbtest::sqlite3_cli(StoredPath(hostile_id),
                                  "PRAGMA default_cache_size=1000000; PRAGMA default_cache_size"),
              "1000000\n");
    const StoredIds victim = StoreDocument();

    ASSERT_EQ(Post(handle_document_tree, json_body({{"id", victim.doc}, {"password", ""}})), 200);
    // Room for the victim's read (its value, the copies made of it, a
    // page cache) and for the hostile document's cache as the format sets
    // it; a third of what the hostile document's notes take (its load reads
    // through them too).
    ASSERT_TRUE(install_sqlite_heap_bound(sqlite_heap_used() + 8 * kMiB));
    ASSERT_EQ(Post(handle_document_tree, json_body({{"id", hostile_id}, {"password", ""}})), 200);

    for (const std::string& note : hostile_ids) {
        xHttpResponse reply;
        ASSERT_EQ(Post(handle_document_note, NoteBody(hostile_id, note), &reply), 200);
        EXPECT_EQ(NoteText(reply.GetBody()).size(), kHostileNoteBytes);
    }
    {
        DocumentLease lease(open_documents(), hostile_id);
        ASSERT_NE(lease.doc(), nullptr) << "still open";
        const int64_t connection = database_connection_memory(*lease.doc());
        EXPECT_GT(connection, 0);
        EXPECT_LT(connection, int64_t{kDocumentCacheKiB} * 1024 + 2 * kMiB);
    }
    xHttpResponse reply;
    ASSERT_EQ(Post(handle_document_note, NoteBody(victim.doc, victim.big), &reply), 200);
    EXPECT_EQ(NoteText(reply.GetBody()).substr(0, kBigBytes), big_text_);
}

}  // namespace
