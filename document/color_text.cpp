#include "document/color_text.h"

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "document/colors/color_table.h"

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

char ascii_lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// `digits` hexadecimal digits widened to 16 bits by repeating them.
bool read_channel(const char* text, int digits, uint16_t& out) {
    unsigned value = 0;
    for (int i = 0; i < digits; ++i) {
        const int v = hex_value(text[i]);
        if (v < 0)
            return false;
        value = value * 16 + static_cast<unsigned>(v);
    }
    int bits = digits * 4;
    value <<= 16 - bits;
    while (bits < 16) {
        value |= value >> bits;
        bits *= 2;
    }
    out = static_cast<uint16_t>(value);
    return true;
}

bool parse_hex(const char* text, NoteColor& color) {
    const size_t length = std::strlen(text);
    if (length != 3 && length != 6 && length != 9 && length != 12)
        return false;
    const int digits = static_cast<int>(length / 3);
    uint16_t r = 0;
    uint16_t g = 0;
    uint16_t b = 0;
    if (!read_channel(text, digits, r) || !read_channel(text + digits, digits, g) ||
        !read_channel(text + 2 * digits, digits, b)) {
        return false;
    }
    color.red = r;
    color.green = g;
    color.blue = b;
    return true;
}

// Compares the text with a table name (lower case, no blanks): blanks of the
// text before each character are passed over, letters compared in lower case.
int compare_name(const char* text, const char* name) {
    while (*text && *name) {
        while (*text == ' ')
            ++text;
        const int c1 = static_cast<unsigned char>(ascii_lower(*text));
        const int c2 = static_cast<unsigned char>(*name);
        if (c1 != c2)
            return c1 - c2;
        ++text;
        ++name;
    }
    return static_cast<unsigned char>(*text) - static_cast<unsigned char>(*name);
}

bool parse_name(const char* text, NoteColor& color) {
    size_t low = 0;
    size_t high = std::size(kNamedColors);
    while (low < high) {
        const size_t mid = (low + high) / 2;
        const int c = compare_name(text, kNamedColors[mid].name);
        if (c == 0) {
            color.red = static_cast<uint16_t>(kNamedColors[mid].red * 257);
            color.green = static_cast<uint16_t>(kNamedColors[mid].green * 257);
            color.blue = static_cast<uint16_t>(kNamedColors[mid].blue * 257);
            return true;
        }
        if (c < 0) {
            high = mid;
        } else {
            low = mid + 1;
        }
    }
    return false;
}

}  // namespace

bool parse_color_text(const char* text, NoteColor& color) {
    if (!text)
        return false;
    if (text[0] == '#')
        return parse_hex(text + 1, color);
    return parse_name(text, color);
}

std::string color_to_text(const NoteColor& color) {
    char text[8];
    std::snprintf(text, sizeof text, "#%02x%02x%02x", color.red >> 8, color.green >> 8,
                  color.blue >> 8);
    return text;
}
