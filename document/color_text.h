#pragma once

// Colour texts as documents store them: the "#" hexadecimal forms with one to
// four digits per channel ("#f00", "#ff0000", "#fff000000", "#ffff00000000")
// and the X11 colour names ("red", "Light Blue", "gray50"). These are the
// texts the display toolkit's colour parser reads, so documents written by
// programs that use it read back the same here, without the toolkit.

#include <string>

#include "document/note_color.h"

// Reads `text` into the red, green and blue channels of `color` (16 bits
// each: a shorter hexadecimal channel is repeated to fill 16 bits, so "#f00"
// gives red 65535; a named channel v gives v * 257). Names are compared
// without regard to ASCII case, and blanks before any character of the name
// are passed over (a trailing blank is not). The pixel field is left alone.
// False, with `color` unchanged, for a null or unreadable text.
bool parse_color_text(const char* text, NoteColor& color);

// "#rrggbb": the high bytes of the red, green and blue channels, the form in
// which the formats write colours.
std::string color_to_text(const NoteColor& color);
