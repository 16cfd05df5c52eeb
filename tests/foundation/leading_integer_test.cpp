/*
 * Tests read_leading_integer, which takes the number at the front of a text, ignores what follows
 * and holds the result within given bounds. A table fixes the edge cases one by one, including
 * bounds narrower than 64 bits. Random texts then compare the default behaviour with strtoll.
 */
#include "foundation/leading_integer.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <random>
#include <string>

namespace {

constexpr int64_t kMin = INT64_MIN;
constexpr int64_t kMax = INT64_MAX;

TEST(ReadLeadingInteger, SignSpacesOverflowAndTrailingText) {
    struct Case {
        // A std::string rather than a C string, so that a row can hold a zero byte in the middle.
        // That row passes the length 3 explicitly and splits its literal, because "\02" would be
        // read as one octal escape.
        std::string text;
        bool skip_space;
        int64_t min_value;
        int64_t max_value;
        int64_t expected;
    };
    // Values outside the bounds become the nearest bound. An upper bound one past the last code
    // point keeps "too large" recognizable: 1114111 is returned as 0x10FFFF, while 1114113 becomes
    // 0x110000. Text without a leading digit gives 0.
    const Case cases[] = {
        {"", true, kMin, kMax, 0},
        {"42", true, kMin, kMax, 42},
        {"007", true, kMin, kMax, 7},
        {"+7", true, kMin, kMax, 7},
        {"-7", true, kMin, kMax, -7},
        {"-", true, kMin, kMax, 0},
        {"+-3", true, kMin, kMax, 0},
        {"- 3", true, kMin, kMax, 0},
        {"12abc", true, kMin, kMax, 12},
        {"1 2", true, kMin, kMax, 1},
        {"3.9", true, kMin, kMax, 3},
        {"0x1f", true, kMin, kMax, 0},
        {" \t\n\v\f\r-15;", true, kMin, kMax, -15},
        {"\xc2\xa0"
         "5",
         true, kMin, kMax, 0},  // no-break space is no C space
        {std::string("1\0"
                     "2",
                     3),
         true, kMin, kMax, 1},
        // Blanks end the number at once when they are not skipped.
        {" 42", false, kMin, kMax, 0},
        {"42 ", false, kMin, kMax, 42},
        {"-42pt", false, kMin, kMax, -42},
        // The 64-bit ends, and beyond them.
        {"9223372036854775807", true, kMin, kMax, kMax},
        {"9223372036854775808", true, kMin, kMax, kMax},
        {"-9223372036854775808", true, kMin, kMax, kMin},
        {"-9223372036854775809", true, kMin, kMax, kMin},
        {"123456789012345678901234567890", true, kMin, kMax, kMax},
        {"12345678901", false, kMin, kMax, 12345678901},
        // Narrower bounds of the callers: the int range, the Unicode range.
        {"2147483647", true, INT_MIN, INT_MAX, INT_MAX},
        {"3000000000", true, INT_MIN, INT_MAX, INT_MAX},
        {"-3000000000", true, INT_MIN, INT_MAX, INT_MIN},
        {"99999999999999999999999", true, INT_MIN, INT_MAX, INT_MAX},
        {"1114111", true, -0x110000, 0x110000, 0x10FFFF},
        {"1114113", true, -0x110000, 0x110000, 0x110000},
        {"-99999999999999999999", true, -0x110000, 0x110000, -0x110000},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(read_leading_integer(c.text, c.skip_space, c.min_value, c.max_value), c.expected)
            << '"' << c.text << "\" skip_space=" << c.skip_space;
    }
}

// With its defaults it reads what the C library's strtoll reads.
TEST(ReadLeadingInteger, AgreesWithStrtoll) {
    // The digit 9 appears four times and so is drawn more often. Texts reach 24 characters, enough
    // for numbers beyond the 19 digits of the 64-bit maximum.
    const std::string alphabet = " \t\n+-0123456789999x.";
    // The fixed seed repeats the same sequence in later runs, so a failing text can be reproduced.
    std::mt19937 random(7);
    std::uniform_int_distribution<size_t> length(0, 24);
    std::uniform_int_distribution<size_t> pick(0, alphabet.size() - 1);
    for (int n = 0; n < 5000; ++n) {
        std::string text;
        for (size_t i = length(random); i > 0; --i) {
            text += alphabet[pick(random)];
        }
        const long long expected = std::strtoll(text.c_str(), nullptr, 10);
        EXPECT_EQ(read_leading_integer(text), expected) << '"' << text << '"';
    }
}

}  // namespace
