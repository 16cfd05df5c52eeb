/*
 * Checks the two steps that take a request body off the wire. The head lines are first turned into
 * a framing, which is no body, a length, chunked, or an error status; a decoder built from that
 * framing then takes wire bytes and passes body bytes to a sink. The helper decode() drives it in
 * pieces of a chosen size and moves on only by what the decoder says it used, so bytes behind the
 * body remain for the next message. Size limits and gunzipping are tested through the same loop.
 */
#include "net/http_request_reader.h"

#include <gtest/gtest.h>

#include "net/gzip_coder.h"
#include "net/http_header.h"

namespace {

// Puts the lines under a fixed request line and adds the closing empty line, so each header passed
// in has to bring its own CR LF. An empty string gives a head without headers.
RequestFraming framing_of(const std::string& head_lines) {
    xHttpHeader head;
    head.ParseRequestHead("PUT /x HTTP/1.1\r\n" + head_lines + "\r\n");
    return get_request_framing(head);
}

// Feeds wire bytes in pieces of `piece`; the decoded body, the status and
// the bytes left over for the next message.
struct Decoded {
    // Still kNeedMore at the end if the wire ran out before the body was complete.
    HttpBodyDecoder::Status status;
    std::string body;
    std::string rest;
};

Decoded decode(const RequestFraming& framing, const std::string& wire, size_t piece,
               int64_t limit = 1000, bool gunzip = false) {
    HttpBodyDecoder decoder(framing, limit, gunzip);
    // The status is read before any byte is fed, because the framing alone can settle it: a length
    // of 0 is done and one above the limit is refused. The loop is then skipped and the whole wire
    // ends up in rest.
    Decoded out{decoder.GetStatus(), "", ""};
    size_t pos = 0;
    const ByteSink sink = [&out](const char* data, size_t size) {
        out.body.append(data, size);
        return true;
    };
    while (out.status == HttpBodyDecoder::Status::kNeedMore && pos < wire.size()) {
        const size_t n = std::min(piece, wire.size() - pos);
        size_t used = 0;
        out.status = decoder.Feed(wire.data() + pos, n, used, sink);
        pos += used;
        // Bytes left over while more are wanted would be offered again on the next round, and with
        // used at 0 the loop would not end.
        if (used < n && out.status == HttpBodyDecoder::Status::kNeedMore) {
            ADD_FAILURE() << "a decoder that needs more left bytes";
            break;
        }
    }
    out.rest = wire.substr(pos);
    return out;
}

// Repeated lengths pass only if they agree. Chunked is matched without regard to case or
// surrounding blanks; other codings, lists and a repeated chunked line give 501, while chunked
// together with a length gives 400. The largest 64-bit number is refused although it would fit the
// field.
TEST(RequestFraming, FromHeadLines) {
    const struct {
        const char* lines;
        RequestFraming::Kind kind;
        int64_t length;
        int status;
    } cases[] = {
        {"", RequestFraming::kNoBody, 0, 0},
        {"Content-Length: 12\r\n", RequestFraming::kLength, 12, 0},
        {"content-length:7\r\n", RequestFraming::kLength, 7, 0},  // no blank: still a length
        {"Content-Length: 5\r\nContent-Length: 5\r\n", RequestFraming::kLength, 5, 0},
        {"Content-Length: 5\r\nContent-Length: 6\r\n", RequestFraming::kNoBody, 0, 400},
        {"Content-Length: -1\r\n", RequestFraming::kNoBody, 0, 400},
        {"Content-Length: 1e3\r\n", RequestFraming::kNoBody, 0, 400},
        {"Content-Length: 9223372036854775807\r\n", RequestFraming::kNoBody, 0, 400},
        {"Transfer-Encoding: chunked\r\n", RequestFraming::kChunked, 0, 0},
        {"transfer-encoding:  Chunked \r\n", RequestFraming::kChunked, 0, 0},
        {"Transfer-Encoding: gzip, chunked\r\n", RequestFraming::kNoBody, 0, 501},
        {"Transfer-Encoding: identity\r\n", RequestFraming::kNoBody, 0, 501},
        {"Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", RequestFraming::kNoBody, 0,
         501},
        {"Transfer-Encoding: chunked\r\nContent-Length: 3\r\n", RequestFraming::kNoBody, 0, 400},
    };
    for (const auto& c : cases) {
        RequestFraming f = framing_of(c.lines);
        EXPECT_EQ(f.status, c.status) << c.lines;
        // A refused head is judged by its status alone; kind and length in those rows are not
        // compared.
        if (c.status == 0) {
            EXPECT_EQ(f.kind, c.kind) << c.lines;
            EXPECT_EQ(f.length, c.length) << c.lines;
        }
    }
}

TEST(HttpBodyDecoder, TakesExactlyTheBodyWhateverThePieces) {
    const RequestFraming length = framing_of("Content-Length: 10\r\n");
    const RequestFraming chunked = framing_of("Transfer-Encoding: chunked\r\n");
    const std::string next = "GET /next HTTP/1.1\r\n\r\n";
    // Two chunks of 4 and 6 bytes make the same ten digits as the plain body. The quoted extension
    // and the trailer line must be consumed without showing up in the body or in the rest.
    const std::string chunks = "4\r\n0123\r\n6;ext=\"a b\"\r\n456789\r\n0\r\nX-Trailer: 1\r\n\r\n";
    // Pieces of 1 split every size line and CR LF across calls, while 1000 delivers the body and
    // the next request in one call, so the decoder has to stop inside the piece.
    for (size_t piece : {size_t{1}, size_t{2}, size_t{5}, size_t{1000}}) {
        Decoded by_length = decode(length, "0123456789" + next, piece);
        EXPECT_EQ(by_length.status, HttpBodyDecoder::Status::kDone) << piece;
        EXPECT_EQ(by_length.body, "0123456789");
        EXPECT_EQ(by_length.rest, next);
        Decoded by_chunks = decode(chunked, chunks + next, piece);
        EXPECT_EQ(by_chunks.status, HttpBodyDecoder::Status::kDone) << piece;
        EXPECT_EQ(by_chunks.body, "0123456789");
        EXPECT_EQ(by_chunks.rest, next) << piece;
    }
}

// The limit of 1000 covers the sum of all chunks: two of hex 200 are 512 bytes each, fine alone
// but 1024 together.
TEST(HttpBodyDecoder, RefusesBrokenFramingAndBodiesBeyondTheLimit) {
    const RequestFraming chunked = framing_of("Transfer-Encoding: chunked\r\n");
    const struct {
        std::string wire;
        HttpBodyDecoder::Status status;
    } cases[] = {
        {"zz\r\n", HttpBodyDecoder::Status::kBadFraming},
        {"3\r\nabcd\r\n", HttpBodyDecoder::Status::kBadFraming},          // data longer than said
        {"3\nabc\r\n", HttpBodyDecoder::Status::kBadFraming},             // bare LF
        {"3 x\r\nabc\r\n", HttpBodyDecoder::Status::kBadFraming},         // junk after the size
        {"fffffffffffffffff\r\n", HttpBodyDecoder::Status::kBadFraming},  // beyond any size
        {std::string(5000, '1') + "\r\n", HttpBodyDecoder::Status::kBadFraming},
        {"3e9\r\n", HttpBodyDecoder::Status::kNeedMore},  // 1001 > 1000 only once it arrives
        {"3e9\r\n" + std::string(1001, 'x'), HttpBodyDecoder::Status::kTooLarge},
        {"200\r\n" + std::string(512, 'x') + "\r\n200\r\n" + std::string(512, 'x'),
         HttpBodyDecoder::Status::kTooLarge},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decode(chunked, c.wire, 7).status, c.status) << c.wire.substr(0, 30);
    }
    // The wire is empty, so this refusal comes from the declared length before Feed is ever
    // called.
    EXPECT_EQ(decode(framing_of("Content-Length: 1001\r\n"), "", 1).status,
              HttpBodyDecoder::Status::kTooLarge);
    EXPECT_EQ(decode(framing_of("Content-Length: 0\r\n"), "NEXT", 1).rest, "NEXT");
}

