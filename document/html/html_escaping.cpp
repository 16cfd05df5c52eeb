// The static helpers of HTMLParser: entity tables, escaping and unescaping,
// attribute and style values.

#include <glib.h>

#include <cstdint>
#include <cstring>
#include <string_view>
#include <unordered_map>

#include "document/html/html_entities.h"
#include "document/html/html_parser.h"
#include "foundation/debug_log.h"
#include "foundation/leading_integer.h"
#include "foundation/text_helpers.h"

namespace {

// The longest name of the entity table ("thetasym"); a longer text is no
// name of it, so it is not even hashed.
constexpr size_t kLongestEntityName = 8;
// A text full of "&" before one ";" would otherwise log one line per "&".
constexpr int kMaxUnknownEntityLines = 8;
constexpr char32_t kReplacementCharacter = 0xFFFD;

const std::unordered_map<std::string_view, int>& entity_names() {
    static const std::unordered_map<std::string_view, int> kNames = [] {
        std::unordered_map<std::string_view, int> map;
        map.reserve(kHtmlEntityCount);
        for (const HtmlEntity& entity : kHtmlEntities) {
            map.emplace(entity.name, entity.code_point);
        }
        return map;
    }();
    return kNames;
}

bool is_scalar_value(int64_t cp) {
    return cp > 0 && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
}

// The code point as UTF-8; U+FFFD for a value that is no Unicode scalar
// value (0 included: note texts never hold NUL bytes).
void append_code_point(std::string& out, int64_t cp) {
    char buffer[8];
    int n = g_unichar_to_utf8(
        static_cast<gunichar>(is_scalar_value(cp) ? cp : kReplacementCharacter), buffer);
    out.append(buffer, static_cast<size_t>(n));
}

// The value the C library's atoi reads from the text (leading white space, a
// sign, digits), saturated beyond the Unicode range instead of overflowing.
int64_t read_decimal(std::string_view text) {
    return read_leading_integer(text, true, -0x110000, 0x110000);
}

// Whether `c` may stand before an attribute or property name.
bool is_name_separator(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '"' || c == '\'' || c == ';';
}

// The bytes that EscapeText replaces. Only ASCII characters are, so a
// byte-wise search gives the same result as a search by characters and
// leaves invalid bytes alone. Notes are mostly runs of other bytes, and every
// note of a document passes here when it is saved: the search tests eight
// bytes at a time.
class SpecialBytes {
  public:
    SpecialBytes(bool keep_blanks, bool escape_apostrophe) {
        Add('"');
        Add('&');
        Add('<');
        Add('>');
        if (!keep_blanks) {
            Add(' ');
        }
        if (escape_apostrophe) {
            Add('\'');
        }
    }

    // The offset of the first special byte of `text` at or after `from`;
    // text.size() when there is none.
    size_t Next(std::string_view text, size_t from) const {
        while (from + sizeof(uint64_t) <= text.size()) {
            uint64_t word;
            std::memcpy(&word, text.data() + from, sizeof word);
            if (HasSpecial(word)) {
                break;  // the byte loop below finds it within these eight
            }
            from += sizeof word;
        }
        while (from < text.size() && !table_[static_cast<unsigned char>(text[from])]) {
            ++from;
        }
        return from;
    }

  private:
    static constexpr uint64_t kLow7 = 0x7F7F7F7F7F7F7F7FULL;
    static constexpr uint64_t kOnes = 0x0101010101010101ULL;

    void Add(char c) {
        table_[static_cast<unsigned char>(c)] = true;
        patterns_[count_++] = kOnes * static_cast<unsigned char>(c);
    }
    // Whether a byte of `word` is special: a byte equal to the pattern's
    // is a zero byte of word ^ pattern, found without carries between bytes.
    bool HasSpecial(uint64_t word) const {
        uint64_t zero_bytes = 0;
        for (int i = 0; i < count_; ++i) {
            const uint64_t x = word ^ patterns_[i];
            zero_bytes |= ~(((x & kLow7) + kLow7) | x | kLow7);
        }
        return zero_bytes != 0;
    }

    bool table_[256] = {};
    uint64_t patterns_[6] = {};
    int count_ = 0;
};

}  // namespace

void HTMLParser::InitEntityTables() {
    entity_names();
}

int HTMLParser::LookupEntity(const std::string& name) {
    if (name.size() > kLongestEntityName) {
        return -1;
    }
    const auto& names = entity_names();
    auto it = names.find(name);
    return it == names.end() ? -1 : it->second;
}

void HTMLParser::EscapeText(std::string& text, bool keep_blanks, bool escape_apostrophe) {
    const size_t at = SpecialBytes(keep_blanks, escape_apostrophe).Next(text, 0);
    if (at == text.size()) {
        return;
    }
    std::string out;
    out.reserve(text.size() + text.size() / 8 + 16);
    out.append(text, 0, at);
    AppendEscapedText(out, std::string_view(text).substr(at), keep_blanks, escape_apostrophe);
    text.swap(out);
}

void HTMLParser::AppendEscapedText(std::string& out, std::string_view text, bool keep_blanks,
                                   bool escape_apostrophe) {
    const SpecialBytes special(keep_blanks, escape_apostrophe);
    size_t at = special.Next(text, 0);
    out.append(text.substr(0, at));
    while (at < text.size()) {
        switch (text[at]) {
            case '"':
                out += "&quot;";
                break;
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case ' ':
                out += "&nbsp;";
                break;
            default:  // '\''
                out += "&apos;";
                break;
        }
        const size_t run = special.Next(text, at + 1);
        out.append(text.substr(at + 1, run - at - 1));
        at = run;
    }
}

