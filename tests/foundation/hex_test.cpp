/*
 * Checks hex_digit, hex_digit_value and bytes_to_hex, first one by one and then together. The C
 * library serves as the independent yardstick: strtol for single digits, printf for whole texts.
 * The last test closes the circle by turning the 256 byte values into text and reading the pairs
 * back as numbers.
 */
#include "foundation/hex.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

TEST(HexDigit, LowerCaseDigitsAndHashForOthers) {
    const char* digits = "0123456789abcdef";
    for (unsigned v = 0; v < 16; ++v) {
        EXPECT_EQ(hex_digit(v), digits[v]) << v;
    }
    for (unsigned v : {16u, 255u, 0xffffffffu}) {
        EXPECT_EQ(hex_digit(v), '#') << v;
    }
}

TEST(HexDigitValue, AgreesWithTheCLibraryForEveryChar) {
    // The range covers signed and unsigned readings of a char. std::isxdigit is asked for 0 to 127
    // alone, because a negative argument other than EOF is undefined for it.
    for (int i = -128; i < 256; ++i) {
        const char text[2] = {static_cast<char>(i), '\0'};
        const int expected = (i >= 0 && i < 128 && std::isxdigit(i))
                                 ? static_cast<int>(std::strtol(text, nullptr, 16))
                                 : -1;
        EXPECT_EQ(hex_digit_value(i), expected) << i;
    }
    // A byte above 0x7f passed as a signed char is no digit.
    EXPECT_EQ(hex_digit_value(static_cast<char>(0xe1)), -1);
}

TEST(BytesToHex, WritesLowerCasePairsHighHalfFirst) {
    const unsigned char bytes[] = {0x00, 0xab, 0xff, 0x10, 0x09};
    struct Case {
        size_t count;
        char separator;
        const char* expected;
    };
    const Case cases[] = {
        {3, '\0', "00abff"},        {5, '\0', "00abff1009"}, {0, '\0', ""},
        {5, ':', "00:ab:ff:10:09"}, {1, ':', "00"},          {0, ':', ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(bytes_to_hex(bytes, c.count, c.separator), c.expected)
            << c.count << " '" << c.separator << "'";
    }
}

TEST(BytesToHex, RoundTripsEveryByteAndMatchesPrintf) {
    unsigned char all[256];
    std::string printed;
    for (int i = 0; i < 256; ++i) {
        all[i] = static_cast<unsigned char>(i);
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02x", i);
        printed += pair;
    }
    const std::string text = bytes_to_hex(all, sizeof all);
    // Stopping here on a mismatch protects the loops below, which index 512 characters without
    // checking the length.
    ASSERT_EQ(text, printed);
    // Read back in lower and in upper case.
    std::string upper = text;
    for (char& c : upper) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    const std::string* forms[] = {&text, &upper};
    for (const std::string* form : forms) {
        for (size_t i = 0; i < sizeof all; ++i) {
            // Byte i sits at characters 2i and 2i+1: 0xab is written "ab", read as 10 and 11, and
            // 10 * 16 + 11 gives 171 again.
            const int high = hex_digit_value((*form)[2 * i]);
            const int low = hex_digit_value((*form)[2 * i + 1]);
            ASSERT_GE(high, 0);
            ASSERT_GE(low, 0);
            EXPECT_EQ(high * 16 + low, all[i]) << *form;
        }
    }
}

}  // namespace
