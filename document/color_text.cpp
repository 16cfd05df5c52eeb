/*
 * Turns colour texts into 16-bit channels and back. parse_color_text sends a text starting with
 * '#' to the hexadecimal parser and reduces anything else to a key for find_color_name; the
 * caller's colour is assigned last, after every check. color_to_text drops the low bytes, so a
 * round trip can lose precision.
 */
#include "document/color_text.h"

#include <cstdio>
#include <cstring>

#include "foundation/hex.h"

namespace {

// `digits` hexadecimal digits widened to 16 bits by repeating their bit
// pattern ("a" -> aaaa, "abc" -> abca).
bool parse_channel(const char* text, int digits, uint16_t& out) {
    unsigned value = 0;
    for (int i = 0; i < digits; ++i) {
        const int v = hex_digit_value(text[i]);
        if (v < 0) {
            return false;
        }
        value = (value << 4) | static_cast<unsigned>(v);
    }
    // Moves the digits to the top, then copies the filled part downwards: "a" goes a000, aa00,
    // aaaa, while "abc" goes abc0, abca. Four digits already fill 16 bits and skip the loop.
    int bits = digits * 4;
    value <<= 16 - bits;
    while (bits < 16) {
        value |= value >> bits;
        bits *= 2;
    }
    out = static_cast<uint16_t>(value);
    return true;
}

bool parse_hex_color(const char* digits_text, NoteColor& color) {
    const size_t length = std::strlen(digits_text);
    if (length != 3 && length != 6 && length != 9 && length != 12) {
        return false;
    }
    const int n = static_cast<int>(length / 3);
    NoteColor parsed;
    if (!parse_channel(digits_text, n, parsed.red) ||
        !parse_channel(digits_text + n, n, parsed.green) ||
        !parse_channel(digits_text + 2 * n, n, parsed.blue)) {
        return false;
    }
    color = parsed;
    return true;
}

}  // namespace

bool parse_color_text(const char* text, NoteColor& color) {
    if (!text) {
        return false;
    }
    if (text[0] == '#') {
        return parse_hex_color(text + 1, color);
    }
    // Names are short; a text longer than any name is no name.
    std::string key;
    for (const char* p = text; *p; ++p) {
        // Tested before the append, so the key holds at most 65 characters however long the text
        // is.
        if (key.size() > 64) {
            return false;
        }
        if (*p == ' ') {
            continue;
        }
        const char c = *p;
        key += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    const size_t length = std::strlen(text);
    // A non-empty key implies length >= 1, so the index is valid.
    if (key.empty() || text[length - 1] == ' ') {
        return false;
    }
    unsigned char r = 0;
    unsigned char g = 0;
    unsigned char b = 0;
    if (!find_color_name(key, r, g, b)) {
        return false;
    }
    // Multiplying by 0x101 repeats the byte: 0x80 becomes 0x8080.
    color = NoteColor{0, static_cast<uint16_t>(r * 0x101), static_cast<uint16_t>(g * 0x101),
                      static_cast<uint16_t>(b * 0x101)};
    return true;
}

std::string color_to_text(const NoteColor& color) {
    char text[8];
    std::snprintf(text, sizeof text, "#%02x%02x%02x", color.red >> 8, color.green >> 8,
                  color.blue >> 8);
    return text;
}
