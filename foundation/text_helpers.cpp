#include "foundation/text_helpers.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

unsigned char ascii_lower(unsigned char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + ('a' - 'A')) : c;
}

// The field at `text` read like atoi (it stops at the "."); `text` then moves
// past the first "." or to the end.
long long next_version_field(const char*& text) {
    long long value = std::strtoll(text, nullptr, 10);
    const char* dot = std::strchr(text, '.');
    text = dot ? dot + 1 : text + std::strlen(text);
    return value;
}

}  // namespace

int compare_versions(const char* a, const char* b) {
    if (!a) {
        a = "";
    }
    if (!b) {
        b = "";
    }
    for (;;) {
        long long na = next_version_field(a);
        long long nb = next_version_field(b);
        if (na != nb) {
            return na > nb ? 1 : -1;
        }
        if (*a == '\0' && *b == '\0') {
            return 0;
        }
    }
}

bool parse_version(const char* text, int& major, int& minor, int& patch) {
    if (!text) {
        return false;
    }
    return std::sscanf(text, "%3d.%3d.%3d", &major, &minor, &patch) == 3;
}

void replace_char(std::string& text, char from, char to) {
    for (char& c : text) {
        if (c == from) {
            c = to;
        }
    }
}

void replace_all(std::string& text, const char* pattern, const char* replacement) {
    if (!pattern || !*pattern) {
        return;
    }
    size_t pos = text.find(pattern);
    if (pos == std::string::npos) {
        return;
    }
    const size_t pattern_len = std::strlen(pattern);
    const char* rep = replacement ? replacement : "";
    std::string out;
    out.reserve(text.size());
    size_t from = 0;
    while (pos != std::string::npos) {
        out.append(text, from, pos - from);
        out.append(rep);
        from = pos + pattern_len;
        pos = text.find(pattern, from);
    }
    out.append(text, from, std::string::npos);
    text.swap(out);
}

void delimit_list(std::string& text) {
    if (text.empty()) {
        return;
    }
    if (text.front() != ';') {
        text.insert(text.begin(), ';');
    }
    if (text.back() != ';') {
        text.push_back(';');
    }
}

void trim_line_spaces(std::string& text) {
    const size_t n = text.size();
    std::string out;
    out.reserve(n);

    // Pass 1, line starts. After the blanks at a line start are dropped, the
    // search for the line feed begins one byte further on, so when that byte
    // is itself the line feed (an empty line) the next line is copied whole.
    size_t i = 0;
    for (;;) {
        while (i < n && text[i] == ' ') {
            ++i;
        }
        if (i >= n) {
            break;
        }
        out.push_back(text[i++]);
        size_t lf = text.find('\n', i);
        if (lf == std::string::npos) {
            out.append(text, i, std::string::npos);
            break;
        }
        out.append(text, i, lf + 1 - i);
        i = lf + 1;
    }

    // Pass 2, line ends: trims each line's trailing blanks until the first
    // empty line (or the end after a final line feed), then copies the rest.
    text.clear();
    const size_t m = out.size();
    i = 0;
    for (;;) {
        size_t lf = out.find('\n', i);
        size_t end = lf == std::string::npos ? m : lf;
        if (end == i) {
            text.append(out, i, std::string::npos);
            break;
        }
        size_t keep = end;
        while (keep > i && out[keep - 1] == ' ') {
            --keep;
        }
        text.append(out, i, keep - i);
        if (lf == std::string::npos) {
            break;
        }
        text.push_back('\n');
        i = lf + 1;
    }
}

int snprintf_safe(char* buffer, size_t size, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int result = std::vsnprintf(buffer, size, format, args);
    va_end(args);
    return result < 0 ? -1 : result;
}

int strncase_compare(const char* a, const char* b, size_t n) {
    if (n == 0) {
        return 0;
    }
    const unsigned char* pa = reinterpret_cast<const unsigned char*>(a);
    const unsigned char* pb = reinterpret_cast<const unsigned char*>(b);
    for (size_t i = 0;; ++i) {
        unsigned char ca = ascii_lower(pa[i]);
        unsigned char cb = ascii_lower(pb[i]);
        if (ca != cb || ca == '\0' || i + 1 == n) {
            return ca - cb;
        }
    }
}

std::string format_thousands(int64_t value, char separator) {
    // Group the magnitude's digits and keep the sign in front of them.
    uint64_t magnitude =
        value < 0 ? uint64_t{0} - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
    std::string digits = std::to_string(magnitude);
    std::string out;
    if (value < 0) {
        out.push_back('-');
    }
    const size_t len = digits.size();
    for (size_t i = 0; i < len; ++i) {
        if (i > 0 && (len - i) % 3 == 0) {
            out.push_back(separator);
        }
        out.push_back(digits[i]);
    }
    return out;
}

void set_console_title(const char* title) {
    if (!isatty(STDOUT_FILENO)) {
        return;
    }
    std::string seq = "\033]0;";
    for (const char* p = title ? title : ""; *p; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c >= 0x20 && c != 0x7f) {
            seq.push_back(*p);
        }
    }
    seq.push_back('\a');
    std::fputs(seq.c_str(), stdout);
    std::fflush(stdout);
}
