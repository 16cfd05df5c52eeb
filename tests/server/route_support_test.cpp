#include "server/route_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "net/gzip_coder.h"
#include "tests/server/route_test_support.h"

namespace {

using qbtest::RouteTest;

TEST(JsonMembers, IntegersMustFitSigned32BitsAndStringsHoldNoNul) {
    const struct {
        const char* json;
        bool is_int;
        bool is_string;
    } cases[] = {
        {R"({"v":2147483647})", true, false},
        {R"({"v":-2147483648})", true, false},
        {R"({"v":2147483648})", false, false},
        {R"({"v":3000000000})", false, false},
        {R"({"v":1.5})", false, false},
        {R"({"v":1e3})", false, false},
        {R"({"v":"1"})", false, true},
        {R"({"v":""})", false, true},
        {R"({"v":"a\u0000b"})", false, false},
        {R"({"v":true})", false, false},
        {R"({"v":null})", false, false},
        {R"({"w":1})", false, false},
        {R"([1])", false, false},
    };
    for (const auto& c : cases) {
        rapidjson::Document doc;
        ASSERT_FALSE(doc.Parse(c.json).HasParseError()) << c.json;
        int32_t number = 0;
        std::string text;
        EXPECT_EQ(get_int32_member(doc, "v", number), c.is_int) << c.json;
        EXPECT_EQ(get_string_member(doc, "v", text), c.is_string) << c.json;
    }
}

TEST(JsonBody, ParsesOneDocumentUpToTheFirstNul) {
    std::string coded;
    ASSERT_TRUE(GzipCoder().Compress(R"({"a":"b"})", coded, 4, GzipCoder::kGzip));
    const struct {
        std::string body;
        bool gzip;
        bool ok;
    } cases[] = {
        {"", false, false},
        {"{", false, false},
        {R"({"a":1} x)", false, false},
        {" {\"a\":1}\r\n", false, true},
        {std::string("{\"a\":1}\0garbage", 15), false, true},
        {"{\"a\":\"\xff\"}", false, false},
        // A UTF-8 lead byte last: its continuation bytes are never read from
        // beyond the body (a heap overread with the parser's own C string
        // stream; the body is long enough to live on the heap).
        {"[\"" + std::string(40, 'a') + "\xf0", false, false},
        {std::string("[\"") + std::string(40, 'a') + "\xe2\0\x82\xac\"]", false, false},
        {"not gzip", true, false},
        {coded, true, true},
        // Nesting is refused beyond 64 levels, valid or not.
        {std::string(64, '[') + std::string(64, ']'), false, true},
        {std::string(65, '[') + std::string(65, ']'), false, false},
        {std::string(500000, '[') + std::string(500000, ']'), false, false},
        {std::string(500000, '['), false, false},
    };
    for (const auto& c : cases) {
        xHttpRequest request;
        if (c.gzip) {
            request.header.SetHeader("Content-Encoding", "gzip");
        }
        request.SetBody(c.body);
        xHttpResponse response;
        rapidjson::Document doc;
        EXPECT_EQ(parse_json_body(request, response, doc), c.ok) << c.body.substr(0, 40);
        EXPECT_EQ(response.header.GetStatusCode(), c.ok ? 200 : 400) << c.body.substr(0, 40);
    }
}

// Nested arrays and objects, |depth| levels, valid JSON.
std::string nested(int depth) {
    std::string open, close;
    for (int i = 0; i < depth; ++i) {
        open += i % 2 ? "{\"k\":" : "[";
        close.insert(0, i % 2 ? "}" : "]");
    }
    return open + "1" + close;
}

// Levels of arrays and objects in a parsed tree (the tests' trees are shallow).
int tree_depth(const rapidjson::Value& value) {
    int deepest = 0;
    if (value.IsArray()) {
        for (const auto& item : value.GetArray()) {
            deepest = std::max(deepest, tree_depth(item));
        }
    } else if (value.IsObject()) {
        for (const auto& member : value.GetObject()) {
            deepest = std::max(deepest, tree_depth(member.value));
        }
    } else {
        return 0;
    }
    return deepest + 1;
}

TEST(JsonBody, DepthCountsOnlyBracketsOutsideStrings) {
    const std::string deep_text = "\"" + std::string(1000, '[') + "\"";
    const struct {
        std::string text;
        bool within;
    } cases[] = {
        {nested(64), true},
        {nested(65), false},
        {"[" + deep_text + "," + nested(63) + "]", true},
        {"{\"a\\\"[[[\":" + nested(63) + "}", true},   // an escaped quote does not end a key
        {"[\"\\\\\"," + nested(64) + "]", false},      // an escaped backslash does not escape
        {nested(64) + nested(64) + nested(64), true},  // depth, not count
        {std::string("[1]\0", 4) + std::string(100, '['), true},  // the parser stops at NUL
        {std::string(100, ']') + std::string(100, '['), true},    // refused by the parser
        {std::string(10000000, ' ') + std::string(65, '{'), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(json_depth_within(c.text, kMaxJsonDepth), c.within) << c.text.substr(0, 80);
        // Where the text is JSON, the depth of the parsed tree agrees.
        rapidjson::Document doc;
        if (!doc.Parse<rapidjson::kParseIterativeFlag>(c.text.c_str()).HasParseError()) {
            EXPECT_EQ(tree_depth(doc) <= kMaxJsonDepth, c.within) << c.text.substr(0, 80);
        }
    }

    qbtest::LogCapture log;
    xHttpRequest request;
    request.SetBody(R"({"name":"a.qbz","uid":"u","title":"t","x":)" + nested(64) + "}");
    xHttpResponse response;
    rapidjson::Document doc;
    EXPECT_FALSE(parse_json_body(request, response, doc));
    EXPECT_EQ(response.header.GetStatusCode(), 400);
    EXPECT_TRUE(log.Contains("JSON body nested deeper than 64 levels\r\n"));
}

// A body the server refused on arrival holds what came up to the fault; the
// route answers it as it answers the whole body: the same log line, with the
// parser's own code and offset of the fault.
TEST(JsonBody, BodiesRefusedOnArrivalAreAnsweredAsTheParserWould) {
    const struct {
        std::string prefix;
        JsonBodyCheck check;
        const char* line;
    } cases[] = {
        {"{\"a\" 1", JsonBodyCheck::kNotJson, "failed parsing JSON\n['5', offset:5/6]!\r\n"},
        {"x", JsonBodyCheck::kNotJson, "failed parsing JSON\n['3', offset:0/1]!\r\n"},
        {std::string(65, '['), JsonBodyCheck::kTooDeep,
         "JSON body nested deeper than 64 levels\r\n"},
    };
    for (const auto& c : cases) {
        qbtest::LogCapture log;
        xHttpRequest request;
        request.SetReceivedBody(c.prefix);
        request.SetJsonCheck(c.check);
        xHttpResponse response;
        rapidjson::Document doc;
        EXPECT_FALSE(parse_json_body(request, response, doc));
        EXPECT_EQ(response.header.GetStatusCode(), 400);
        EXPECT_TRUE(log.Contains(c.line)) << log.Text();
        // The compare route takes the body itself, after the same steps.
        xHttpResponse compare;
        EXPECT_EQ(decoded_json_body(request, compare), nullptr);
        EXPECT_EQ(compare.header.GetStatusCode(), 400);
    }
}

class AuthenticateRequestTest : public RouteTest {};

TEST_F(AuthenticateRequestTest, NeedsTheSessionPrefixAndTheAdminSessionForAdminLevel) {
    const std::string user = Session(2, "bob");
    const std::string admin = Session(1, "admin");
    const struct {
        const char* label;
        std::string header;  // "" for none
        bool session_ok;
        bool admin_ok;
    } cases[] = {
        {"no header", "", false, false},
        {"no prefix", admin, false, false},
        {"other prefix", "Session=" + admin, false, false},
        {"unknown id", "session=" + std::string(64, 'f'), false, false},
        {"user session", "session=" + user, true, false},
        {"admin session", "session=" + admin, true, true},
    };
    for (const auto& c : cases) {
        xHttpRequest request;
        if (!c.header.empty()) {
            request.header.SetHeader("Auth", c.header);
        }
        EXPECT_EQ(authenticate_request(request, kAccessSession), c.session_ok) << c.label;
        EXPECT_EQ(authenticate_request(request, kAccessAdmin), c.admin_ok) << c.label;
    }
}

}  // namespace
