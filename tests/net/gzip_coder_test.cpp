/*
 * Checks gzip and zlib coding against independent implementations: Python's gzip and zlib modules,
 * run as child processes, and zlib's own uncompress. Repeatable text is coded on one side and
 * decoded on the other, so a mistake shared by the coder and the decoder cannot hide in a round
 * trip. Further tests cover refused arguments, truncated, corrupt and over-limit input, and joined
 * gzip members. The streaming encoder and decoder must give the same result as the one-shot calls
 * however the data is cut.
 */
#include "net/gzip_coder.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>

#include "net_test_support.h"

namespace {

// Both scripts use sys.stdin.buffer and sys.stdout.buffer, Python's binary streams, so the bytes
// are neither decoded as text nor have their line ends changed.
const char kPyGzip[] =
    "import gzip,sys; sys.stdout.buffer.write(gzip.compress(sys.stdin.buffer.read()))";
const char kPyGunzip[] =
    "import gzip,sys; sys.stdout.buffer.write(gzip.decompress(sys.stdin.buffer.read()))";

// The fixed seed gives the same text on every run, so a failure can be repeated; a shorter sample
// is the beginning of a longer one.
std::string sample_data(size_t size) {
    std::mt19937 random(7);
    std::string data;
    data.reserve(size);
    for (size_t i = 0; i < size; ++i) {
        // Compressible but not trivial: words from a small alphabet.
        data += static_cast<char>('a' + random() % 6);
    }
    return data;
}

TEST(GzipCoder, AgreesWithPythonGzipBothWays) {
    // For size 0 Python still writes a whole member, header and trailer around no text, and that
    // must decode with success to an empty string.
    for (size_t size : {size_t{0}, size_t{1}, size_t{16384}, size_t{200000}}) {
        const std::string data = sample_data(size);
        std::string coded;
        ASSERT_TRUE(GzipCoder().Compress(data, coded, 4, GzipCoder::kGzip));
        auto py = qbtest::run_process({"python3", "-c", kPyGunzip}, coded);
        ASSERT_EQ(py.exit_code, 0) << py.err;
        EXPECT_EQ(py.out, data) << size;

        py = qbtest::run_process({"python3", "-c", kPyGzip}, data);
        ASSERT_EQ(py.exit_code, 0) << py.err;
        std::string decoded;
        ASSERT_TRUE(GzipCoder().Decompress(py.out, decoded, GzipCoder::kGzip));
        EXPECT_EQ(decoded, data) << size;
    }
}

TEST(GzipCoder, ZlibFormatAgreesWithZlib) {
    const std::string data = sample_data(50000);
    std::string coded;
    ASSERT_TRUE(GzipCoder().Compress(data, coded, 9, GzipCoder::kZlib));
    std::string plain(data.size(), '\0');
    // On entry length is the room in plain, and uncompress replaces it with the number of bytes
    // written. It accepts only the zlib wrapper, so a stream with a gzip header would fail here.
    uLongf length = plain.size();
    ASSERT_EQ(uncompress(reinterpret_cast<Bytef*>(plain.data()), &length,
                         reinterpret_cast<const Bytef*>(coded.data()), coded.size()),
              Z_OK);
    EXPECT_EQ(plain, data);
    std::string back;
    EXPECT_TRUE(GzipCoder().Decompress(coded, back, GzipCoder::kZlib));
    EXPECT_EQ(back, data);
}

TEST(GzipCoder, RefusesBadArgumentsAndBadStreams) {
    std::string out;
    // Levels 10 and -2 lie just outside zlib's range of -1 (its default) to 9; the next two calls
    // pass a format that is refused. All four share out, so the check after them shows that none
    // wrote to it.
    EXPECT_FALSE(GzipCoder().Compress("x", out, 10, GzipCoder::kGzip));
    EXPECT_FALSE(GzipCoder().Compress("x", out, -2, GzipCoder::kGzip));
    EXPECT_FALSE(GzipCoder().Compress("x", out, 4, 3));
    EXPECT_FALSE(GzipCoder().Decompress("x", out, 0));
    EXPECT_TRUE(out.empty());

    std::string coded;
    const std::string data = sample_data(100000);
    ASSERT_TRUE(GzipCoder().Compress(data, coded, 4, GzipCoder::kGzip));
    // Truncated: false, with the part decoded so far in out.
    std::string partial;
    EXPECT_FALSE(
        GzipCoder().Decompress(coded.substr(0, coded.size() / 2), partial, GzipCoder::kGzip));
    // How much comes out before the input ends depends on the decoder's buffering, so only an
    // upper bound is checked.
    EXPECT_LT(partial.size(), data.size());
    // Corrupt data.
    std::string broken = coded;
    // Changing bytes in the middle leaves the gzip header intact, so the failure has to come from
    // the deflate data or from the checksum in the trailer, whichever notices first.
    broken[broken.size() / 2] ^= 0x55;
    broken[broken.size() / 2 + 1] ^= 0x55;
    std::string ignored;
    EXPECT_FALSE(GzipCoder().Decompress(broken, ignored, GzipCoder::kGzip));
    // A zlib stream is no gzip stream.
    std::string zlib_stream;
    ASSERT_TRUE(GzipCoder().Compress(data, zlib_stream, 4, GzipCoder::kZlib));
    EXPECT_FALSE(GzipCoder().Decompress(zlib_stream, ignored, GzipCoder::kGzip));
    // Output beyond the limit.
    std::string limited;
    // The text has 100000 bytes, so the limit is passed early. The call must fail, and what it
    // leaves in limited must still keep to the 1000 bytes.
    EXPECT_FALSE(GzipCoder().Decompress(coded, limited, GzipCoder::kGzip, 1000));
    EXPECT_LE(limited.size(), 1000u);

    EXPECT_STREQ(zlib_error_text(Z_DATA_ERROR), "invalid or incomplete deflate data");
    EXPECT_STREQ(zlib_error_text(42), "unknown error");
}

}  // namespace

