// The tree and note routes on stored documents of all five formats; every
// change is checked by loading the stored file again.

#include "server/note_routes.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "document/db/format_io_sqlite.h"
#include "document/document_memory.h"
#include "document/documents_list.h"
#include "document/html/format_io_html.h"
#include "server/document_formats.h"
#include "server/note_html.h"
#include "server/note_read_cost.h"
#include "server/tree_route.h"
#include "tests/net/budget_build_room.h"
#include "tests/server/stored_document_support.h"

namespace {

using qbtest::FixtureIds;
using qbtest::json_body;
using qbtest::StoredFormat;

rapidjson::Document parse(const std::string& text) {
    rapidjson::Document doc;
    doc.Parse(text.c_str(), text.size());
    EXPECT_FALSE(doc.HasParseError()) << text;
    return doc;
}

// Tags as the formats keep them differ in their outer separators.
std::string tag_list(std::string tags) {
    while (!tags.empty() && tags.front() == ';') {
        tags.erase(0, 1);
    }
    while (!tags.empty() && tags.back() == ';') {
        tags.pop_back();
    }
    return tags;
}

std::string content_type(const xHttpResponse& reply) {
    std::string value;
    reply.header.GetHeader("Content-Type", value, false);
    return value;
}

const rapidjson::Value* find_note(const rapidjson::Value& tree, const std::string& id) {
    for (const auto& note : tree["notes"].GetArray()) {
        if (id == note["id"].GetString()) {
            return &note;
        }
    }
    return nullptr;
}

// A formatting tag of |kind| at |offset|.
FmtInfo fmt_tag(int kind, int offset) {
    FmtInfo tag;
    tag.kind = kind;
    tag.offset = offset;
    return tag;
}

// A client's note as HTML text: one note of a document of its own.
std::string note_html(const std::function<void(NoteNode&)>& fill) {
    NoteDocument doc;
    const int index = doc.InsertNote("", -1);
    NoteNode& note = doc.notes[index];
    note.SetTitle("Client title");
    fill(note);
    std::string text;
    EXPECT_TRUE(export_note_html(doc, index, false, true, text));
    return text;
}

class NoteRoutesTest : public qbtest::StoredDocumentTest,
                       public ::testing::WithParamInterface<StoredFormat> {
  protected:
    void SetUp() override {
        StoredDocumentTest::SetUp();
        id_ = StoreFixture(GetParam(), ids_);
    }

    std::string Password() const { return GetParam().password; }

    // A body naming the fixture document and |note|, with more members.
    std::string Body(const std::string& note,
                     std::initializer_list<std::pair<const char*, qbtest::JsonArg>> more = {}) {
        std::string body = json_body({{"id", id_}, {"password", Password()}, {"note", note}});
        std::string rest = json_body(more);
        if (rest.size() > 2) {
            body.back() = ',';
            body += rest.substr(1);
        }
        return body;
    }

    void Reopen(NoteDocument& doc) { StoredDocumentTest::Reopen(id_, Password(), doc); }

    // Runs a note-level route with the admin session, on a loop or not, for
    // a client that takes gzip or not; whether the handler passed the
    // request on to the workers.
    bool Run(RequestHandler handler, const std::string& body, bool on_loop, bool gzip,
             xHttpResponse& reply) {
        xHttpRequest request;
        request.header.SetUrl("/document/route");
        request.header.SetHeader("Auth", "session=" + session_);
        if (gzip) {
            request.header.SetHeader("Accept-Encoding", "gzip");
        }
        request.SetBody(body);
        request.SetOnLoop(on_loop);
        reply = xHttpResponse();
        xSSLSocket socket;
        handler(socket, request, reply);
        return request.Passed();
    }

    int32_t id_ = 0;
    FixtureIds ids_;
};

TEST_P(NoteRoutesTest, TreeGivesTheOutlineWithAttachments) {
    xHttpResponse reply;
    ASSERT_EQ(
        Post(handle_document_tree, json_body({{"id", id_}, {"password", Password()}}), &reply),
        200);
    EXPECT_EQ(content_type(reply), "application/json");
    rapidjson::Document tree = parse(reply.GetBody());
    EXPECT_STREQ(tree["title"].GetString(), "Fixture");
    ASSERT_EQ(tree["notes"].Size(), 5u);
    qbtest::expect_sound_tree(tree["notes"]);

    const rapidjson::Value* a1 = find_note(tree, ids_.a1);
    ASSERT_NE(a1, nullptr);
    EXPECT_EQ(a1->MemberCount(), 8u);
    EXPECT_EQ(a1->MemberBegin()->name.GetString(), std::string("id"));
    EXPECT_EQ(ids_.a, (*a1)["pid"].GetString());
    EXPECT_EQ((*a1)["pos"].GetInt(), 0);
    EXPECT_STREQ((*a1)["cloneof"].GetString(), "");
    EXPECT_EQ((*a1)["modified"].GetUint(), qbtest::kFixtureTime);
    EXPECT_STREQ((*a1)["title"].GetString(), "Alpha one");
    EXPECT_EQ(std::string((*a1)["hash"].GetString()).size(), 40u);
    EXPECT_EQ((*a1)["attachments"].Size(), 0u);

    EXPECT_EQ(ids_.a1, (*find_note(tree, ids_.c))["cloneof"].GetString());
    EXPECT_STREQ((*find_note(tree, ids_.a))["pid"].GetString(), "");

    const rapidjson::Value& attachments = (*find_note(tree, ids_.b))["attachments"];
    ASSERT_EQ(attachments.Size(), 1u) << "every format lists the attachments";
    EXPECT_EQ(attachments[0]["idx"].GetInt(), 0);
    EXPECT_STREQ(attachments[0]["name"].GetString(), "b.txt");
    EXPECT_EQ(attachments[0]["size"].GetInt(), static_cast<int>(qbtest::kAttachmentBytes.size()));
    EXPECT_STREQ(attachments[0]["code"].GetString(), "code-b");
    EXPECT_TRUE(attachments[0]["hash"].IsString());
}

TEST_P(NoteRoutesTest, ReadingRoutesAnswerHtmlAndChangeNothing) {
    xHttpResponse reply;
    ASSERT_EQ(Post(handle_document_note, Body(ids_.a), &reply), 200);
    EXPECT_EQ(content_type(reply), "text/html");
    const std::string note = reply.GetBody();
    EXPECT_NE(note.find("alpha text"), std::string::npos);
    EXPECT_EQ(note.find("Alpha one"), std::string::npos) << "the note alone";
    EXPECT_EQ(note.find("attached bytes"), std::string::npos);

    // Read back, the text is the stored note's.
    NoteNode parsed;
    ASSERT_TRUE(import_note_html(parsed, note, false));
    EXPECT_EQ(parsed.rich_text.GetText(), "alpha text");
    EXPECT_EQ(parsed.title, "Alpha");

    ASSERT_EQ(Post(handle_document_branch, Body(ids_.a), &reply), 200);
    EXPECT_EQ(content_type(reply), "text/html");
    NoteDocument branch;
    ASSERT_TRUE(import_html_into_document(branch, reply.GetBody(), false));
    EXPECT_EQ(branch.GetNoteCount(), 3);
    EXPECT_GE(branch.GetIdxFromID(ids_.a2), 0);

    ASSERT_EQ(Post(handle_document_note_properties, Body(ids_.a), &reply), 200);
    NoteNode properties;
    ASSERT_TRUE(import_note_html(properties, reply.GetBody(), false));
    EXPECT_NE(properties.id, ids_.a) << "a new ID";
    EXPECT_EQ(properties.rich_text.GetText(), "");
    EXPECT_EQ(properties.rich_text.pictures.GetCount(), 0);
    EXPECT_EQ(tag_list(properties.tags), "red;blue");
    EXPECT_EQ(properties.title, "Alpha");
    EXPECT_EQ(properties.date_modified, qbtest::kFixtureTime);
    EXPECT_EQ(properties.html_hash.size(), 40u);

    ASSERT_EQ(Post(handle_document_note_title, Body(ids_.a2), &reply), 200);
    EXPECT_EQ(reply.GetBody(), "{\"title\":\"Alpha two\"}");
    EXPECT_EQ(content_type(reply), "application/json");

    // A clone whose source is not written stays a clone, without a question
    // that would cancel the export.
    ASSERT_EQ(Post(handle_document_note, Body(ids_.c), &reply), 200);
    NoteNode clone;
    ASSERT_TRUE(import_note_html(clone, reply.GetBody(), false));
    EXPECT_EQ(clone.clone_source_id, ids_.a1);

    const struct {
        RequestHandler handler;
        int status;
    } unknown[] = {
        {handle_document_note, 404},
        {handle_document_note_properties, 404},
        {handle_document_branch, 404},
        {handle_document_note_title, 400},
    };
    for (const auto& c : unknown) {
        EXPECT_EQ(Post(c.handler, Body("no such note")), c.status);
    }

    // The exports left the document's options alone: a save still writes
    // every attachment.
    ASSERT_EQ(Post(handle_document_note_rename, Body(ids_.a1, {{"title", "Renamed"}})), 200);
    NoteDocument stored;
    Reopen(stored);
    const NoteNode& b = stored.notes[stored.GetIdxFromID(ids_.b)];
    ASSERT_EQ(b.attachments.size(), 1u);
    EXPECT_EQ(b.attachments[0].data, qbtest::kAttachmentBytes);
    EXPECT_EQ(stored.notes[stored.GetIdxFromID(ids_.a1)].title, "Renamed");
}

// Reads leave the open document's memory as they found it: a database
// format's notes do not keep what a read fetched (the database keeps it),
// so what the memory bound measured at the load stays true.
TEST_P(NoteRoutesTest, ReadsLeaveTheOpenDocumentsMemoryAsTheyFoundIt) {
    const std::string tree = json_body({{"id", id_}, {"password", Password()}});
    ASSERT_EQ(Post(handle_document_tree, tree), 200);
    const auto heap = [this] {
        DocumentLease lease(open_documents(), id_);
        return lease.doc() != nullptr ? document_heap_bytes(*lease.doc()) : -1;
    };
    const int64_t loaded = heap();
    ASSERT_GT(loaded, 0);
    for (const std::string& note : {ids_.a, ids_.a1, ids_.a2, ids_.b, ids_.c}) {
        for (RequestHandler read : {handle_document_note, handle_document_note_properties,
                                    handle_document_branch, handle_document_note_title}) {
            ASSERT_EQ(Post(read, Body(note)), 200);
        }
    }
    ASSERT_EQ(Post(handle_document_tree, tree), 200);
    EXPECT_EQ(heap(), loaded);
}

// On a loop, a note read answers from a document open in memory, the same
// as a worker does; it passes the request on when the document is not open
// yet, keeps its notes in a database, or the note is long to write (a
// picture, or much text).
TEST_P(NoteRoutesTest, OnALoopNoteReadsAnswerFromMemoryOrPassOn) {
    const auto on_loop = [this](RequestHandler handler, const std::string& body,
                                xHttpResponse& reply) {
        return Run(handler, body, true, false, reply);
    };
    const std::string extension = GetParam().extension;
    const bool database = extension == ".qbdb" || extension == ".qbde";
    xHttpResponse reply;
    EXPECT_TRUE(on_loop(handle_document_note, Body(ids_.a2), reply)) << "not open yet";
    xHttpResponse by_worker;
    ASSERT_EQ(Post(handle_document_note, Body(ids_.a2), &by_worker), 200);
    EXPECT_EQ(on_loop(handle_document_note, Body(ids_.a2), reply), database);
    if (!database) {
        EXPECT_EQ(reply.header.GetStatusCode(), 200);
        EXPECT_EQ(reply.GetBody(), by_worker.GetBody());
        EXPECT_FALSE(on_loop(handle_document_note_title, Body(ids_.a2), reply));
        EXPECT_EQ(reply.GetBody(), "{\"title\":\"Alpha two\"}");
        EXPECT_FALSE(on_loop(handle_document_note, Body("no such note"), reply));
        EXPECT_EQ(reply.header.GetStatusCode(), 404);
    }
    EXPECT_TRUE(on_loop(handle_document_note, Body(ids_.a), reply)) << "a picture";
    const std::string long_text = note_html(
        [](NoteNode& note) { note.SetText(std::string(100 * 1024, 'x').c_str(), "", "", true); });
    ASSERT_EQ(Post(handle_document_note_write, Body(ids_.a1, {{"data", long_text}})), 200);
    EXPECT_TRUE(on_loop(handle_document_note, Body(ids_.a1), reply)) << "much text";
    ASSERT_EQ(Post(handle_document_note, Body(ids_.a1), &reply), 200);
    if (database) {
        return;
    }
    // The title alone is short to write, whatever the text.
    EXPECT_FALSE(on_loop(handle_document_note_title, Body(ids_.a1), reply));

    // A note is long to write for all it holds, not its text alone: markup
    // items count as much as the text they cost to place. So does the note
    // a clone shows (C shows A1's content), and the properties' copy.
    const struct {
        const char* label;
        std::function<void(NoteNode&)> fill;
        bool passes;
    } shapes[] = {
        {"a letter and 5,000 empty anchors",
         [](NoteNode& note) {
             note.SetText("x", "", "", true);
             for (int i = 0; i < 5000; ++i) {
                 note.rich_text.anchors.Push(AnchorInfo{"a" + std::to_string(i), 1});
             }
         },
         true},
        {"2,000 bold runs",
         [](NoteNode& note) {
             note.SetText(std::string(4000, 'b').c_str(), "", "", true);
             for (int i = 0; i < 4000; i += 2) {
                 note.rich_text.formatting.Add(fmt_tag(kFmtBoldBegin, i));
                 note.rich_text.formatting.Add(fmt_tag(kFmtBoldEnd, i + 1));
             }
         },
         true},
        {"1,000 links",
         [](NoteNode& note) {
             note.SetText(std::string(2000, 'l').c_str(), "", "", true);
             for (int i = 0; i < 1000; ++i) {
                 LinkInfo link;
                 link.text = "l";
                 link.url = "https://example.org/" + std::to_string(i);
                 link.offset = 2 * i;
                 link.UpdateLength(true);
                 note.rich_text.links.Add(link, 0);
             }
         },
         true},
        {"a short text with a few runs, a link and an anchor",
         [](NoteNode& note) {
             note.SetText("short and bold", "", "", true);
             note.rich_text.formatting.Add(fmt_tag(kFmtBoldBegin, 10));
             note.rich_text.formatting.Add(fmt_tag(kFmtBoldEnd, 14));
             LinkInfo link;
             link.text = "short";
             link.url = "https://example.org/";
             link.offset = 0;
             link.UpdateLength(true);
             note.rich_text.links.Add(link, 0);
             note.rich_text.anchors.Push(AnchorInfo{"here", 6});
         },
         false},
    };
    for (const auto& shape : shapes) {
        ASSERT_EQ(
            Post(handle_document_note_write, Body(ids_.a1, {{"data", note_html(shape.fill)}})), 200)
            << shape.label;
        EXPECT_EQ(on_loop(handle_document_note, Body(ids_.a1), reply), shape.passes) << shape.label;
        EXPECT_EQ(on_loop(handle_document_note, Body(ids_.c), reply), shape.passes)
            << shape.label << " (its clone)";
        EXPECT_EQ(on_loop(handle_document_note_properties, Body(ids_.a1), reply), shape.passes)
            << shape.label << " (properties)";
        EXPECT_FALSE(on_loop(handle_document_note_title, Body(ids_.a1), reply)) << shape.label;
        ASSERT_EQ(Post(handle_document_note, Body(ids_.a1), &by_worker), 200) << shape.label;
        if (!shape.passes) {
            ASSERT_FALSE(on_loop(handle_document_note, Body(ids_.a1), reply));
            EXPECT_EQ(reply.GetBody(), by_worker.GetBody()) << shape.label;
        }
    }

    // Many custom properties, or a long tag list, are as long to write.
    const std::string properties = note_html([](NoteNode& note) {
        for (int i = 0; i < 1000; ++i) {
            note.custom_properties.emplace_back("name" + std::to_string(i), "value");
        }
    });
    ASSERT_EQ(Post(handle_document_note_properties_write, Body(ids_.a2, {{"data", properties}})),
              200);
    EXPECT_TRUE(on_loop(handle_document_note, Body(ids_.a2), reply)) << "custom properties";
    EXPECT_TRUE(on_loop(handle_document_note_properties, Body(ids_.a2), reply));
    const std::string tags = note_html([](NoteNode& note) {
        std::string list;
        for (int i = 0; i < 10000; ++i) {
            list += "tag" + std::to_string(i) + ";";
        }
        note.SetTags(list.c_str());
    });
    ASSERT_EQ(Post(handle_document_note_properties_write, Body(ids_.b, {{"data", tags}})), 200);
    EXPECT_TRUE(on_loop(handle_document_note, Body(ids_.b), reply)) << "tags";
}

// On a loop, a read's whole cost counts, not its writing alone: a body
// longer than the loop parses is passed on before it is parsed (one that
// is no JSON too: the worker answers it), and the gzip coding of a reply
// the client takes so counts with the writing. A small read runs there
// either way, gzip-coded as a worker codes it.
TEST_P(NoteRoutesTest, OnALoopTheBodysParseAndTheReplysGzipCountInTheCost) {
    const std::string extension = GetParam().extension;
    if (extension == ".qbdb" || extension == ".qbde") {
        GTEST_SKIP() << "a database's notes are read by the workers";
    }
    const auto coding = [](const xHttpResponse& reply) {
        std::string value;
        reply.header.GetHeader("Content-Encoding", value, false);
        return value;
    };
    xHttpResponse reply;
    xHttpResponse by_worker;
    ASSERT_EQ(Post(handle_document_note, Body(ids_.a2), &by_worker), 200);  // open

    // A body whose parse leaves the loop room for the note's writing, and
    // one whose parse alone is past the limit.
    const size_t within = static_cast<size_t>(kLoopReadCost / kBodyByteCost);
    const std::string selector = Body(ids_.a2, {{"pad", ""}});
    const std::string small = selector.substr(0, selector.size() - 2) +
                              std::string(within / 2 - selector.size(), 'p') + "\"}";
    EXPECT_FALSE(Run(handle_document_note, small, true, false, reply));
    EXPECT_EQ(reply.header.GetStatusCode(), 200);
    EXPECT_EQ(reply.GetBody(), by_worker.GetBody());
    const std::string large = selector.substr(0, selector.size() - 2) +
                              std::string(within + 1 - selector.size(), 'p') + "\"}";
    EXPECT_TRUE(Run(handle_document_note, large, true, false, reply));
    EXPECT_TRUE(Run(handle_document_note_title, large, true, false, reply));
    EXPECT_TRUE(Run(handle_document_note_properties, large, true, false, reply));
    EXPECT_FALSE(Run(handle_document_note, large, false, false, reply));
    EXPECT_EQ(reply.GetBody(), by_worker.GetBody());
    const std::string no_json = "{" + std::string(within, ' ');
    EXPECT_TRUE(Run(handle_document_note, no_json, true, false, reply)) << "not parsed";
    EXPECT_EQ(Post(handle_document_note, no_json), 400);

    // A short note and its title: run on the loop, gzip-coded too.
    for (RequestHandler handler : {handle_document_note, handle_document_note_title}) {
        ASSERT_EQ(Post(handler, Body(ids_.a2), &by_worker), 200);
        EXPECT_FALSE(Run(handler, Body(ids_.a2), true, true, reply));
        EXPECT_EQ(reply.header.GetStatusCode(), 200);
        EXPECT_EQ(coding(reply), "gzip");
        EXPECT_EQ(reply.GetBody(), by_worker.GetBody());
    }

    // A text whose writing the loop may do, but not with its gzip coding.
    const size_t text = static_cast<size_t>(kLoopReadCost / (kGzipByteCost + 1)) * 2;
    ASSERT_LT(text * 2, static_cast<size_t>(kLoopReadCost));
    const std::string written = note_html(
        [&](NoteNode& note) { note.SetText(std::string(text, 'g').c_str(), "", "", true); });
    ASSERT_EQ(Post(handle_document_note_write, Body(ids_.a1, {{"data", written}})), 200);
    ASSERT_EQ(Post(handle_document_note, Body(ids_.a1), &by_worker), 200);
    EXPECT_FALSE(Run(handle_document_note, Body(ids_.a1), true, false, reply)) << "plain";
    EXPECT_EQ(reply.GetBody(), by_worker.GetBody());
    EXPECT_TRUE(Run(handle_document_note, Body(ids_.a1), true, true, reply)) << "gzip";
    EXPECT_FALSE(Run(handle_document_note, Body(ids_.a1), false, true, reply));
    EXPECT_EQ(reply.header.GetStatusCode(), 200);
    EXPECT_EQ(coding(reply), "gzip");
    EXPECT_EQ(reply.GetBody(), by_worker.GetBody());
}

// A read's room counts the note's content before it is built, whether the
// open document holds it or its database does until the read fetches it:
// the text, written as HTML, and a picture's data.
TEST_P(NoteRoutesTest, AReadCountsTheContentItWillFetch) {
    constexpr size_t kText = 1 << 20;
    const auto write = [this](const std::string& text) {
        const std::string data = note_html([&text](NoteNode& note) {
            note.SetText(text.c_str(), "", "", true);
            note.rich_text.formatting.Add(fmt_tag(kFmtBoldBegin, 10));
            note.rich_text.formatting.Add(fmt_tag(kFmtBoldEnd, 20));
        });
        ASSERT_EQ(Post(handle_document_note_write, Body(ids_.a2, {{"data", data}})), 200);
    };
    // As a read leaves it: a database document's note holds no content.
    const auto reply_bytes = [this](int parts) {
        DocumentLease lease(open_documents(), id_);
        EXPECT_NE(lease.doc(), nullptr);
        NoteDocument& doc = *lease.doc();
        const int index = doc.GetIdxFromID(ids_.a2);
        release_fetched_note(doc, index);
        EXPECT_EQ(doc.notes[index].rich_text.GetText().empty(), doc.GetDynamicFormat() != nullptr);
        return note_reply_bytes(doc, index, parts);
    };
    write(std::string(kText, 'x'));
    EXPECT_GE(reply_bytes(kReadContent), int64_t{4} * kText);
    EXPECT_LT(reply_bytes(kReadContent), int64_t{5} * kText);
    EXPECT_GE(reply_bytes(kReadProperties), int64_t{kText});
    // A later write is what the next read counts.
    write("short");
    EXPECT_LT(reply_bytes(kReadContent), int64_t{kText});
    // Anchors and their names count too: 4,096 of 240 bytes on a short text.
    constexpr int kAnchors = 4096;
    const std::string data = note_html([](NoteNode& note) {
        note.SetText(std::string(kAnchors, 'y').c_str(), "", "", true);
        for (int i = 0; i < kAnchors; ++i) {
            std::string name = std::to_string(i);
            name.resize(240, 'n');
            note.rich_text.anchors.Add(AnchorInfo{name, i}, 0);
        }
    });
    ASSERT_EQ(Post(handle_document_note_write, Body(ids_.a2, {{"data", data}})), 200);
    EXPECT_GE(reply_bytes(kReadContent), int64_t{4} * kAnchors * 240);
}

TEST_P(NoteRoutesTest, NoteWriteTakesTextTimeAndHashesOnly) {
    const std::string data = note_html([](NoteNode& note) {
        note.SetText("written text", "", "", true);
        note.date_modified = 1700000000;
        note.SetTags("ignored");
    });
    ASSERT_EQ(Post(handle_document_note_write, Body(ids_.a2, {{"data", data}})), 200);
    ASSERT_EQ(Post(handle_document_note_write, Body(ids_.a, {{"data", "no note here"}})), 400);
    ASSERT_EQ(Post(handle_document_note_write, Body("unknown", {{"data", data}})), 400);

    NoteDocument stored;
    Reopen(stored);
    const NoteNode& note = stored.notes[stored.GetIdxFromID(ids_.a2)];
    EXPECT_EQ(note.rich_text.GetText(), "written text");
    EXPECT_EQ(note.date_modified, 1700000000);
    EXPECT_EQ(note.title, "Alpha two");
    EXPECT_EQ(note.title_link.url, "https://example.org/a2") << "the title link stays";
    EXPECT_EQ(tag_list(note.tags), "");
    NoteNode expected;
    expected.SetText("written text", "", "", true);
    EXPECT_EQ(note.text_hash, expected.text_hash);
    EXPECT_EQ(note.html_hash.size(), 40u);
    EXPECT_EQ(stored.GetNoteCount(), 5);
}

TEST_P(NoteRoutesTest, PropertiesWriteKeepsTextPicturesAndTitle) {
    const std::string data = note_html([](NoteNode& note) {
        note.SetText("text that is not taken", "", "", true);
        note.SetTags("green;red");
        note.custom_properties = {{"p", "q"}, {"s", "r"}};
        note.finished = 1;
        note.date_modified = 1700000500;
        note.title_link.url = "https://example.org/x";
        note.title_link.text = "Client title";
        note.syntax_highlight = "cpp";
    });
    ASSERT_EQ(Post(handle_document_note_properties_write, Body(ids_.a, {{"data", data}})), 200);

    NoteDocument stored;
    Reopen(stored);
    const NoteNode& note = stored.notes[stored.GetIdxFromID(ids_.a)];
    EXPECT_EQ(tag_list(note.tags), "green;red");
    ASSERT_EQ(note.custom_properties.size(), 2u);
    EXPECT_EQ(note.custom_properties[1].second, "r");
    EXPECT_EQ(note.finished, 1);
    EXPECT_EQ(note.date_modified, 1700000500);
    EXPECT_EQ(note.title_link.url, "https://example.org/x");
    EXPECT_EQ(note.syntax_highlight, "cpp");
    EXPECT_EQ(note.title, "Alpha");
    EXPECT_EQ(note.rich_text.GetText(), "alpha text");
    EXPECT_EQ(note.rich_text.pictures.GetCount(), 1) << "the picture stays";
}

TEST_P(NoteRoutesTest, MoveClampsRefusesLoopsAndWritesEverySibling) {
    // Past the end of B's (no) children: B's first child.
    ASSERT_EQ(Post(handle_document_note_move, Body(ids_.a1, {{"pid", ids_.b}, {"pos", 99}})), 200);
    // To the top at 0, with a time of the client's; A and C move down.
    ASSERT_EQ(Post(handle_document_note_move,
                   Body(ids_.c, {{"pid", ""}, {"pos", 0}, {"modified", int64_t{2000000000}}})),
              200);
    const struct {
        std::string note, parent;
        int position;
    } refused[] = {
        {ids_.a, ids_.a2, 0},     // under its own child
        {ids_.a, ids_.a, 0},      // under itself
        {ids_.a2, "no such", 0},  // unknown parent
        {"no such", "", 0},       // unknown note
        {ids_.a2, ids_.a, 0},     // where it stands
    };
    for (const auto& r : refused) {
        EXPECT_EQ(
            Post(handle_document_note_move, Body(r.note, {{"pid", r.parent}, {"pos", r.position}})),
            400)
            << r.note << " under " << r.parent;
    }

    xHttpResponse reply;
    ASSERT_EQ(
        Post(handle_document_tree, json_body({{"id", id_}, {"password", Password()}}), &reply),
        200);
    qbtest::expect_sound_tree(parse(reply.GetBody())["notes"]);

    NoteDocument stored;
    Reopen(stored);
    auto at = [&stored](const std::string& id) -> const NoteNode& {
        return stored.notes[stored.GetIdxFromID(id)];
    };
    EXPECT_EQ(at(ids_.a1).parent_id, ids_.b);
    EXPECT_EQ(at(ids_.a1).position, 0);
    EXPECT_EQ(at(ids_.a1).date_modified, qbtest::kFixtureTime) << "a move keeps the time";
    EXPECT_EQ(at(ids_.a2).position, 0) << "the gap closed";
    EXPECT_EQ(at(ids_.c).position, 0);
    EXPECT_EQ(at(ids_.c).date_modified, 2000000000);
    EXPECT_EQ(at(ids_.a).position, 1);
    EXPECT_EQ(at(ids_.b).position, 2);
}

TEST_P(NoteRoutesTest, RenameAndDelete) {
    ASSERT_EQ(Post(handle_document_note_rename, Body(ids_.b, {{"title", "New title"}})), 200);
    EXPECT_EQ(Post(handle_document_note_rename, Body(ids_.b, {{"title", ""}})), 400);
    EXPECT_EQ(Post(handle_document_note_rename, Body("no such", {{"title", "x"}})), 400);

    ASSERT_EQ(Post(handle_document_note_delete, Body(ids_.a)), 200);
    ASSERT_EQ(Post(handle_document_note_delete, Body("no such")), 200);
    EXPECT_EQ(Sql("SELECT USER_ID, OP_ID, DOC_ID, NOTE_ID, NOTE_DATE FROM OPERATIONS"),
              "1|2|" + std::to_string(id_) + "|" + ids_.a + "|" +
                  std::to_string(qbtest::kFixtureTime) + "\n")
        << "one row for the deleted branch";

    NoteDocument stored;
    Reopen(stored);
    EXPECT_EQ(stored.notes[stored.GetIdxFromID(ids_.b)].title, "New title");
    EXPECT_EQ(stored.notes[stored.GetIdxFromID(ids_.b)].date_modified, qbtest::kFixtureTime);
    for (const std::string& gone : {ids_.a, ids_.a1, ids_.a2}) {
        EXPECT_LT(stored.GetIdxFromID(gone), 0);
        EXPECT_EQ(stored.deleted_note_ids.count(gone), 1u);
    }
    EXPECT_EQ(stored.GetNoteCount(), 2);
    EXPECT_EQ(stored.notes[stored.GetIdxFromID(ids_.b)].position, 0);
}

TEST_P(NoteRoutesTest, BranchCreateMergesUnderTheParent) {
    NoteDocument client;
    const int x = qbtest::add_note(client, "", "X", "x text");
    const std::string x_id = client.notes[x].id;
    const std::string y_id = client.notes[qbtest::add_note(client, x_id, "Y", "y text")].id;
    // A note the stored document has already is left out.
    const int known = qbtest::add_note(client, "", "Known", "");
    client.ChangeNoteID(client.notes[known].id, ids_.a2);
    std::string data;
    ASSERT_EQ(FormatIO_HTML().SaveToString(data, &client, qbtest::walk_all(client)), kSaveOk);

    auto create = [&](const std::string& parent, int position, const std::string& text) {
        return Post(handle_document_branch_create, json_body({{"id", id_},
                                                              {"password", Password()},
                                                              {"pid", parent},
                                                              {"pos", position},
                                                              {"data", text}}));
    };
    EXPECT_EQ(create("no such", 0, data), 400);
    EXPECT_EQ(create(y_id, 0, data), 400) << "a parent inside the branch itself";
    ASSERT_EQ(create(ids_.a, 1, data), 200);

    NoteDocument stored;
    Reopen(stored);
    EXPECT_EQ(stored.GetNoteCount(), 7);
    const NoteNode& x_note = stored.notes[stored.GetIdxFromID(x_id)];
    EXPECT_EQ(x_note.parent_id, ids_.a);
    EXPECT_EQ(x_note.position, 1);
    EXPECT_EQ(x_note.rich_text.GetText(), "x text");
    EXPECT_EQ(stored.notes[stored.GetIdxFromID(y_id)].parent_id, x_id);
    EXPECT_EQ(stored.notes[stored.GetIdxFromID(ids_.a2)].position, 2) << "moved down one";
    EXPECT_EQ(stored.notes[stored.GetIdxFromID(ids_.a2)].title, "Alpha two") << "not replaced";
}

TEST_P(NoteRoutesTest, BranchCreateAppendsForPositionsOutsideTheChildren) {
    int top_level = 3;
    for (int position : {2147483647, -5}) {
        NoteDocument client;
        const std::string x_id = client.notes[qbtest::add_note(client, "", "X", "")].id;
        std::string data;
        ASSERT_EQ(FormatIO_HTML().SaveToString(data, &client, qbtest::walk_all(client)), kSaveOk);
        ASSERT_EQ(Post(handle_document_branch_create, json_body({{"id", id_},
                                                                 {"password", Password()},
                                                                 {"pid", ""},
                                                                 {"pos", position},
                                                                 {"data", data}})),
                  200);
        NoteDocument stored;
        Reopen(stored);
        EXPECT_EQ(stored.notes[stored.GetIdxFromID(x_id)].position, top_level++) << position;
    }
}

INSTANTIATE_TEST_SUITE_P(AllFormats, NoteRoutesTest, ::testing::ValuesIn(qbtest::kStoredFormats),
                         [](const ::testing::TestParamInfo<StoredFormat>& info) {
                             return std::string(info.param.extension + 1);
                         });

// A gzip-coded read is built in the room a plain read is built in: its coded
// copy is made once the writer's text is done, so it is counted beside that
// text, never beside the writer's peak. Counted beside the peak, a large
// note's gzip-coded reads could take room only one at a time.
class NoteReplyRoomTest : public qbtest::StoredDocumentTest {
  protected:
    // Runs |handler| on |body| with the room of |room|, for a client that
    // takes gzip or not; the reply's status.
    int Read(RequestHandler handler, const std::string& body, bool gzip, BudgetBuildRoom& room,
             xHttpResponse& reply) {
        xHttpRequest request;
        request.header.SetUrl("/document/route");
        request.header.SetHeader("Auth", "session=" + session_);
        if (gzip) {
            request.header.SetHeader("Accept-Encoding", "gzip");
        }
        request.SetBody(body);
        request.SetReplyBuildRoom(&room);
        reply = xHttpResponse();
        xSSLSocket socket;
        handler(socket, request, reply);
        request.SetReplyBuildRoom(nullptr);
        return reply.header.GetStatusCode();
    }
};

std::string content_coding(const xHttpResponse& reply) {
    std::string value;
    reply.header.GetHeader("Content-Encoding", value, false);
    return value;
}

// |coded| gzip-decoded by zlib.
std::string gunzip(const std::string& coded) {
    z_stream stream{};
    EXPECT_EQ(inflateInit2(&stream, 31), Z_OK);
    std::string text;
    char out[65536];
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(coded.data()));
    stream.avail_in = static_cast<uInt>(coded.size());
    int rc = Z_OK;
    while (rc == Z_OK) {
        stream.next_out = reinterpret_cast<Bytef*>(out);
        stream.avail_out = sizeof(out);
        rc = inflate(&stream, Z_NO_FLUSH);
        text.append(out, sizeof(out) - stream.avail_out);
    }
    EXPECT_EQ(rc, Z_STREAM_END);
    inflateEnd(&stream);
    return text;
}

