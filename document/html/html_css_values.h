#pragma once

// The CSS values the HTML reader takes from style attributes.

#include <string>

#include "document/note_color.h"

// An em size as a point number text: "1.5em" gives "24" (16 points per em,
// rounded half up); a value within 0.00001 of 0 gives "0"; a text without
// "em" gives "" (other units are dropped).
std::string css_em_to_points(const std::string& text);

// A colour text as 16-bit channels: the colour names and "#" forms of
// parse_color_text, else "rgb(r, g, b)" with three numbers of at most three
// characters each, taken times 255 (255 gives 65025). The pixel is not set.
// False, logged at level 4 for a text without "rgb(", when it does not parse.
bool parse_html_color(const char* text, NoteColor& color);