namespace {

TEST(GzipCoder, DecodesEveryMemberAndRefusesTrailingBytes) {
    const std::string first = sample_data(70000);
    const std::string second = "second";
    // gzip(1) makes the members; "cat a.gz b.gz" joins them.
    auto py = qbtest::run_process({"python3", "-c", kPyGzip}, first);
    ASSERT_EQ(py.exit_code, 0) << py.err;
    std::string joined = py.out;
    py = qbtest::run_process({"python3", "-c", kPyGzip}, second);
    joined += py.out;
    std::string out;
    EXPECT_TRUE(GzipCoder().Decompress(joined, out, GzipCoder::kGzip));
    EXPECT_EQ(out, first + second);
    // The byte 1f also begins a gzip header, so it could be the start of a third member; as the
    // input ends there, it is refused like the others. The zero byte needs the count constructor,
    // since a string made from a literal would end at it and be empty.
    for (const std::string& tail : {std::string("x"), std::string(1, '\0'), std::string("\x1f")}) {
        std::string ignored;
        EXPECT_FALSE(GzipCoder().Decompress(joined + tail, ignored, GzipCoder::kGzip));
    }
    // A zlib stream has one member: bytes after it are refused.
    std::string zlib_stream;
    ASSERT_TRUE(GzipCoder().Compress(second, zlib_stream, 4, GzipCoder::kZlib));
    EXPECT_FALSE(GzipCoder().Decompress(zlib_stream + zlib_stream, out, GzipCoder::kZlib));

    // Fed in pieces of every size, the stream decoder gives the same.
    for (size_t piece : {size_t{1}, size_t{13}, size_t{4096}}) {
        // Pieces of one byte cut headers, deflate data and trailers at every position, so the
        // decoder has to carry its state, and the step from one member to the next, across calls.
        GzipStreamDecoder decoder(GzipCoder::kGzip);
        std::string streamed;
        for (size_t at = 0; at < joined.size(); at += piece) {
            ASSERT_EQ(decoder.Feed(joined.data() + at, std::min(piece, joined.size() - at),
                                   [&streamed](const char* d, size_t n) {
                                       streamed.append(d, n);
                                       return true;
                                   }),
                      GzipStreamDecoder::Result::kOk);
        }
        // kOk from Feed says only that nothing has gone wrong so far; Complete tells whether the
        // input ended where a stream may end.
        EXPECT_TRUE(decoder.Complete());
        EXPECT_EQ(streamed, first + second);
    }
    // The 70000 random letters of the first member take far more than 100 bytes when coded, so
    // this input stops inside that member.
    GzipStreamDecoder half(GzipCoder::kGzip);
    std::string ignored;
    half.Feed(joined.data(), 100, [&ignored](const char* d, size_t n) {
        ignored.append(d, n);
        return true;
    });
    EXPECT_FALSE(half.Complete());
}

// The streamed coder makes the bytes zlib makes of the whole text at once
// (Python's zlib, the same library driven independently), however the text
// is cut into calls: a streamed reply body must be byte for byte the one
// SetEncodedBody would send.
TEST(GzipStreamEncoder, MakesTheBytesOfOneShotCodingWhateverThePieces) {
    // 31 is zlib's window size of 15 bits plus 16, which asks for the gzip wrapper, and 4 is the
    // level used on the C++ side. gzip.compress would not do here, as it may write the current
    // time into the header and the bytes could not be compared.
    constexpr char kPyZlib[] =
        "import sys,zlib; c=zlib.compressobj(4, zlib.DEFLATED, 31); "
        "d=sys.stdin.buffer.read(); sys.stdout.buffer.write(c.compress(d)+c.flush())";
    std::string mixed = sample_data(300000);
    // The last run starts at 37 * 7919 = 293003 and ends well before 300000, so the replacements
    // never change the length. The cast keeps the low byte of i: 7919 gives a run of 0xEF.
    for (size_t i = 0; i < mixed.size(); i += 7919) {
        mixed.replace(i, 64, std::string(64, static_cast<char>(i)));  // some runs
    }
    for (const std::string& data :
         {std::string(), std::string(16384, 'z'), sample_data(16385), mixed}) {
        auto py = qbtest::run_process({"python3", "-c", kPyZlib}, data);
        ASSERT_EQ(py.exit_code, 0) << py.err;
        std::string whole;
        ASSERT_TRUE(GzipCoder().Compress(data, whole, 4, GzipCoder::kGzip));
        EXPECT_EQ(whole, py.out) << data.size();
        // With pieces of 16384, the second text fits one call exactly and the third leaves a
        // single byte for another call. The empty text makes no Feed call at all, so Finish alone
        // must write the complete stream.
        for (size_t piece : {size_t{1000}, size_t{16384}, size_t{65536}, size_t{99991}}) {
            GzipStreamEncoder encoder(4, GzipCoder::kGzip);
            std::string streamed;
            const ByteSink sink = [&streamed](const char* bytes, size_t size) {
                streamed.append(bytes, size);
                return true;
            };
            for (size_t at = 0; at < data.size(); at += piece) {
                ASSERT_TRUE(
                    encoder.Feed(data.data() + at, std::min(piece, data.size() - at), sink));
            }
            ASSERT_TRUE(encoder.Finish(sink));
            EXPECT_EQ(streamed, py.out) << data.size() << " in pieces of " << piece;
        }
    }
    // A sink that refuses fails the coding.
    GzipStreamEncoder refused(4, GzipCoder::kGzip);
    const ByteSink no = [](const char*, size_t) { return false; };
    // The encoder may hold its output back until Finish, so either call may be the one that meets
    // the refusing sink; it is enough that one of them reports it.
    EXPECT_FALSE(refused.Feed(mixed.data(), mixed.size(), no) && refused.Finish(no));
    EXPECT_FALSE(GzipStreamEncoder(10, GzipCoder::kGzip).Finish(no));
}

}  // namespace