TEST_F(NoteReplyRoomTest, AGzipCodedReadFitsWhereAPlainReadFits) {
    constexpr int64_t kMiB = int64_t{1} << 20;
    NoteDocument doc;
    std::string text;
    for (int line = 0; text.size() < 2 * kMiB; ++line) {
        text += "line " + std::to_string(line) + " of a long note. ";
    }
    const std::string note = doc.notes[qbtest::add_note(doc, "", "Long", text)].id;
    const int32_t id = Store(doc, ".qbdb", "");
    const std::string body = json_body({{"id", id}, {"password", ""}, {"note", note}});
    const struct {
        const char* name;
        RequestHandler handler;
    } routes[] = {{"note", handle_document_note}, {"branch", handle_document_branch}};
    for (const auto& route : routes) {
        SCOPED_TRACE(route.name);
        // What the plain read holds at most, alone in a large budget.
        BudgetBuildRoom alone(int64_t{1} << 30);
        xHttpResponse plain;
        ASSERT_EQ(Read(route.handler, body, false, alone, plain), 200);
        const std::vector<int64_t>& asked = alone.Asked();
        ASSERT_FALSE(asked.empty());
        const int64_t most = *std::max_element(asked.begin(), asked.end());
        ASSERT_GT(most, 2 * kMiB) << "the writer's room is taken before the text is made";
        // A budget whose shared part gives each of two principals 1.75 times
        // that: one that needs twice as much is refused.
        for (const bool gzip : {false, true}) {
            SCOPED_TRACE(gzip ? "gzip" : "plain");
            BudgetBuildRoom room(4 * most);
            BodyReservation other("other");
            ASSERT_TRUE(other.Grow(room.Budget(), 2 * kMiB));
            xHttpResponse reply;
            ASSERT_EQ(Read(route.handler, body, gzip, room, reply), 200);
            EXPECT_EQ(content_coding(reply), gzip ? "gzip" : "");
            const std::string sent = reply.Serialize();
            const std::string sent_body = sent.substr(sent.find("\r\n\r\n") + 4);
            EXPECT_TRUE((gzip ? gunzip(sent_body) : sent_body) == plain.GetBody());
        }
    }
}

