// The markup of formatting tags and the small escaped pieces of the writer.

#include "document/html/html_markup.h"

#include <cstdio>
#include <cstdlib>

#include "document/color_text.h"
#include "document/fmt_info.h"
#include "document/html/format_io_html.h"
#include "document/html/html_parser.h"
#include "foundation/leading_integer.h"
#include "foundation/paths.h"
#include "foundation/text_helpers.h"

namespace {

// A run that could close a character reference: the reader decodes "&" +
// such a run + ";" (numbers and entity names).
bool is_reference_char(char c) {
    return c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '&' && c != ';' && c != '"' &&
           c != '<' && c != '>';
}

bool begins_reference(std::string_view value, size_t amp) {
    size_t i = amp + 1;
    while (i < value.size() && is_reference_char(value[i])) {
        ++i;
    }
    return i > amp + 1 && i < value.size() && value[i] == ';';
}

// The point size of a description: the integer after its last blank, 0 when
// there is none.
long font_size_points(const std::string& description, size_t* blank_out) {
    const size_t blank = description.rfind(' ');
    if (blank == std::string::npos) {
        return 0;
    }
    if (blank_out) {
        *blank_out = blank;
    }
    // The size begins right after the blank: no white space is skipped.
    return read_leading_integer(std::string_view(description).substr(blank + 1), false);
}

void erase_first(std::string& text, const char* pattern) {
    const size_t at = text.find(pattern);
    if (at != std::string::npos) {
        text.erase(at, std::char_traits<char>::length(pattern));
    }
}

void append_colored_span(std::string& out, const char* property, const NoteColor& color) {
    out += "<span style=\"";
    out += property;
    out += ":";
    out += color_to_text(color);
    out += "\">";
}

}  // namespace

std::string escape_attribute_value(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        if (c == '"') {
            out += "&quot;";
        } else if (c == '&' && begins_reference(value, i)) {
            out += "&amp;";
        } else {
            out += c;
        }
    }
    return out;
}

void append_number(std::string& out, const char* format, long long value) {
    char buffer[96];
    snprintf(buffer, sizeof buffer, format, value);
    out += buffer;
}

std::string folder_of(const std::string& path) {
    // get_dir_part gives the whole text when it holds no separator.
    std::string dir = get_dir_part(path.c_str());
    return ends_with_separator(dir) ? dir : std::string();
}

void escape_html_text(std::string& text) {
    HTMLParser::EscapeText(text, true, false);
}

void append_escaped_html_text(std::string& out, std::string_view text) {
    HTMLParser::AppendEscapedText(out, text, true, false);
}

std::string font_description_family(const std::string& description) {
    std::string family = description;
    size_t blank = std::string::npos;
    if (font_size_points(family, &blank) != 0) {
        family.erase(blank);
    }
    erase_first(family, " Bold");
    erase_first(family, " Italic");
    erase_first(family, " Oblique");
    if (!family.empty() && family.back() == ',') {
        family.pop_back();
    }
    trim_line_spaces(family);
    return family;
}

std::string font_size_to_em(const std::string& description) {
    const long points = font_size_points(description, nullptr);
    if (points == 0) {
        return "0.00";
    }
    char buffer[32];
    snprintf(buffer, sizeof buffer, "%.2f", static_cast<double>(points) * 0.0625);
    return buffer;
}

namespace {

// The markup of the tag kinds whose markup is fixed; null for the others.
const char* fixed_tag_markup(int kind) {
    switch (kind) {
        case kFmtBoldBegin:
            return "<b>";
        case kFmtBoldEnd:
            return "</b>";
        case kFmtItalicBegin:
            return "<i>";
        case kFmtItalicEnd:
            return "</i>";
        case kFmtUnderlineBegin:
            return "<u>";
        case kFmtUnderlineEnd:
            return "</u>";
        case kFmtStrikeBegin:
            return "<s>";
        case kFmtStrikeEnd:
            return "</s>";
        case kFmtListBegin:
            return "<UL>\n";
        case kFmtListEnd:
            return "</UL>\n";
        case kFmtLineBegin:
            return "<LI>";
        case kFmtLineEnd:
            return "</LI>\n";
        case kFmtAlignLeftBegin:
            return "<p>";
        case kFmtAlignRightBegin:
            return "<p align=\"right\">";
        case kFmtAlignCenterBegin:
            return "<p align=\"center\">";
        case kFmtAlignJustifyBegin:
            return "<p align=\"justify\">";
        case kFmtAlignLeftEnd:
        case kFmtAlignRightEnd:
        case kFmtAlignCenterEnd:
        case kFmtAlignJustifyEnd:
            return "</p>";
        case kFmtSuperscriptBegin:
            return "<sup>";
        case kFmtSuperscriptEnd:
            return "</sup>";
        case kFmtSubscriptBegin:
            return "<sub>";
        case kFmtSubscriptEnd:
            return "</sub>";
        case kFmtColorEnd:
        case kFmtBkgColorEnd:
        case kFmtFontEnd:
        case kFmtLineSpacingEnd:
            return "</span>";
        default:
            return nullptr;
    }
}

// The span of a font tag. A document file keeps the font description (less
// blanks at its ends, also stored back into the tag); an export gives it as
// CSS family, size in em, weight and style.
void append_font_span(FmtInfo& tag, bool export_mode, std::string& out) {
    if (!export_mode) {
        trim_line_spaces(tag.font);
        out += "<span style=\"font: ";
        out += escape_attribute_value(tag.font);
        out += "\">";
        return;
    }
    std::string family = font_description_family(tag.font);
    if (family.find(' ') != std::string::npos) {
        family = "'" + family + "'";
    }
    const std::string em = font_size_to_em(tag.font);
    out += "<span style=\"font-family:";
    out += escape_attribute_value(family);
    if (!em.empty() && em != "0.00") {
        out += "; font-size:" + em + "em;";
    }
    if (tag.font.find("Bold") != std::string::npos) {
        out += " font-weight:bold;";
    }
    if (tag.font.find("Italic") != std::string::npos) {
        out += " font-style:italic;";
    }
    out += "\">";
}

}  // namespace

void FormatIO_HTML::FormatTagToHtml(FmtInfo& tag, std::string& out, bool export_mode) {
    if (const char* markup = fixed_tag_markup(tag.kind)) {
        out += markup;
        return;
    }
    switch (tag.kind) {
        case kFmtColorBegin:
            append_colored_span(out, "color", tag.color);
            break;
        case kFmtBkgColorBegin:
            append_colored_span(out, "background-color", tag.color);
            break;
        case kFmtFontBegin:
            append_font_span(tag, export_mode, out);
            break;
        case kFmtLineSpacingBegin: {
            char buffer[64];
            snprintf(buffer, sizeof buffer, "<span style=\"line-height: %d%%\">", tag.value);
            out += buffer;
            break;
        }
        default:
            // Removing formatting, text indent and unknown kinds: no markup
            // (the HTML formats keep no indent).
            break;
    }
}
