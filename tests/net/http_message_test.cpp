/*
 * Checks how requests and replies are parsed from text, hand out their bodies and are written back
 * to text. A body has to pass the length check in Parse before GetBody can inflate it, so the gzip
 * tests build their wire text with a Content-Length counted from the very bytes they send.
 * Inflating happens on reading, under a size limit, and success is reported through an optional
 * flag. The last tests go the other way, from SetBody or SetEncodedBody through Serialize, and
 * compare the exact bytes.
 */
#include "net/http_message.h"

#include <gtest/gtest.h>

#include "net/gzip_coder.h"
#include "net_test_support.h"

namespace {

std::string gzip(const std::string& text) {
    std::string coded;
    GzipCoder().Compress(text, coded, 6, GzipCoder::kGzip);
    return coded;
}

// Each text is parsed as a request and as a reply, whatever its first line says, so both body
// rules meet the same bytes. A length mismatch gives an empty body, not a partial one: "abc" under
// a length of 5 yields nothing.
TEST(xHttpMessage, BodyMustMatchContentLength) {
    const struct {
        const char* text;
        const char* request_body;
        const char* reply_body;
    } cases[] = {
        {"POST /a HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", "hello", "hello"},
        // No Content-Length: a request loses its body, a reply keeps it.
        {"POST /a HTTP/1.1\r\n\r\n0123456789", "", "0123456789"},
        {"POST /a HTTP/1.1\r\nContent-Length: 5\r\n\r\nabc", "", ""},
        // A second message behind the first makes the body too long.
        {"POST /a HTTP/1.1\r\nContent-Length: 2\r\n\r\nabGET / HTTP/1.1\r\n\r\n", "", ""},
        {"POST /a HTTP/1.1\r\ncontent-length: 0\r\n\r\n", "", ""},
        {"POST /a HTTP/1.1\r\nContent-Length: 3", "", ""},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        xHttpRequest request;
        request.Parse(c.text);
        EXPECT_EQ(request.GetBody(), c.request_body) << c.text;
        xHttpResponse reply;
        reply.Parse(c.text);
        EXPECT_EQ(reply.GetBody(), c.reply_body) << c.text;
    }
}

// The coding name is compared exactly, case included. For any other value the coded bytes come out
// unchanged and the flag is still true, since nothing failed.
TEST(xHttpMessage, GetBodyInflatesExactlyGzip) {
    const std::string text = "{\"user\":\"admin\"}";
    const std::string coded = gzip(text);
    const struct {
        const char* encoding;
        bool inflated;
    } cases[] = {{"gzip", true}, {"GZIP", false}, {"gzip, deflate", false}, {"", false}};
    for (const auto& c : cases) {
        xHttpRequest request;
        request.Parse("PUT /u HTTP/1.1\r\nContent-Encoding: " + std::string(c.encoding) +
                      "\r\nContent-Length: " + std::to_string(coded.size()) + "\r\n\r\n" + coded);
        bool ok = false;
        EXPECT_EQ(request.GetBody(&ok), c.inflated ? text : coded) << c.encoding;
        EXPECT_TRUE(ok);
        EXPECT_EQ(request.GetBody(), c.inflated ? text : coded);  // cached
    }

    // An empty gzip body is the empty raw body.
    xHttpRequest empty;
    empty.Parse("PUT /u HTTP/1.1\r\nContent-Encoding: gzip\r\nContent-Length: 0\r\n\r\n");
    bool ok = false;
    EXPECT_EQ(empty.GetBody(&ok), "");
    EXPECT_TRUE(ok);
}

TEST(xHttpMessage, UndecodableGzipBodyIsReportedNotHandedOver) {
    const std::string coded = gzip(std::string(100000, 'q'));
    // One input starts as a valid stream and breaks off, the other fails from its first bytes.
    // Neither may yield partial output.
    for (const std::string& broken : {coded.substr(0, coded.size() / 2), std::string("nonsense")}) {
        xHttpRequest request;
        request.Parse("PUT /u HTTP/1.1\r\nContent-Encoding: gzip\r\nContent-Length: " +
                      std::to_string(broken.size()) + "\r\n\r\n" + broken);
        bool ok = true;
        EXPECT_EQ(request.GetBody(&ok), "");
        EXPECT_FALSE(ok);
        // Set back to true so that the repeated call has to write false itself.
        ok = true;
        request.GetBody(&ok);
        EXPECT_FALSE(ok);  // the failure sticks
    }
}

TEST(xHttpMessage, GzipBodyInflatingPastTheLimitIsRefused) {
    const std::string text(100000, 'q');
    const std::string coded = gzip(text);
    const std::string wire = "PUT /u HTTP/1.1\r\nContent-Encoding: gzip\r\nContent-Length: " +
                             std::to_string(coded.size()) + "\r\n\r\n" + coded;
    // The limit is inclusive: 99999 refuses the 100000 byte text, 100000 lets it through.
    for (const size_t limit : {text.size() - 1, text.size()}) {
        xHttpRequest request;
        request.Parse(wire);
        // Has to come before the first GetBody, which does the inflating and whose result is kept.
        request.SetMaxDecodedBodySize(limit);
        bool ok = false;
        const bool fits = limit >= text.size();
        EXPECT_EQ(request.GetBody(&ok), fits ? text : "") << limit;
        EXPECT_EQ(ok, fits) << limit;
    }
}

TEST(xHttpMessage, SetEncodedBodyCodesOnlyForExactGzip) {
    const std::string text(5000, 'x');
    xHttpResponse plain;
    plain.SetEncodedBody(text, "gzip, deflate");
    EXPECT_EQ(plain.header.FindHeader("Content-Encoding", false), -1);
    EXPECT_EQ(plain.GetBody(), text);

    xHttpResponse coded;
    coded.SetEncodedBody(text, "gzip");
    std::string encoding;
    ASSERT_TRUE(coded.header.GetHeader("Content-Encoding", encoding, false));
    EXPECT_EQ(encoding, "gzip");
    const std::string wire = coded.Serialize();
    // The first empty line is the end of the head, so coded bytes that happen to contain the same
    // four characters cannot move the cut.
    const std::string body = wire.substr(wire.find("\r\n\r\n") + 4);
    EXPECT_LT(body.size(), text.size());
    // Python's gzip reads what the peer receives.
    auto py = qbtest::run_process(
        {"python3", "-c",
         "import gzip,sys; sys.stdout.buffer.write(gzip.decompress(sys.stdin.buffer.read()))"},
        body);
    ASSERT_EQ(py.exit_code, 0) << py.err;
    EXPECT_EQ(py.out, text);
    // The sender still reads its own body as plain text, although the wire carries it coded.
    EXPECT_EQ(coded.GetBody(), text);
}

TEST(xHttpMessage, SerializesWithContentLengthLast) {
    xHttpHeader::InitStatusTexts();
    xHttpResponse reply;
    reply.header.SetKeepAlive(true);
    reply.SetBody("{}");
    reply.header.AddContentType("application/json");
    reply.header.SetHeader("Auth", "session=abc");
    reply.header.SetStatusCode(201);
    // Content-Length comes after headers that were added later than SetBody, so its place does not
    // depend on the order of the calls.
    EXPECT_EQ(reply.Serialize(),
              "HTTP/1.1 201 Created\r\nConnection: Keep-Alive\r\n"
              "Content-Type: application/json\r\nAuth: session=abc\r\nContent-Length: 2\r\n"
              "\r\n{}");
    // A reply without a body still states a length of 0, while a bodiless request, below, carries
    // no length line.
    EXPECT_EQ(xHttpResponse().Serialize(), "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");

    xHttpRequest request;
    request.header.SetMethod(kHttpGet);
    request.header.SetUrl("/user/list");
    EXPECT_EQ(request.Serialize(), "GET /user/list HTTP/1.1\r\n\r\n");
    request.SetBody("abc");
    EXPECT_EQ(request.Serialize(), "GET /user/list HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc");

    // What one side serializes, the other parses back.
    xHttpResponse parsed;
    parsed.Parse(reply.Serialize());
    EXPECT_EQ(parsed.header.GetStatusCode(), 201);
    EXPECT_EQ(parsed.GetBody(), "{}");
}

}  // namespace
