#pragma once

// Colour texts of the document formats, read and written the way the
// toolkit's colour parser reads them (stored documents were written by
// programs that used it).
//
// Read: "#" followed by 3, 6, 9 or 12 hexadecimal digits (each channel's
// digits widened to 16 bits by repeating them: "#abc" is aaaa bbbb cccc), or
// one of the toolkit's colour names (the X11 names and nine CSS names),
// compared without ASCII case; blanks before and inside a name are skipped,
// a blank after it makes the text unknown.
// Written: "#rrggbb" of the high bytes of the three 16-bit channels.

#include <string>

#include "document/note_color.h"

// Sets `color` (pixel 0) from the text; false, with `color` unchanged, for a
// null or unknown text.
bool parse_color_text(const char* text, NoteColor& color);

// "#%02x%02x%02x" of the high bytes of red, green and blue.
std::string color_to_text(const NoteColor& color);

// The 8-bit channels of a colour name as the parser compares it (lower case,
// no blanks); false for a name outside the table.
bool find_color_name(const std::string& key, unsigned char& red, unsigned char& green,
                     unsigned char& blue);
