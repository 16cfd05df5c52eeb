#include "net/http_message_reader.h"

#include <gtest/gtest.h>

#include "net/http_chunked.h"

namespace {

using State = HttpMessageReader::State;

// Feeds wire bytes to a reader the way a socket would deliver them: each read
// asks for NextReadSize() bytes and gets at most `piece` of them. Returns the
// final state and how many bytes were taken from the wire.
State feed(HttpMessageReader& reader, const std::string& wire, size_t piece, size_t& taken) {
    taken = 0;
    State state = State::kNeedMore;
    while (state == State::kNeedMore) {
        int wanted = reader.NextReadSize();
        if (wanted < 1) {
            return State::kDone;
        }
        size_t n = std::min({static_cast<size_t>(wanted), piece, wire.size() - taken});
        if (n == 0) {
            return State::kNeedMore;  // the wire ran dry
        }
        state = reader.Append(wire.data() + taken, static_cast<int>(n));
        taken += n;
    }
    return state;
}

TEST(HttpMessageReader, TakesHeadAndDeclaredBodyAndHandsBackTheRest) {
    const std::string first = "PUT /up HTTP/1.1\r\nContent-Length: 10\r\n\r\n0123456789";
    const std::string second = "GET /next HTTP/1.1\r\n\r\n";
    for (size_t piece : {size_t{1}, size_t{3}, size_t{7}, size_t{100000}}) {
        std::string text;
        HttpMessageReader reader(text, 1000, 9);
        size_t taken = 0;
        EXPECT_EQ(feed(reader, first + second, piece, taken), State::kDone) << piece;
        EXPECT_EQ(text, first) << piece;
        // What was read beyond the message is the start of the next one.
        const std::string surplus = reader.TakeSurplus();
        EXPECT_EQ(first + surplus, (first + second).substr(0, taken)) << piece;
        if (piece < first.size()) {
            EXPECT_LT(taken, first.size() + piece) << piece;
        }
        EXPECT_EQ(reader.NextReadSize(), 0);
    }
}

TEST(HttpMessageReader, MessageWithoutLengthEndsWithItsHead) {
    for (const std::string& wire : {std::string("GET /a HTTP/1.1\r\nX: 1\r\n\r\n"),
                                    std::string("GET /a HTTP/1.1\r\nContent-Length: 0\r\n\r\n")}) {
        std::string text;
        HttpMessageReader reader(text, 1000, 1);
        size_t taken = 0;
        EXPECT_EQ(feed(reader, wire + "NEXT", 4, taken), State::kDone);
        EXPECT_EQ(text, wire);
        EXPECT_EQ(wire + reader.TakeSurplus(), (wire + "NEXT").substr(0, taken));
    }
}

TEST(HttpMessageReader, RefusesBadLengthsAndEndlessHeads) {
    const char* refused[] = {
        "PUT / HTTP/1.1\r\nContent-Length: -1\r\n\r\n",
        "PUT / HTTP/1.1\r\nContent-Length: -5\r\n\r\n",
        "PUT / HTTP/1.1\r\nContent-Length: 1001\r\n\r\n",
        "PUT / HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n",
    };
    for (const char* wire : refused) {
        std::string text;
        HttpMessageReader reader(text, 1000, 1);
        size_t taken = 0;
        EXPECT_EQ(feed(reader, wire, 1000, taken), State::kRefused) << wire;
    }
    std::string text;
    HttpMessageReader accepted(text, 1000, 1);
    size_t taken = 0;
    std::string body(1000, 'b');
    EXPECT_EQ(feed(accepted, "PUT / HTTP/1.1\r\nContent-Length: 1000\r\n\r\n" + body, 4096, taken),
              State::kDone);

    std::string endless = "GET / HTTP/1.1\r\n" + std::string(kMaxHttpHeadSize, 'h');
    HttpMessageReader head(text, 1000, 1);
    EXPECT_EQ(feed(head, endless, HttpMessageReader::kPieceSize, taken), State::kRefused);
    EXPECT_LE(taken, static_cast<size_t>(kMaxHttpHeadSize + HttpMessageReader::kPieceSize));
}

TEST(HttpMessageReader, LengthNearTheLargestNumberIsRefusedWithoutOverflow) {
    // With no limit of its own, head end + length would pass INT64_MAX.
    std::string text;
    HttpMessageReader reader(text, INT64_MAX, 1);
    size_t taken = 0;
    EXPECT_EQ(
        feed(reader, "PUT /u HTTP/1.1\r\nContent-Length: 9223372036854775807\r\n\r\n", 100, taken),
        State::kRefused);
}

TEST(HttpMessageReader, ChunkedMessageIsDechunkedFromWhatCameWithItsHead) {
    const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    std::string text;
    HttpMessageReader reader(text, 1000, 1);
    size_t taken = 0;
    EXPECT_EQ(feed(reader, head + "5;ext=1\r\nhello\r\n3\r\nabc\r\n0\r\n\r\n", 100000, taken),
              State::kDone);
    EXPECT_TRUE(reader.IsChunked());
    EXPECT_EQ(text, head + "helloabc");

    // The connection ends before the head completes: not a message.
    HttpMessageReader cut(text, 1000, 1);
    cut.Append("HTTP/1.1 200", 12);
    EXPECT_FALSE(cut.FinishAtEnd());
}

TEST(DecodeChunkedBody, StopsSafelyOnMalformedInput) {
    const struct {
        std::string in;
        std::string out;
        bool complete;
    } cases[] = {
        {"4\r\nWiki\r\n5\r\npedia\r\n0\r\n\r\n", "Wikipedia", true},
        {"A\r\n0123456789\r\n0\r\nTrailer: x\r\n\r\n", "0123456789", true},
        {"4\r\nWiki\r\n", "Wiki", false},                  // no last chunk yet
        {"4\r\nWiki", "Wiki", false},                      // its CR LF not in yet
        {"4\r\nWikiXY5\r\npedia\r\n", "Wiki", false},      // data not followed by CR LF
        {"9\r\nWiki\r\n", "", false},                      // larger than what follows
        {"zz\r\nWiki\r\n", "", false},                     // no hexadecimal digits
        {"4", "", false},                                  // size line without CR LF
        {"ffffffffffffffffffffffff\r\nx\r\n", "", false},  // would overflow
        {"", "", false},
    };
    for (const auto& c : cases) {
        std::string text = "HEAD\r\n\r\n" + c.in;
        EXPECT_EQ(decode_chunked_body(text, 8), c.complete) << c.in;
        EXPECT_EQ(text, "HEAD\r\n\r\n" + c.out) << c.in;
    }
}

}  // namespace
