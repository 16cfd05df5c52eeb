/*
 * Drives the HTTP routes that read and write a document's properties, bookmarks, read-only flag
 * and title, against documents stored on disk. A test stores a document through the shared
 * fixture, posts JSON to a handler and checks the status code. It then reopens the stored
 * document, or compares the file's bytes, to see what was really kept. Within a test the steps
 * share one stored file, so later expectations depend on the writes before them.
 */
#include "server/property_routes.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/server/stored_document_support.h"

namespace {

using qbtest::FixtureIds;
using qbtest::kStoredFormats;
using qbtest::StoredDocumentTest;
using qbtest::StoredFormat;

class PropertyRoutesTest : public StoredDocumentTest {
  protected:
    // Returns bare members without braces, so a caller puts "{" before it and appends further
    // members, each starting with a comma, before the closing "}". The password goes in unescaped
    // and must hold no quote or backslash.
    std::string Selector(int32_t id, const StoredFormat& format) {
        return "\"id\":" + std::to_string(id) + ",\"password\":\"" + format.password + "\"";
    }
};

// Every writing route on every format, each change read back from the
// stored file; then the reading routes on the changed document.
TEST_F(PropertyRoutesTest, WritesReachTheStoredFileInEveryFormat) {
    for (const StoredFormat& format : kStoredFormats) {
        SCOPED_TRACE(format.extension);
        FixtureIds ids;
        const int32_t id = StoreFixture(format, ids);
        const std::string doc = Selector(id, format);

        // The name "k" comes twice on purpose: the formats differ in what they keep of a repeated
        // name, yet the route answers 200 either way.
        EXPECT_EQ(Post(handle_document_properties_write,
                       "{" + doc +
                           ",\"props_modified\":1700000001,\"properties\":[{\"name\":\"k\","
                           "\"value\":\"1\"},{\"name\":\"k\",\"value\":\"2\"},{\"name\":\"e\","
                           "\"value\":\"\"}]}"),
                  200);
        // The second "m" has another path than the first, so the check of the stored path shows
        // which of the two was kept. The duplicate is dropped without failing the request, and "n"
        // after it is still added.
        EXPECT_EQ(
            Post(handle_document_bookmarks_write,
                 "{" + doc + ",\"props_modified\":1700000002,\"bookmarks\":[{\"name\":\"m\"," +
                     "\"path\":\"" + ids.a1 + "\"},{\"name\":\"m\",\"path\":\"" + ids.b +
                     "\"},{\"name\":\"n\",\"path\":\"" + ids.b + "\"}]}"),
            200);
        EXPECT_EQ(Post(handle_document_readonly_write,
                       "{" + doc + ",\"props_modified\":1700000003,\"read_only\":true}"),
                  200);
        // 4294967295 is 2^32 - 1, the largest time the routes take; held as a signed 32-bit number
        // it would come back as -1.
        EXPECT_EQ(Post(handle_document_title_write,
                       "{" + doc + ",\"title\":\"Renamed\",\"props_modified\":4294967295}"),
                  200);

        // The HTML formats keep one value per property name (the last);
        // the SQLite formats keep every pair.
        const bool html = std::string(format.extension).size() == 4;
        // The format family is told by the length of the extension alone: a new format whose
        // extension has four characters is expected to keep one value per name. There "k" keeps
        // its first position but takes the last value, giving k=2, e="".
        const std::vector<std::pair<std::string, std::string>> properties =
            html ? std::vector<std::pair<std::string, std::string>>{{"k", "2"}, {"e", ""}}
                 : std::vector<std::pair<std::string, std::string>>{
                       {"k", "1"}, {"k", "2"}, {"e", ""}};
        {
            // The inner block ends this copy before the reading routes run, and lets the name be
            // used again for the second reopening below.
            NoteDocument stored;
            Reopen(id, format.password, stored);
            EXPECT_EQ(stored.custom_properties, properties);
            // Must be an ASSERT, as the next lines index both elements. A failure ends the whole
            // test, so the formats after this one are not run.
            ASSERT_EQ(stored.bookmarks.GetCount(), 2) << "the second \"m\" is refused";
            EXPECT_EQ(stored.bookmarks[0], (Bookmark{"m", ids.a1}));
            EXPECT_EQ(stored.bookmarks[1], (Bookmark{"n", ids.b}));
            EXPECT_TRUE(stored.read_only);
            EXPECT_EQ(stored.title, "Renamed");
            EXPECT_EQ(stored.prop_modified, 4294967295) << "the last write's time, unsigned";
        }

        xHttpResponse reply;
        ASSERT_EQ(Post(handle_document_properties, "{" + doc + "}", &reply), 200);
        std::string listed;
        // Builds the expected array text by hand, with a comma before each element but the first.
        // For the HTML formats it gives {"name":"k","value":"2"},{"name":"e","value":""}.
        for (const auto& [name, value] : properties) {
            listed += (listed.empty() ? "" : ",") + std::string("{\"name\":\"") + name +
                      "\",\"value\":\"" + value + "\"}";
        }
        // The body is compared as exact text, so member order and the absence of spaces are part
        // of what is checked.
        EXPECT_EQ(reply.GetBody(),
                  "{\"properties\":[" + listed + "],\"props_modified\":4294967295}");
        std::string type;
        EXPECT_TRUE(reply.header.GetHeader("Content-Type", type, false));
        EXPECT_EQ(type, "application/json");
        ASSERT_EQ(Post(handle_document_bookmarks, "{" + doc + "}", &reply), 200);
        EXPECT_EQ(reply.GetBody(), "{\"bookmarks\":[{\"name\":\"m\",\"path\":\"" + ids.a1 +
                                       "\"},{\"name\":\"n\",\"path\":\"" + ids.b +
                                       "\"}],\"props_modified\":4294967295}");

        // An empty title is a title too; an empty list empties.
        EXPECT_EQ(
            Post(handle_document_title_write, "{" + doc + ",\"title\":\"\",\"props_modified\":5}"),
            200);
        // The times now go down, from 4294967295 to 5 and then 6: the time sent is stored as it
        // is, even when it is older than the stored one.
        EXPECT_EQ(Post(handle_document_properties_write,
                       "{" + doc + ",\"props_modified\":6,\"properties\":[]}"),
                  200);
        NoteDocument stored;
        Reopen(id, format.password, stored);
        EXPECT_EQ(stored.title, "");
        EXPECT_TRUE(stored.custom_properties.empty());
        EXPECT_EQ(stored.prop_modified, 6);
    }
}

// Empty lists must still appear as [] rather than be left out or null, and a document whose
// properties were never written reports the time 0.
TEST_F(PropertyRoutesTest, EmptyListsAnswerEmptyArrays) {
    NoteDocument doc;
    const int32_t id = Store(doc, ".qbd", "");
    xHttpResponse reply;
    ASSERT_EQ(Post(handle_document_properties,
                   "{\"id\":" + std::to_string(id) + ",\"password\":\"\"}", &reply),
              200);
    EXPECT_EQ(reply.GetBody(), "{\"properties\":[],\"props_modified\":0}");
    ASSERT_EQ(Post(handle_document_bookmarks,
                   "{\"id\":" + std::to_string(id) + ",\"password\":\"\"}", &reply),
              200);
    EXPECT_EQ(reply.GetBody(), "{\"bookmarks\":[],\"props_modified\":0}");
}

// Any bad member or element is refused before the document is touched.
TEST_F(PropertyRoutesTest, BadMembersAndElementsChangeNothing) {
    FixtureIds ids;
    const int32_t id = StoreFixture(kStoredFormats[0], ids);
    // Taken after the fixture is stored and before the first request, so that any later difference
    // comes from the requests or the reopening.
    const std::string before = qbtest::read_file(StoredPath(id));
    const std::string doc = Selector(id, kStoredFormats[0]);
    const struct {
        RequestHandler handler;
        std::string members;
    } cases[] = {
        {handle_document_properties_write,
         ",\"props_modified\":1,\"properties\":[{\"name\":\"a\",\"value\":\"1\"},{\"name\":2,"
         "\"value\":\"x\"}]"},
        {handle_document_properties_write,
         ",\"props_modified\":1,\"properties\":[{\"name\":\"a\",\"value\":\"1\"},\"x\"]"},
        {handle_document_properties_write,
         ",\"props_modified\":1,\"properties\":[{\"name\":\"a\"}]"},
        {handle_document_properties_write, ",\"props_modified\":1,\"properties\":{}"},
        {handle_document_properties_write, ",\"props_modified\":-1,\"properties\":[]"},
        {handle_document_properties_write, ",\"props_modified\":1.5,\"properties\":[]"},
        {handle_document_properties_write, ",\"props_modified\":4294967296,\"properties\":[]"},
        {handle_document_properties_write, ",\"properties\":[]"},
        {handle_document_bookmarks_write,
         ",\"props_modified\":1,\"bookmarks\":[{\"name\":\"a\",\"path\":\"x\"},{\"name\":\"b\","
         "\"path\":null}]"},
        {handle_document_bookmarks_write, ",\"props_modified\":1,\"bookmarks\":[[]]"},
        {handle_document_readonly_write, ",\"props_modified\":1,\"read_only\":1"},
        {handle_document_readonly_write, ",\"props_modified\":1"},
        {handle_document_title_write, ",\"title\":5,\"props_modified\":1"},
        {handle_document_title_write, ",\"title\":\"a\\u0000b\",\"props_modified\":1"},
        {handle_document_title_write, ",\"title\":\"t\",\"props_modified\":\"1\""},
    };
    // The cases share one document and the file is compared once after the loop, so a change that
    // slips through is caught but not tied to its case.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.members);
        EXPECT_EQ(Post(c.handler, "{" + doc + c.members + "}"), 400);
    }
    NoteDocument stored;
    Reopen(id, "", stored);
    // Comparing bytes also covers what the field checks leave out, such as bookmarks and the
    // modified time.
    EXPECT_EQ(qbtest::read_file(StoredPath(id)), before);
    EXPECT_EQ(stored.title, "Fixture");
    EXPECT_FALSE(stored.read_only);
}