void HTMLParser::UnescapeText(std::string& text) {
    size_t pos = text.find('&');
    if (pos == std::string::npos) {
        return;
    }
    std::string out;
    size_t copied = 0;  // bytes of `text` already in `out` (or replaced)
    size_t semicolon = std::string::npos;
    bool changed = false;
    int unknown_lines = 0;
    while (pos < text.size() && (pos = text.find('&', pos)) != std::string::npos) {
        if (semicolon == std::string::npos || semicolon <= pos) {
            semicolon = text.find(';', pos + 1);
            if (semicolon == std::string::npos) {
                break;
            }
        }
        std::string_view entity(text.data() + pos + 1, semicolon - pos - 1);
        std::string replacement;
        bool replace = false;
        if (entity.empty()) {
            // "&;" stays.
        } else if (entity[0] == '#') {
            if (entity == "#13") {
                replacement = "\n";
                replace = true;
            } else if (entity.size() == 1) {
                replace = true;  // "&#;" is removed
            } else if (entity[1] == 'x') {
                int64_t value = 0;
                bool valid = true;
                for (size_t i = 2; i < entity.size(); ++i) {
                    int digit = hex_digit_value(static_cast<unsigned char>(entity[i]));
                    if (digit < 0) {
                        valid = false;
                        break;
                    }
                    value = std::min<int64_t>(value * 16 + digit, 0x110000);
                }
                if (valid) {
                    replace = true;
                    // "&#x;" names no character and is removed.
                    if (entity.size() > 2) {
                        append_code_point(replacement, value);
                    }
                }
            } else {
                int64_t value = read_decimal(entity.substr(1));
                if (value != 0) {
                    append_code_point(replacement, value);
                    replace = true;
                }
            }
        } else {
            int cp = entity.size() <= kLongestEntityName ? LookupEntity(std::string(entity)) : -1;
            if (cp >= 0) {
                append_code_point(replacement, cp);
                replace = true;
            } else if (unknown_lines < kMaxUnknownEntityLines) {
                ++unknown_lines;
                debug_log(4, "ERROR: Bad or unsupported HTML escape sequence: [%.*s]\n",
                          static_cast<int>(entity.size()), entity.data());
            }
        }
        if (!replace) {
            ++pos;
            continue;
        }
        if (!changed) {
            out.reserve(text.size());
            changed = true;
        }
        out.append(text, copied, pos - copied);
        out += replacement;
        copied = semicolon + 1;
        // The search goes on one byte after where the "&" stood in the
        // changed text: after an empty replacement that skips the byte that
        // followed the reference.
        pos = semicolon + (replacement.empty() ? 2 : 1);
    }
    if (!changed) {
        return;
    }
    if (copied < text.size()) {
        out.append(text, copied, std::string::npos);
    }
    text.swap(out);
}

void HTMLParser::EscapeUri(std::string& text) {
    gchar* escaped = g_uri_escape_string(text.c_str(), nullptr, FALSE);
    if (escaped && *escaped) {
        text = escaped;
    }
    g_free(escaped);
}

void HTMLParser::UnescapeUri(std::string& text) {
    // Nothing to decode (and no copy of a long data link); the C library's
    // decoding ends a text at a NUL byte, so one with a NUL goes through it.
    if (text.find('%') == std::string::npos && text.find('\0') == std::string::npos) {
        return;
    }
    gchar* unescaped = g_uri_unescape_string(text.c_str(), nullptr);
    if (unescaped) {
        text = unescaped;
        g_free(unescaped);
    }
}

bool HTMLParser::GetAttribute(const std::string& attributes, const char* name, std::string& value) {
    value.clear();
    size_t name_length = name ? std::strlen(name) : 0;
    if (name_length == 0) {
        return false;
    }
    const size_t size = attributes.size();
    size_t from = 0;
    size_t pos;
    while ((pos = attributes.find(name, from, name_length)) != std::string::npos) {
        from = pos + 1;
        if (pos > 0 && !is_name_separator(attributes[pos - 1])) {
            continue;
        }
        size_t i = pos + name_length;
        while (i < size && attributes[i] == ' ') {
            ++i;
        }
        if (i >= size || attributes[i] != '=') {
            continue;
        }
        ++i;
        while (i < size && attributes[i] == ' ') {
            ++i;
        }
        if (i >= size) {
            return true;  // "name=" at the end: found, empty
        }
        char quote = attributes[i];
        if (quote != '"' && quote != '\'') {
            continue;
        }
        ++i;
        size_t end = attributes.find(quote, i);
        if (end == std::string::npos) {
            end = size;
        }
        value.assign(attributes, i, end - i);
        trim_line_spaces(value);
        UnescapeText(value);
        return true;
    }
    return false;
}

bool HTMLParser::GetStyleValue(const std::string& style, const char* name, std::string& value) {
    value.clear();
    if (!name || !*name) {
        return false;
    }
    std::string key = std::string(name) + ":";
    size_t from = 0;
    size_t pos;
    while ((pos = style.find(key, from)) != std::string::npos) {
        from = pos + 1;
        if (pos > 0 && !is_name_separator(style[pos - 1])) {
            continue;
        }
        size_t start = pos + key.size();
        size_t end = style.find(';', start);
        if (end == std::string::npos) {
            end = style.size();
        }
        value.assign(style, start, end - start);
        trim_line_spaces(value);
        return true;
    }
    return false;
}
