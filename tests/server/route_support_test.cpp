#include "server/route_support.h"

#include <gtest/gtest.h>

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
        {"not gzip", true, false},
        {coded, true, true},
        // Nesting deep enough to overflow a recursive parser's stack.
        {std::string(500000, '[') + std::string(500000, ']'), false, true},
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
