#pragma once

// Character positions inside UTF-8 texts.
//
// Note texts come from uploaded documents and may hold invalid UTF-8, so these
// helpers never read past the end of the text: a character is a byte that is
// not a continuation byte (10xxxxxx) together with the continuation bytes that
// follow it. For valid UTF-8 this is exactly the character count and the
// character boundaries of GLib's g_utf8_strlen and g_utf8_offset_to_pointer.

#include <cstddef>
#include <string>
#include <string_view>

// The number of characters of `text`.
int utf8_length(std::string_view text);

// The byte offset of character `index` of `text`: 0 for an index <= 0,
// text.size() for an index at or past the end.
size_t utf8_byte_offset(std::string_view text, int index);

// The number of characters that begin before byte `offset` (offsets past the
// end count the whole text).
int utf8_char_index(std::string_view text, size_t offset);

// The characters [first, first + count) of `text` (clamped to the text); a
// negative count means up to the end.
std::string utf8_substr(std::string_view text, int first, int count);