TEST_F(PropertyRoutesTest, DocumentSelectorAndSession) {
    FixtureIds ids;
    const int32_t id = StoreFixture(kStoredFormats[1], ids);  // encrypted
    // Starts with a comma and brings the closing brace, so the requests below add only the opening
    // brace and the selector.
    const std::string write = ",\"title\":\"x\",\"props_modified\":1}";
    EXPECT_EQ(Post(handle_document_title_write,
                   "{\"id\":" + std::to_string(id) + ",\"password\":\"wrong\"" + write),
              403);
    // 999 has the right type and fails only later, with 500; "1" in quotes is the wrong JSON type
    // and is refused with 400.
    EXPECT_EQ(Post(handle_document_title_write, "{\"id\":999,\"password\":\"\"" + write), 500);
    EXPECT_EQ(Post(handle_document_title_write, "{\"id\":\"1\",\"password\":\"\"" + write), 400);
    // The id and password are right here, so the 401 is not about the document.
    EXPECT_EQ(Call(handle_document_properties, "/document/properties",
                   "{\"id\":" + std::to_string(id) + ",\"password\":\"enc pass\"}"),
              401);
    NoteDocument stored;
    // The refused writes carried the title "x"; finding "Fixture" shows that none of them reached
    // the file.
    Reopen(id, "enc pass", stored);
    EXPECT_EQ(stored.title, "Fixture");
}

}  // namespace
