#pragma once

// StringUtf8: a byte string with slicing, comparing and case functions. It is
// meant to hold UTF-8, but every length, position and count is in bytes and
// the case functions touch only ASCII letters.

#include <string>

class StringUtf8 {
  public:
    StringUtf8() = default;
    StringUtf8(const char* text);  // null gives the empty text
    StringUtf8(const std::string& text);
    // Copies the other's text only up to its first zero byte (as if built
    // from its c_str()); assignment does the same.
    StringUtf8(const StringUtf8& other);
    StringUtf8& operator=(const StringUtf8& other);
    virtual ~StringUtf8() = default;

    const char* c_str() const { return text_.c_str(); }
    const std::string& str() const { return text_; }
    int Length() const { return static_cast<int>(text_.size()); }

    // The first min(n, length) bytes; a negative n gives the whole text.
    StringUtf8 Left(int n) const;
    // The last min(n, length) bytes; a negative n gives the empty text.
    StringUtf8 Right(int n) const;
    // From min(position, length), at most count bytes; a negative count means
    // up to the end, a negative position counts as 0.
    StringUtf8 Mid(int position, int count) const;

    // False when the text is shorter than the prefix; else its first bytes
    // compared with the prefix, byte for byte or ignoring ASCII case.
    bool StartsWith(const char* prefix, bool case_sensitive) const;
    bool EndsWith(const char* suffix, bool case_sensitive) const;

    // Byte-wise (unsigned) comparison of the zero-terminated texts: -1, 0, 1.
    int Compare(const char* other) const;
    // Comparison ignoring ASCII case: below, equal to or above 0.
    int CompareNoCase(const char* other) const;

    // as_substring: position of the first occurrence of text (the empty text
    // is found at 0), -1 when none. Otherwise text is a set of bytes: the
    // position of the last byte of this string that is in the set, -1 when
    // none or when either is empty.
    int Find(const char* text, bool as_substring) const;

    // Replaces find by replacement and searches again from the start, so text
    // made by a replacement is replaced again ("aaaa", "aa" -> "a" gives "a").
    // That search may never end when the replacement is not shorter than find
    // ("a" -> "aa"), so such a replacement instead takes one left-to-right
    // pass that does not search its own output. An empty find changes
    // nothing; a null replacement counts as empty.
    void Replace(const char* find, const char* replacement);

    void MakeLower();
    void MakeUpper();

    // Replaces the text by the formatted result, cut to 1023 bytes.
    void Format(const char* format, ...) __attribute__((format(printf, 2, 3)));

    void Append(const char* text);  // null appends nothing
    void Append(char c);
    void Empty() { text_.clear(); }

  private:
    std::string text_;
};

// Copy of a (up to its first zero byte) with b appended; null appends nothing.
StringUtf8 operator+(const StringUtf8& a, const char* b);
