/*
 * Turns bytes into hexadecimal text through a digit table, reserving the full length first so
 * appending never reallocates.
 */
#include "server/hex_text.h"

std::string bytes_to_hex(const unsigned char* bytes, size_t count) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(count * 2);
    for (size_t i = 0; i < count; ++i) {
        text.push_back(kDigits[bytes[i] >> 4]);
        text.push_back(kDigits[bytes[i] & 0x0f]);
    }
    return text;
}
