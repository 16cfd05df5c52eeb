/*
 * Turns the text of style attributes into the document's values: em sizes into point texts,
 * colours into 16-bit channels and line heights into percentages. The two FormatIO_HTML methods
 * first take their property out of the style with GetStyleValue; a font size then becomes an em
 * text if it is a keyword and goes on to css_em_to_points, so keywords and written sizes are
 * rounded alike.
 */
#include "document/html/html_css_values.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "document/color_text.h"
#include "document/html/format_io_html.h"
#include "foundation/debug_log.h"
#include "foundation/text_helpers.h"

namespace {

struct FontSizeKeyword {
    const char* name;
    const char* em;
};

constexpr FontSizeKeyword kFontSizeKeywords[] = {
    {"xx-small", "0.2em"}, {"x-small", "0.3em"}, {"small", "0.4em"},    {"medium", "0.6em"},
    {"large", "0.8em"},    {"x-large", "1.0em"}, {"xx-large", "1.2em"}, {"smaller", "0.6em"},
    {"larger", "0.8em"},   {"inherit", "0.6em"},
};

// Comparing the lengths first keeps "small" from matching the start of "smaller".
bool equals_nocase(const std::string& a, const char* b) {
    return a.size() == std::strlen(b) && strncase_compare(a.c_str(), b, a.size()) == 0;
}

// Font points per em in the CSS the formats read and write.
constexpr double kPointsPerEm = 16.0;

}  // namespace

std::string css_em_to_points(const std::string& text) {
    const size_t at = text.rfind("em");
    if (at == std::string::npos) {
        return std::string();
    }
    const double n = std::strtod(text.substr(0, at).c_str(), nullptr);
    if (std::fabs(n) < 0.00001) {
        return "0";
    }
    const double points = n * kPointsPerEm + 0.5;
    // Sizes beyond the int range cannot be a font size; they saturate.
    int value = 0;
    // Both tests are negated so that NaN, which strtod returns for "nan", takes this branch; the
    // cast below would be undefined for NaN or for a value beyond int.
    if (!(points < static_cast<double>(INT32_MAX))) {
        value = INT32_MAX;
    } else if (!(points > static_cast<double>(INT32_MIN))) {
        value = INT32_MIN;
    } else {
        value = static_cast<int>(points);
    }
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%d", value);
    return buffer;
}

bool parse_html_color(const char* text, NoteColor& color) {
    if (!text) {
        return false;
    }
    if (parse_color_text(text, color)) {
        return true;
    }
    const char* rgb = std::strstr(text, "rgb(");
    if (rgb) {
        int r = 0;
        int g = 0;
        int b = 0;
        if (std::sscanf(rgb + 4, "%3d, %3d, %3d)", &r, &g, &b) == 3) {
            color.red = static_cast<uint16_t>(r * 255);
            color.green = static_cast<uint16_t>(g * 255);
            color.blue = static_cast<uint16_t>(b * 255);
            return true;
        }
        return false;
    }
    debug_log(4, "Could not parse color: %s\n", text);
    return false;
}

std::string FormatIO_HTML::ParseFontSize(const std::string& style) {
    std::string value;
    if (!GetStyleValue(style, "font-size", value) || value.empty()) {
        return std::string();
    }
    // "medium" becomes "0.6em", then 0.6 * 16 + 0.5 = 10.1, cut to "10". A value that is no
    // keyword goes on unchanged.
    for (const FontSizeKeyword& keyword : kFontSizeKeywords) {
        if (equals_nocase(value, keyword.name)) {
            value = keyword.em;
            break;
        }
    }
    return css_em_to_points(value);
}

bool FormatIO_HTML::ParseLineHeight(const std::string& style, int& value) {
    value = 100;
    std::string text;
    if (!GetStyleValue(style, "line-height", text)) {
        return false;
    }
    // The percent sign goes before the trimming, so "150 %" becomes "150 " and then "150".
    replace_all(text, "%", "");
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.erase(0, 1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
        text.pop_back();
    }
    // Other heights leave the 100 set above, yet the result is true because the property was
    // there.
    if (text == "120" || text == "150" || text == "200") {
        value = std::atoi(text.c_str());
    }
    return true;
}
