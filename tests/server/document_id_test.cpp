// Document ids as clients send them: in a JSON body and in the upload path,
// only the ids the storage makes (1 to 2^31 - 1, plain decimal in a path)
// name a document; every other value is answered 400 by every route that
// reads an id, before any document is looked up.

#include "server/document_id.h"

#include <gtest/gtest.h>

#include <string>

#include "server/document_routes.h"
#include "server/route_table.h"
#include "tests/server/route_test_support.h"

namespace {

using qbtest::RouteTest;

TEST(DocumentId, ATextIdIsPlainDecimalWithinRange) {
    const struct {
        const char* text;
        int32_t id;  // 0: not an id
    } cases[] = {
        {"1", 1},
        {"7", 7},
        {"2147483647", 2147483647},
        {"2147483648", 0},
        {"4294967297", 0},
        {"9223372036854775808", 0},
        {"99999999999999999999", 0},
        {"0", 0},
        {"01", 0},
        {"-1", 0},
        {"+1", 0},
        {"1abc", 0},
        {"1?x=1", 0},
        {" 1", 0},
        {"1 ", 0},
        {"1.0", 0},
        {"0x10", 0},
        {"", 0},
    };
    for (const auto& c : cases) {
        const std::optional<int32_t> id = parse_document_id(c.text);
        EXPECT_EQ(id.value_or(0), c.id) << c.text;
    }
}

TEST(DocumentId, AJsonIdIsAnIntegerWithinRange) {
    const struct {
        const char* json;
        bool ok;
    } cases[] = {
        {"{\"id\":1}", true},
        {"{\"id\":2147483647}", true},
        {"{\"id\":0}", false},
        {"{\"id\":-1}", false},
        {"{\"id\":2147483648}", false},
        {"{\"id\":4294967297}", false},
        {"{\"id\":9223372036854775808}", false},
        {"{\"id\":1.0}", false},
        {"{\"id\":1e0}", false},
        {"{\"id\":\"1\"}", false},
        {"{\"id\":null}", false},
        {"{}", false},
        {"[1]", false},
    };
    for (const auto& c : cases) {
        rapidjson::Document json;
        json.Parse(c.json);
        int32_t id = 0;
        EXPECT_EQ(get_document_id_member(json, "id", id), c.ok) << c.json;
    }
}

// Every route that names a document by "id": an id out of range or of
// another type is a 400, where an id in range that names no document is
// answered otherwise (so the body's other members pass).
TEST_F(RouteTest, EveryRouteThatReadsADocumentIdRefusesOneOutOfRange) {
    const std::string session = Session(1, "admin");
    auto body = [](const std::string& id) {
        return "{\"id\":" + id +
               ",\"password\":\"\",\"note\":\"N\",\"pid\":\"\",\"pos\":0,\"title\":\"t\","
               "\"created\":1,\"size\":1,\"hash\":\"h\",\"data\":\"YQ\",\"code\":\"\","
               "\"notes\":[],\"read_only\":true,\"props_modified\":1,\"properties\":[],"
               "\"bookmarks\":[]}";
    };
    const char* bad_ids[] = {
        "-1",  "0",    "2147483648", "4294967297", "9223372036854775808", "-9223372036854775809",
        "1.0", "\"1\""};
    size_t count = 0;
    const RouteEntry* routes = route_table(count);
    for (size_t i = 0; i < count; ++i) {
        const std::string path = routes[i].path;
        if (path.rfind("/document/", 0) != 0 || path == "/document/list" ||
            path == "/document/create" || path == "/document/match" || path == "/document/upload") {
            continue;
        }
        SCOPED_TRACE(path);
        // (A document that cannot be opened is a 400 of its own there.)
        if (path != "/document/branch/create") {
            EXPECT_NE(Call(routes[i].handler, path, body("999"), session), 400)
                << "the body must pass but for its id";
        }
        for (const char* id : bad_ids) {
            EXPECT_EQ(Call(routes[i].handler, path, body(id), session), 400) << id;
        }
    }
}

// The upload path: a malformed id is a 400 before anything is written; an
// id in range that names no row is the storage's 500.
TEST_F(RouteTest, UploadPathsThatNameNoIdAreRefused) {
    const std::string session = Session(1, "admin");
    for (const char* url :
         {"/document/upload", "/document/upload/", "/document/upload/1abc", "/document/upload/01",
          "/document/upload/1?x=1", "/document/upload/-1", "/document/upload/0",
          "/document/upload/4294967297", "/document/upload/9223372036854775808"}) {
        EXPECT_EQ(Call(handle_document_upload, url, "content", session), 400) << url;
    }
    EXPECT_EQ(Call(handle_document_upload, "/document/upload/999", "content", session), 500);
    EXPECT_TRUE(std::filesystem::is_empty(Temp()));
}

}  // namespace
