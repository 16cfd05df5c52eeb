/*
 * Converts between character and byte positions by scanning the text and counting the bytes that
 * start a character, so the cost grows with the text length.
 */
#include "document/utf8_offsets.h"

namespace {

bool is_continuation(char c) {
    // The mask keeps the top two bits: 0xA9 gives 0x80, but 0xC3 gives 0xC0.
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

}  // namespace

int utf8_length(std::string_view text) {
    int count = 0;
    for (char c : text) {
        if (!is_continuation(c)) {
            ++count;
        }
    }
    return count;
}

size_t utf8_byte_offset(std::string_view text, int index) {
    if (index <= 0) {
        return 0;
    }
    int seen = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (is_continuation(text[i])) {
            continue;
        }
        // Tested before counting, so for bytes C3 A9 61 index 1 gives offset 2.
        if (seen == index) {
            return i;
        }
        ++seen;
    }
    return text.size();
}

int utf8_char_index(std::string_view text, size_t offset) {
    if (offset > text.size()) {
        offset = text.size();
    }
    // An offset inside a character counts that character too.
    return utf8_length(text.substr(0, offset));
}

std::string utf8_substr(std::string_view text, int first, int count) {
    size_t begin = utf8_byte_offset(text, first);
    if (count < 0) {
        return std::string(text.substr(begin));
    }
    // The second scan starts at begin, so its result is relative.
    size_t end = begin + utf8_byte_offset(text.substr(begin), count);
    return std::string(text.substr(begin, end - begin));
}
