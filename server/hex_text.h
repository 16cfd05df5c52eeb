#pragma once

#include <cstddef>
#include <string>

// Lower-case hexadecimal text of |count| bytes: two characters a byte, high
// half first ({0x00, 0xab, 0xff} gives "00abff").
std::string bytes_to_hex(const unsigned char* bytes, size_t count);
