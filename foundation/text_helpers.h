#pragma once

// Small helpers on byte texts. None of them knows UTF-8: bytes are taken as
// they are, and "case" means the ASCII letters only.

#include <cstddef>
#include <cstdint>
#include <string>

// Compares dotted version numbers field by field as decimal numbers (a field
// is read like atoi; a missing field counts as 0, so "4.3" equals "4.3.0" and
// "4.10" is above "4.9"). Returns 1 when a is greater, -1 when smaller, 0 when
// equal. A null text counts as empty.
int compare_versions(const char* a, const char* b);

// Reads "major.minor.patch" (each field at most three digits wide, as
// "%3d.%3d.%3d"). True only when all three numbers were read; the outputs are
// written only as far as reading got.
bool parse_version(const char* text, int& major, int& minor, int& patch);

// Every byte `from` becomes `to`.
void replace_char(std::string& text, char from, char to);

// Replaces every non-overlapping occurrence of `pattern`, left to right. The
// inserted replacement is never searched again, so a replacement containing
// the pattern is fine. An empty or null pattern changes nothing; a null
// replacement counts as empty.
void replace_all(std::string& text, const char* pattern, const char* replacement);

// Makes a non-empty list text start and end with ";" (";a;b;"). The empty text
// stays empty.
void delimit_list(std::string& text);

// Removes blanks (0x20 only; tabs stay) at line starts, then before line ends.
// Stored note texts depend on the exact result, including its odd corner: a
// line that is empty once trimmed makes both passes skip the line after it
// (its blanks stay), and the end pass stops at the first empty line.
void trim_line_spaces(std::string& text);

// C99 snprintf: writes at most size - 1 characters and always a terminating
// NUL when size > 0. Returns the length the whole output would have, or -1 on
// a formatting error.
int snprintf_safe(char* buffer, size_t size, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// Compares at most n characters ignoring ASCII case; stops where either text
// ends. The result is lower(a[i]) - lower(b[i]) at the stopping position (0
// when the texts agree over those characters). n == 0 gives 0.
int strncase_compare(const char* a, const char* b, size_t n);

// The decimal digits of value with `separator` before every group of three
// digits counted from the right: 1234567 -> "1,234,567".
std::string format_thousands(int64_t value, char separator);

// Shows `title` as the terminal window title (an OSC 0 escape) when standard
// output is a terminal; does nothing otherwise. Control characters of the
// title are dropped so they cannot end the escape early.
void set_console_title(const char* title);
