/*
 * Turns bytes into hexadecimal text and a single digit back into its value; bytes_to_hex passes
 * hex_digit only half bytes, 0 to 15, so the '#' branch is not reached from there.
 */
#include "foundation/hex.h"

char hex_digit(unsigned int value) {
    if (value < 10) {
        return static_cast<char>('0' + value);
    }
    if (value < 16) {
        return static_cast<char>('a' + (value - 10));
    }
    return '#';
}

int hex_digit_value(int c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

std::string bytes_to_hex(const unsigned char* bytes, size_t count, char separator) {
    std::string text;
    // Enough for the whole text: with a separator, n bytes take 3n - 1 characters.
    text.reserve(separator == '\0' ? count * 2 : count * 3);
    for (size_t i = 0; i < count; ++i) {
        if (i > 0 && separator != '\0') {
            text += separator;
        }
        text += hex_digit(bytes[i] >> 4);
        text += hex_digit(bytes[i] & 0x0f);
    }
    return text;
}
