/*
 * Reads the integer at the start of a text in one pass. The loop keeps the value within 64 bits
 * digit by digit, and the caller's bounds are applied only at the end.
 */
#include "foundation/leading_integer.h"

#include <algorithm>
#include <cassert>

namespace {

bool is_c_space(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

}  // namespace

int64_t read_leading_integer(std::string_view text, bool skip_space, int64_t min_value,
                             int64_t max_value) {
    assert(min_value <= max_value);
    size_t i = 0;
    while (skip_space && i < text.size() && is_c_space(text[i])) {
        ++i;
    }
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    // Accumulate towards the sign, so that INT64_MIN is reachable, and stop
    // at the first digit that would overflow: the 64-bit end is the value.
    constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    int64_t value = 0;
    for (; i < text.size() && is_digit(text[i]); ++i) {
        const int digit = text[i] - '0';
        if (negative) {
            // The division rounds towards zero, which makes the limit exact. With value
            // -922337203685477580, digit 8 passes and gives INT64_MIN itself; digit 9 moves the
            // limit to -922337203685477579 and saturates.
            if (value < (kMin + digit) / 10) {
                value = kMin;
                break;
            }
            value = value * 10 - digit;
        } else {
            if (value > (kMax - digit) / 10) {
                value = kMax;
                break;
            }
            value = value * 10 + digit;
        }
    }
    // Also applies to a text without digits: "abc" with a min_value of 1 gives 1, not 0.
    return std::clamp(value, min_value, max_value);
}