TEST(HttpBodyDecoder, GunzipsEveryMemberAndRefusesTheRest) {
    std::string a;
    std::string b;
    ASSERT_TRUE(GzipCoder().Compress(std::string(3000, 'a'), a, 6, GzipCoder::kGzip));
    ASSERT_TRUE(GzipCoder().Compress("bbb", b, 6, GzipCoder::kGzip));
    const std::string both = a + b;
    // Counts the length from the bytes given, so damaged bodies still have correct framing and can
    // fail only as gzip.
    auto with_length = [](const std::string& body) {
        return framing_of("Content-Length: " + std::to_string(body.size()) + "\r\n");
    };
    Decoded whole = decode(with_length(both), both, 3, 10000, true);
    EXPECT_EQ(whole.status, HttpBodyDecoder::Status::kDone);
    EXPECT_EQ(whole.body, std::string(3000, 'a') + "bbb");
    const std::string garbage = a + "junk";
    EXPECT_EQ(decode(with_length(garbage), garbage, 3, 10000, true).status,
              HttpBodyDecoder::Status::kBadGzip);
    // Takes 3 bytes off the 8 byte trailer that closes the last member. All the data is there, yet
    // the body is refused because the stream never finishes.
    const std::string cut = both.substr(0, both.size() - 3);
    EXPECT_EQ(decode(with_length(cut), cut, 3, 10000, true).status,
              HttpBodyDecoder::Status::kBadGzip);
    // What it inflates to counts against the limit too.
    EXPECT_EQ(decode(with_length(both), both, 3, 2000, true).status,
              HttpBodyDecoder::Status::kInflatedTooLarge);
}

}  // namespace
