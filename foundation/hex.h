#pragma once

// Hexadecimal digits and texts. Every text this system writes is lower case;
// digits are read in either case.

#include <cstddef>
#include <string>

// Digit of the lower-case hexadecimal texts: 0-9 -> '0'-'9', 10-15 -> 'a'-'f',
// any other value -> '#'. A byte is written high half first.
char hex_digit(unsigned int value);

// Value of a hexadecimal digit: 0-9 for '0'-'9', 10-15 for 'a'-'f' and
// 'A'-'F', -1 for any other character (a negative `char` included).
int hex_digit_value(int c);

// Lower-case hexadecimal text of `count` bytes: two digits a byte, high half
// first ({0x00, 0xab, 0xff} gives "00abff"). A `separator` other than NUL
// goes between the pairs ("00:ab:ff").
std::string bytes_to_hex(const unsigned char* bytes, size_t count, char separator = '\0');
