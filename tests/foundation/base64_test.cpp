/*
 * Checks CBase64 with fixed encoder and decoder cases, a comparison with GLib over random data,
 * and input the decoder has to refuse. The helpers turn the pointer-and-length calls into string
 * functions, and decode also inspects the unused tail of its buffer. Encoded text is broken by CR
 * LF after 72 characters, which GLib's plain encoder does not do, so the comparison strips line
 * ends first. The failure test reads the log through a LogCapture that must exist before the
 * decoder runs.
 */
#include "foundation/base64.h"

#include <glib.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/test_support.h"

namespace {

using qbtest::LogCapture;

// The output string starts non-empty, so the expected empty results prove that Encode replaces old
// content instead of appending to it.
std::string encode(const std::string& data, bool pad) {
    std::string out = "stale";
    CBase64().Encode(data.data(), static_cast<int>(data.size()), pad, out);
    return out;
}

// Decodes into a buffer of length + 1 bytes pre-filled with a marker, and
// checks that every byte past the result was cleared.
std::string decode(const std::string& text, int* result = nullptr) {
    // Decode is given room for the text length plus one byte, and the check below expects zeros up
    // to the last of them: YWJj gets five bytes, which become abc and two zeros.
    std::vector<char> out(text.size() + 1, '\x5a');
    int n = CBase64().Decode(text.data(), static_cast<int>(text.size()), out.data());
    if (result) {
        *result = n;
    }
    // An empty text returns before touching out.
    for (size_t i = static_cast<size_t>(n); !text.empty() && i < out.size(); ++i) {
        EXPECT_EQ(out[i], '\0') << "byte " << i << " not cleared";
    }
    return std::string(out.data(), static_cast<size_t>(n));
}

std::string glib_encode(const std::string& data) {
    gchar* text = g_base64_encode(reinterpret_cast<const guchar*>(data.data()), data.size());
    std::string out = text;
    g_free(text);
    return out;
}

std::string glib_decode(const std::string& text) {
    gsize len = 0;
    guchar* bytes = g_base64_decode(text.c_str(), &len);
    std::string out(reinterpret_cast<char*>(bytes), len);
    g_free(bytes);
    return out;
}

std::string without(std::string text, const char* bytes) {
    std::string out;
    for (char c : text) {
        if (!std::strchr(bytes, c)) {
            out.push_back(c);
        }
    }
    return out;
}

TEST(Base64, EncodesWithLineBreaksAndOptionalPadding) {
    // A full line gets its CR LF even when nothing follows it: 54 bytes make 54 / 3 * 4 = 72
    // characters and then a break, while 60 bytes leave 8 characters after it.
    struct Case {
        std::string data;
        bool pad;
        std::string expected;
    } cases[] = {
        {"abc", false, "YWJj"},
        {"a", false, "YQ"},
        {"a", true, "YQ=="},
        {"ab", true, "YWI="},
        {"ab", false, "YWI"},
        {"", true, ""},
        {std::string(54, '\0'), false, std::string(72, 'A') + "\r\n"},
        {std::string(54, '\0'), true, std::string(72, 'A') + "\r\n"},
        {std::string(60, '\0'), true, std::string(72, 'A') + "\r\n" + std::string(8, 'A')},
        // 52 bytes give 70 characters: the padding does not bring a line break.
        {std::string(52, '\0'), true, std::string(70, 'A') + "=="},
        {std::string(108, '\xff'), false,
         std::string(72, '/') + "\r\n" + std::string(72, '/') + "\r\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(encode(c.data, c.pad), c.expected) << c.data.size() << " pad " << c.pad;
    }
    EXPECT_EQ(encode(std::string(16, '\x10'), false).size(), 22u);  // an ID

    std::string out = "stale";
    // Null data with a positive length must empty the output rather than be read, and a negative
    // length must yield an empty string too.
    CBase64().Encode(static_cast<const unsigned char*>(nullptr), 5, true, out);
    EXPECT_EQ(out, "");
    CBase64().Encode("abc", -1, true, out);
    EXPECT_EQ(out, "");
}

TEST(Base64, EncodingMatchesGlib) {
    std::mt19937 rng(99);
    // Lengths 0 to 399 cover the three remainders modulo 3 and texts of up to seven full lines:
    // 399 bytes give 532 characters, 7 * 72 + 28. The fixed seed repeats the same data in each
    // run.
    for (int length = 0; length < 400; ++length) {
        std::string data(static_cast<size_t>(length), '\0');
        for (char& c : data) {
            c = static_cast<char>(rng());
        }
        const std::string padded = encode(data, true);
        const std::string bare = encode(data, false);
        const std::string reference = glib_encode(data);
        ASSERT_EQ(without(padded, "\r\n"), reference) << length;
        ASSERT_EQ(without(bare, "\r\n"), without(reference, "=")) << length;

        // Every line but the last holds exactly 72 characters.
        size_t start = 0;
        for (size_t crlf = bare.find("\r\n"); crlf != std::string::npos;
             crlf = bare.find("\r\n", start)) {
            ASSERT_EQ(crlf - start, 72u) << length;
            start = crlf + 2;
        }
        // The limit is strict, because a line that reaches 72 characters is closed by a break and
        // leaves an empty rest.
        ASSERT_LT(bare.size() - start, 72u) << length;

        ASSERT_EQ(decode(bare), data) << length;
        ASSERT_EQ(decode(padded), data) << length;
        ASSERT_EQ(decode(reference), data) << length;
        ASSERT_EQ(glib_decode(padded), data) << length;
    }
}

TEST(Base64, DecodeSkipsLineBreaksAndEqualsAnywhere) {
    // Skipped characters do not reset the bit position: in YW==Jj the 12 bits of YW wait across
    // the equals signs for the 12 bits of Jj, and together they give abc.
    struct Case {
        std::string text;
        std::string expected;
    } cases[] = {
        {"YWJj", "abc"},
        {"YW\r\nJj", "abc"},
        {"YW==Jj", "abc"},
        {"YQ==", "a"},
        {"YQ", "a"},
        {"Y", ""},  // six bits: no whole byte
        {"\r\n=\n", ""},
        // A byte is looked up by its low seven bits.
        {"\xd9WJj", "abc"},   // 0xD9 reads as "Y"
        {"YW\xbdJj", "abc"},  // 0xBD is skipped like "="
        {"wcHB", "\xc1\xc1\xc1"},
        {"\xc1\xc1\xc1\xc1", std::string(3, '\0')},  // 0xC1 reads as "A"
    };
    for (const Case& c : cases) {
        EXPECT_EQ(decode(c.text), c.expected) << c.text;
    }

    char out[8] = {};
    EXPECT_EQ(CBase64().Decode(nullptr, 4, out), 0);
    EXPECT_EQ(CBase64().Decode("YWJj", 0, out), 0);
    EXPECT_EQ(CBase64().Decode("YWJj", 4, static_cast<char*>(nullptr)), 0);
}

TEST(Base64, DecodeFailsAtTheFirstForeignByteAndLogsIt) {
    LogCapture log;
    // The offset counts from the start of the text, and the number is the signed char value: 0x8D
    // is 141 - 256 = -115. Its low seven bits are those of CR, yet it is refused, so CR is matched
    // on the whole byte.
    struct Case {
        std::string text;
        const char* line;
    } cases[] = {
        {"YW Jj", "Base64: Failed to decode char   (32) at offset: 2\r\n"},
        {"YWJj*", "Base64: Failed to decode char * (42) at offset: 4\r\n"},
        {"Y\x8dWJj", "Base64: Failed to decode char \x8d (-115) at offset: 1\r\n"},
        {"-_", "Base64: Failed to decode char - (45) at offset: 0\r\n"},
    };
    for (const Case& c : cases) {
        int result = -1;
        std::vector<char> out(c.text.size() + 1, '\x5a');
        result = CBase64().Decode(c.text.data(), static_cast<int>(c.text.size()), out.data());
        EXPECT_EQ(result, 0) << c.text;
        const std::string text = log.Text();
        EXPECT_NE(text.find(std::string("Error: ") + c.line), std::string::npos) << text;
    }
    // The bytes decoded before the failure stay in out.
    char out[6] = {};
    EXPECT_EQ(CBase64().Decode("YWJj!", 5, out), 0);
    EXPECT_STREQ(out, "abc");

    // Only CR, LF and "=": result 0 and no log line.
    const size_t before = log.Text().size();
    int result = -1;
    EXPECT_EQ(decode("=\r\n==", &result), "");
    EXPECT_EQ(result, 0);
    EXPECT_EQ(log.Text().size(), before);
}

}  // namespace
