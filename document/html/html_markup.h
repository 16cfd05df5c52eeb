#pragma once

// Small pieces the HTML writer builds: escaped texts, numbers, the folder of
// a path and the CSS of font descriptions.

#include <string>
#include <string_view>

// A value from a document made safe inside a double-quoted attribute: the
// double quote becomes "&quot;", and an "&" that begins a character
// reference ("&" + a run without blank, "&", ";", quote or angle bracket +
// ";") becomes "&amp;". The reader decodes references in attribute values
// once, so every value reads back as it was written; a value without a
// quote and without such a reference (any ordinary ID, hash, URL or title)
// is written byte for byte as it is.
std::string escape_attribute_value(std::string_view value);

// Note text escaped for HTML as the document format stores it: the double
// quote, "&", "<" and ">" become references; blanks and apostrophes stay.
void escape_html_text(std::string& text);
// Appends `text` to `out` escaped as escape_html_text escapes it.
void append_escaped_html_text(std::string& out, std::string_view text);

// The family of a font description "Family [Style words] [size]": the
// trailing size (a non-zero integer after the last blank) cut off, the first
// " Bold", " Italic" and " Oblique" removed once each, one trailing ","
// removed, line blanks trimmed.
std::string font_description_family(const std::string& description);
// The description's point size as em ("%.2f" of size / 16); "0.00" without
// a size.
std::string font_size_to_em(const std::string& description);

// Appends `format` (one integer conversion, "%lld" or alike) with `value`.
void append_number(std::string& out, const char* format, long long value);

// The folder part of a path up to and including its last separator ('/' or
// '\'); empty when it has none.
std::string folder_of(const std::string& path);
