#include "foundation/string_utf8.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

unsigned char ascii_lower(unsigned char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + ('a' - 'A')) : c;
}

unsigned char ascii_upper(unsigned char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<unsigned char>(c - ('a' - 'A')) : c;
}

// True when the n bytes at a and b agree, ignoring ASCII case when asked.
bool bytes_equal(const char* a, const char* b, size_t n, bool case_sensitive) {
    if (case_sensitive) {
        return std::memcmp(a, b, n) == 0;
    }
    for (size_t i = 0; i < n; ++i) {
        if (ascii_lower(static_cast<unsigned char>(a[i])) !=
            ascii_lower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

}  // namespace

StringUtf8::StringUtf8(const char* text) : text_(text ? text : "") {}

StringUtf8::StringUtf8(const std::string& text) : text_(text) {}

StringUtf8::StringUtf8(const StringUtf8& other) : text_(other.text_.c_str()) {}

StringUtf8& StringUtf8::operator=(const StringUtf8& other) {
    if (this != &other) {
        text_.assign(other.text_.c_str());
    }
    return *this;
}

StringUtf8 StringUtf8::Left(int n) const {
    if (n < 0) {
        return StringUtf8(text_);
    }
    return StringUtf8(text_.substr(0, static_cast<size_t>(n)));
}

StringUtf8 StringUtf8::Right(int n) const {
    if (n <= 0) {
        return StringUtf8();
    }
    size_t count = std::min(static_cast<size_t>(n), text_.size());
    return StringUtf8(text_.substr(text_.size() - count));
}

StringUtf8 StringUtf8::Mid(int position, int count) const {
    size_t from = std::min(static_cast<size_t>(std::max(position, 0)), text_.size());
    size_t len = count < 0 ? std::string::npos : static_cast<size_t>(count);
    return StringUtf8(text_.substr(from, len));
}

bool StringUtf8::StartsWith(const char* prefix, bool case_sensitive) const {
    // The prefix has no zero byte in its first strlen bytes, so comparing n
    // bytes gives the same answer as comparing the zero-terminated texts.
    if (!prefix) {
        prefix = "";
    }
    const size_t n = std::strlen(prefix);
    if (text_.size() < n) {
        return false;
    }
    return bytes_equal(text_.data(), prefix, n, case_sensitive);
}

bool StringUtf8::EndsWith(const char* suffix, bool case_sensitive) const {
    if (!suffix) {
        suffix = "";
    }
    const size_t n = std::strlen(suffix);
    if (text_.size() < n) {
        return false;
    }
    return bytes_equal(text_.data() + text_.size() - n, suffix, n, case_sensitive);
}

int StringUtf8::Compare(const char* other) const {
    int r = std::strcmp(text_.c_str(), other ? other : "");  // compares unsigned bytes
    return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

int StringUtf8::CompareNoCase(const char* other) const {
    const unsigned char* a = reinterpret_cast<const unsigned char*>(text_.c_str());
    const unsigned char* b = reinterpret_cast<const unsigned char*>(other ? other : "");
    for (;; ++a, ++b) {
        int ca = ascii_lower(*a);
        int cb = ascii_lower(*b);
        if (ca != cb || ca == 0) {
            return ca - cb;
        }
    }
}

int StringUtf8::Find(const char* text, bool as_substring) const {
    if (!text) {
        text = "";
    }
    size_t pos = as_substring ? text_.find(text) : text_.find_last_of(text);
    return pos == std::string::npos ? -1 : static_cast<int>(pos);
}

void StringUtf8::Replace(const char* find, const char* replacement) {
    if (!find || !*find) {
        return;
    }
    const char* rep = replacement ? replacement : "";
    const size_t find_len = std::strlen(find);
    const size_t rep_len = std::strlen(rep);

    if (rep_len >= find_len) {
        // Searching replaced text again need not end here ("a" -> "aa" never
        // does, nor "ab" -> "bbaa" on "aab"), so such a replacement takes one
        // left-to-right pass over the original occurrences.
        std::string out;
        size_t from = 0;
        for (size_t pos = text_.find(find); pos != std::string::npos;
             pos = text_.find(find, from)) {
            out.append(text_, from, pos - from);
            out.append(rep, rep_len);
            from = pos + find_len;
        }
        if (from == 0) {
            return;
        }
        out.append(text_, from, std::string::npos);
        text_.swap(out);
        return;
    }

    // Each step shrinks the text, so this ends. No occurrence starts before
    // the one just replaced, so an occurrence made by the replacement starts
    // at most find_len - 1 bytes before it: searching from there finds the
    // same first occurrence as searching from the start.
    size_t pos = text_.find(find);
    while (pos != std::string::npos) {
        text_.replace(pos, find_len, rep, rep_len);
        size_t from = pos >= find_len - 1 ? pos - (find_len - 1) : 0;
        pos = text_.find(find, from);
    }
}

void StringUtf8::MakeLower() {
    for (char& c : text_) {
        c = static_cast<char>(ascii_lower(static_cast<unsigned char>(c)));
    }
}

void StringUtf8::MakeUpper() {
    for (char& c : text_) {
        c = static_cast<char>(ascii_upper(static_cast<unsigned char>(c)));
    }
}

void StringUtf8::Format(const char* format, ...) {
    char buffer[1024] = {};
    va_list args;
    va_start(args, format);
    std::vsnprintf(buffer, sizeof(buffer), format, args);
    va_end(args);
    text_.assign(buffer);
}

void StringUtf8::Append(const char* text) {
    if (text) {
        text_.append(text);
    }
}

void StringUtf8::Append(char c) {
    text_.push_back(c);
}

StringUtf8 operator+(const StringUtf8& a, const char* b) {
    StringUtf8 result(a);
    result.Append(b);
    return result;
}
