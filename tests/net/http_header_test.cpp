/*
 * Pins down how xHttpHeader takes request and reply heads apart and builds them again, largely
 * with tables of input and expected result. Parsing is lenient: text it cannot read leaves
 * defaults or earlier values rather than reporting an error, so the tests look at the state left
 * behind. Header lines are kept in order as whole strings, duplicates included, and lookup,
 * replacement and the keep-alive setting work on that list.
 */
#include "net/http_header.h"

#include <gtest/gtest.h>

#include <climits>

namespace {

struct RequestLineCase {
    const char* line;
    int method;
    const char* url;
    int major;
    int minor;
};

TEST(xHttpHeader, ParsesRequestLines) {
    // In "GET /only" the one blank is both the first and the last, so the rest is the URL and the
    // version becomes 1.1. In "GET /a b c" the last blank cuts off c, which is no version, so 1.1
    // is used again.
    const RequestLineCase cases[] = {
        {"GET /a HTTP/1.1", kHttpGet, "/a", 1, 1},
        {"PUT /document/upload/7 HTTP/1.1", kHttpPut, "/document/upload/7", 1, 1},
        {"DELETE /x HTTP/1.1", kHttpDelete, "/x", 1, 1},
        // Only the four known texts map to their codes; the rest is POST.
        {"PATCH /p HTTP/1.1", kHttpPost, "/p", 1, 1},
        {"HEAD /h HTTP/1.1", kHttpPost, "/h", 1, 1},
        {"get /g HTTP/1.1", kHttpPost, "/g", 1, 1},
        // The URL runs from the first to the last blank.
        {"GET /a b HTTP/1.0", kHttpGet, "/a b", 1, 0},
        {"GET /only", kHttpGet, "/only", 1, 1},
        {"GET /a b c", kHttpGet, "/a b", 1, 1},
        {"GET /v HTTP/2.7", kHttpGet, "/v", 2, 7},
    };
    for (const auto& c : cases) {
        xHttpHeader head;
        // No case expects 3.3, so a result of 1.1 shows that parsing set the version and did not
        // just leave the old one.
        head.SetVersion(3, 3);
        head.ParseRequestLine(c.line);
        int major = 0, minor = 0;
        head.GetVersion(major, minor);
        EXPECT_EQ(head.GetMethod(), c.method) << c.line;
        EXPECT_EQ(head.GetUrl(), c.url) << c.line;
        EXPECT_EQ(major, c.major) << c.line;
        EXPECT_EQ(minor, c.minor) << c.line;
    }

    // Without any blank the method stays and the whole line is the URL.
    xHttpHeader head;
    // DELETE is set first because an unknown method reads as POST; only another value shows that
    // the method was left alone.
    head.SetMethod(kHttpDelete);
    head.ParseRequestLine("/nothing-else");
    EXPECT_EQ(head.GetMethod(), kHttpDelete);
    EXPECT_EQ(head.GetUrl(), "/nothing-else");
}

TEST(xHttpHeader, RequestHeadKeepsLinesInOrderAndDropsUnterminatedLine) {
    xHttpHeader head;
    // The empty line ends the head, so "C: body" is not taken as a header. A line without a blank
    // after the colon is still stored as it came.
    head.ParseRequestHead("POST /login HTTP/1.1\r\nA: 1\r\nA: 2\r\nB:no-blank\r\n\r\nC: body\r\n");
    EXPECT_EQ(head.GetMethod(), kHttpPost);
    // A request carries no status, and after parsing one the status reads 400, not the 200 that
    // Clear leaves.
    EXPECT_EQ(head.GetStatusCode(), 400);
    EXPECT_EQ(head.GetHeaderLines(), (std::vector<std::string>{"A: 1", "A: 2", "B:no-blank"}));

    // The same object is used again, so this also shows that the lines of the earlier head are
    // gone.
    head.ParseRequestHead("GET / HTTP/1.1\r\nKept: yes\r\nLost: no");
    EXPECT_EQ(head.GetHeaderLines(), std::vector<std::string>{"Kept: yes"});

    // No CR LF at all: no request line, the head stays cleared.
    head.SetMethod(kHttpPut);
    head.ParseRequestHead("GET /x HTTP/1.1");
    // The parse before this one had set the URL to /, so an empty URL proves that the head was
    // cleared, while the method survives.
    EXPECT_EQ(head.GetUrl(), "");
    EXPECT_EQ(head.GetMethod(), kHttpPut);
}

TEST(xHttpHeader, ParsesStatusLines) {
    const struct {
        const char* text;
        int status;
        int major;
        int minor;
    } cases[] = {
        {"HTTP/1.0 404 Not Found", 404, 1, 0},
        {"HTTP/1.1 200 ", 200, 1, 1},
        {"HTTP/1.1 200", 400, 1, 1},  // a blank must follow the code
        {"HTTP/1.1 abc def", 400, 1, 1},
        {"XYZ/9 201 Created", 201, 1, 1},
        {"\r\nHTTP/1.1 200 OK\r\n", 400, 1, 1},  // no first line
        {"", 400, 1, 1},
    };
    // A status that cannot be read becomes 400, and a version that cannot be read becomes 1.1. The
    // two are independent: "XYZ/9 201 Created" loses its version but keeps 201.
    for (const auto& c : cases) {
        xHttpHeader head;
        head.ParseResponseHead(c.text);
        int major = 0, minor = 0;
        head.GetVersion(major, minor);
        EXPECT_EQ(head.GetStatusCode(), c.status) << c.text;
        EXPECT_EQ(major, c.major) << c.text;
        EXPECT_EQ(minor, c.minor) << c.text;
    }

    // A reply head without CR LF after its last line keeps that line.
    xHttpHeader head;
    // A request head drops such a last line, as tested above, so the two parsers must not be
    // merged without keeping this difference.
    head.ParseResponseHead("HTTP/1.1 201 Created\r\nContent-Length: 3\r\nX: y");
    EXPECT_EQ(head.GetStatusCode(), 201);
    EXPECT_EQ(head.GetHeaderLines(), (std::vector<std::string>{"Content-Length: 3", "X: y"}));
}

TEST(xHttpHeader, HeaderLookupMatchesWholeNameOnly) {
    xHttpHeader head;
    head.ParseRequestHead(
        "GET / HTTP/1.1\r\ncontent-length: 5\r\nContent-Length: 7\r\n"
        "Content-LengthX: 9\r\nAuth:  session=x\r\n\r\n");
    int length = -1;
    // With false as last argument the name matches in any case, so the first line wins and gives
    // 5; with true only the exact spelling counts and gives 7. Content-LengthX matches neither
    // way.
    EXPECT_TRUE(head.GetHeaderInt("Content-Length", length, false));
    EXPECT_EQ(length, 5);
    EXPECT_TRUE(head.GetHeaderInt("Content-Length", length, true));
    EXPECT_EQ(length, 7);

    // A failed lookup leaves the output argument alone, so a caller can put a default there first.
    std::string value = "unchanged";
    EXPECT_FALSE(head.GetHeader("Missing", value, false));
    EXPECT_EQ(value, "unchanged");
    // The line has two blanks after the colon: one belongs to the separator, the other stays in
    // the value.
    EXPECT_TRUE(head.GetHeader("auth", value, false));
    EXPECT_EQ(value, " session=x");  // values are not trimmed

    // SetHeaderInt removes only the exact-case line and appends.
    head.SetHeaderInt("Content-Length", 9);
    EXPECT_EQ(head.GetHeaderLines(),
              (std::vector<std::string>{"content-length: 5", "Content-LengthX: 9",
                                        "Auth:  session=x", "Content-Length: 9"}));
    head.AddContentType("text/plain");
    head.AddContentType("text/html");
    // AddContentType appends without removing an earlier line: the 4 lines above and 2 new ones
    // make 6.
    EXPECT_EQ(head.GetHeaderLines().size(), 6u);
}

TEST(xHttpHeader, IntegerValuesReadLikeAtoiAndSaturate) {
    const struct {
        const char* value;
        int64_t expected;
    } cases[] = {
        {"42", 42},
        {"  -17xyz", -17},
        {"abc", 0},
        {"+8", 8},
        {"", 0},
        {"99999999999999999999999", INT64_MAX},
        {"-99999999999999999999999", INT64_MIN},
    };
    // Leading blanks and one sign are accepted, and reading stops at the first character that is
    // no digit. Text without digits gives 0, so the result cannot tell it from a real 0. Numbers
    // too large stop at the 64-bit limits instead of wrapping.
    for (const auto& c : cases) {
        EXPECT_EQ(parse_decimal_prefix(c.value), c.expected) << c.value;
    }
    xHttpHeader head;
    // This value fits 64 bits but not an int, so it has to be limited a second time; keeping just
    // the low 32 bits would give 705032704.
    head.SetHeader("N", "5000000000");
    int narrow = 0;
    ASSERT_TRUE(head.GetHeaderInt("N", narrow, false));
    EXPECT_EQ(narrow, INT_MAX);
}

TEST(xHttpHeader, KeepAliveNeedsTheExactValue) {
    const struct {
        const char* line;
        bool keep_alive;
    } cases[] = {
        {"Connection: Keep-Alive", true},  {"connection: Keep-Alive", true},
        {"Connection: keep-alive", false}, {"Connection: Keep-Alive, Upgrade", false},
        {"Connection: close", false},
    };
    // The name may be in any case, but the value must be exactly Keep-Alive: lower case or a list
    // containing it does not count.
    for (const auto& c : cases) {
        xHttpHeader head;
        head.ParseRequestHead(std::string("GET / HTTP/1.1\r\n") + c.line + "\r\n\r\n");
        EXPECT_EQ(head.IsKeepAlive(), c.keep_alive) << c.line;
    }

    xHttpHeader head;
    head.SetHeader("Connection", "close");
    head.SetKeepAlive(false);  // another value stays
    EXPECT_EQ(head.GetHeaderLines(), std::vector<std::string>{"Connection: close"});
    // Turning it on replaces whatever value is there, while turning it off removes the line only
    // if it says Keep-Alive.
    head.SetKeepAlive(true);
    EXPECT_EQ(head.GetHeaderLines(), std::vector<std::string>{"Connection: Keep-Alive"});
    head.SetKeepAlive(false);
    EXPECT_TRUE(head.GetHeaderLines().empty());
}

TEST(xHttpHeader, BuildsHeadsAndReasonPhrases) {
    xHttpHeader::InitStatusTexts();
    xHttpHeader::InitStatusTexts();  // a second call changes nothing

    const int known[] = {100, 101, 200, 201, 202, 203, 204, 205, 206, 300, 301, 302, 303, 304,
                         305, 307, 400, 401, 402, 403, 404, 405, 406, 407, 408, 409, 410, 411,
                         412, 413, 414, 415, 416, 417, 500, 501, 502, 503, 504, 505};
    for (int code : known) {
        EXPECT_FALSE(xHttpHeader::GetStatusText(code).empty()) << code;
    }
    // 306 is a gap between known codes and the others lie outside the listed ranges; the answer is
    // an empty text, not an error.
    for (int code : {0, 102, 306, 418, 506, 999}) {
        EXPECT_EQ(xHttpHeader::GetStatusText(code), "") << code;
    }
    EXPECT_EQ(xHttpHeader::GetStatusText(408), "Request Time-out");
    EXPECT_EQ(xHttpHeader::GetStatusText(416), "Requested range not satisfiable");

    xHttpHeader reply;
    reply.SetStatusCode(418);
    reply.SetHeader("X", "1");
    // The blank after the code stays even without a phrase, and ParseResponseHead needs it: it
    // reads "HTTP/1.1 200" as 400. The built head ends after its last header line, so whoever
    // sends it must add the empty line.
    EXPECT_EQ(reply.BuildResponseHead(), "HTTP/1.1 418 \r\nX: 1\r\n");
    reply.SetStatusCode(404);
    reply.SetVersion(1, 0);
    EXPECT_EQ(reply.BuildResponseHead(), "HTTP/1.0 404 Not Found\r\nX: 1\r\n");

    xHttpHeader request;
    request.SetMethod(kHttpPatch);
    request.SetUrl("/a b");
    request.SetHeader("Auth", "session=1");
    // The URL is written as it is, blank included. ParseRequestLine would read it back whole,
    // since it cuts at the first and last blank, but would turn PATCH into POST.
    EXPECT_EQ(request.BuildRequestHead(), "PATCH /a b HTTP/1.1\r\nAuth: session=1\r\n");
    request.SetMethod(9);
    EXPECT_EQ(request.GetMethodName(), "");

    // Clear keeps the method.
    request.SetMethod(kHttpPut);
    request.SetStatusCode(500);
    // An object used again for another request therefore needs its method set anew, while status,
    // URL and header lines start afresh.
    request.Clear();
    EXPECT_EQ(request.GetMethod(), kHttpPut);
    EXPECT_EQ(request.GetStatusCode(), 200);
    EXPECT_EQ(request.GetUrl(), "");
    EXPECT_TRUE(request.GetHeaderLines().empty());
}

}  // namespace