// A database document whose SQLite work runs out of its time (a hostile or
// damaged file) is answered as a damaged document, without a partial reply,
// and the next request loads it afresh.
class NoteRoutesCutOffTest : public NoteRoutesTest {};

TEST_P(NoteRoutesCutOffTest, WorkCutOffAtItsTimeLimitAnswers404AndReloads) {
    // Formatting rows enough for a fetch to run SQLite past its check of the
    // time (a short statement never reaches it).
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(StoredPath(id_).c_str(), &db), SQLITE_OK);
    for (const std::string& note : {ids_.a, ids_.b}) {
        const std::string sql =
            "INSERT INTO formatting (note_id, note_offset, fmt_tag, fmt_color, fmt_font, "
            "fmt_value) WITH RECURSIVE c(i) AS (SELECT 0 UNION ALL SELECT i+1 FROM c "
            "WHERE i < 2000) SELECT '" +
            note + "', 0, 7, '#000000', '', 100 FROM c";
        EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    }
    sqlite3_close(db);
    ASSERT_EQ(Post(handle_document_tree, json_body({{"id", id_}, {"password", Password()}})), 200);
    {
        DocumentLease lease(open_documents(), id_);
        ASSERT_NE(lease.doc(), nullptr);
        auto* format = dynamic_cast<FormatIO_Sqlite*>(lease.doc()->GetFormatIO());
        ASSERT_NE(format, nullptr);
        format->WorkBound().SetFixedDeadlineMs(0);  // every operation is out of time
    }
    // Each a note no request has fetched yet, so its fetch runs SQLite.
    for (const std::string& note : {ids_.a, ids_.b}) {
        xHttpResponse reply;
        EXPECT_EQ(Post(handle_document_note, Body(note), &reply), 404);
        EXPECT_EQ(reply.GetBody(), "");
        // The open copy went: the next request loads the stored file.
        EXPECT_EQ(Post(handle_document_note, Body(note), &reply), 200);
        EXPECT_NE(reply.GetBody(), "");
        DocumentLease lease(open_documents(), id_);
        ASSERT_NE(lease.doc(), nullptr);
        dynamic_cast<FormatIO_Sqlite*>(lease.doc()->GetFormatIO())
            ->WorkBound()
            .SetFixedDeadlineMs(0);
    }
    // A write cut off is not saved: its formatting rows' removal runs long.
    const std::string data =
        note_html([](NoteNode& note) { note.SetText("written text", "", "", true); });
    xHttpResponse reply;
    EXPECT_EQ(Post(handle_document_note_write, Body(ids_.b, {{"data", data}}), &reply), 404);
    NoteDocument stored;
    Reopen(stored);
    EXPECT_EQ(stored.notes[stored.GetIdxFromID(ids_.b)].rich_text.GetText(), "beta text");
}

// The plain database format, whose stored file the test adds rows to.
INSTANTIATE_TEST_SUITE_P(Database, NoteRoutesCutOffTest,
                         ::testing::Values(StoredFormat{".qbdb", ""}),
                         [](const ::testing::TestParamInfo<StoredFormat>& info) {
                             return std::string(info.param.extension + 1);
                         });

}  // namespace
