/*
 * Compares the conversions between character index and byte offset with GLib's on valid text, then
 * pins down their results on broken UTF-8, where GLib's functions give no defined answer.
 */
#include "document/utf8_offsets.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <string>

TEST(Utf8Offsets, AgreeWithGlibOnValidText) {
    for (std::string text : {"", "abc", "añ€𝄞x", "€€€", "𝄞", "日本語のテキスト"}) {
        ASSERT_TRUE(g_utf8_validate(text.c_str(), -1, nullptr));
        const int length = static_cast<int>(g_utf8_strlen(text.c_str(), -1));
        EXPECT_EQ(utf8_length(text), length) << text;
        for (int i = 0; i <= length; ++i) {
            // In "añ€𝄞x" the characters start at bytes 0, 1, 3, 6 and 10, so index 3 gives 6.
            const size_t expected = g_utf8_offset_to_pointer(text.c_str(), i) - text.c_str();
            EXPECT_EQ(utf8_byte_offset(text, i), expected) << text << " " << i;
            EXPECT_EQ(utf8_char_index(text, expected), i);
            gchar* part = g_utf8_substring(text.c_str(), i, length);
            // A count of -1 takes everything up to the end.
            EXPECT_EQ(utf8_substr(text, i, -1), part);
            g_free(part);
        }
        // Indexes outside the text are clamped to its ends.
        EXPECT_EQ(utf8_byte_offset(text, length + 5), text.size());
        EXPECT_EQ(utf8_byte_offset(text, -3), 0u);
    }
    EXPECT_EQ(utf8_substr("añ€𝄞x", 1, 2), "ñ€");
    EXPECT_EQ(utf8_substr("añ€", 2, 10), "€");
}

TEST(Utf8Offsets, StayInsideInvalidText) {
    // A lead byte at the end claims more bytes than there are; stray
    // continuation bytes belong to the character before them.
    const std::string cut = "ab\xE2\x82";
    EXPECT_EQ(utf8_length(cut), 3);
    EXPECT_EQ(utf8_byte_offset(cut, 2), 2u);
    EXPECT_EQ(utf8_byte_offset(cut, 3), cut.size());
    EXPECT_EQ(utf8_substr(cut, 2, 5), "\xE2\x82");
    // Nothing precedes these two continuation bytes, so they count with z: character 0 covers
    // bytes 0 to 2, and the lone lead byte is character 1 at byte 3.
    const std::string stray = "\x80\x80z\xF0";
    EXPECT_EQ(utf8_length(stray), 2);
    EXPECT_EQ(utf8_byte_offset(stray, 1), 3u);
    EXPECT_EQ(utf8_char_index(stray, 100), 2);
}
