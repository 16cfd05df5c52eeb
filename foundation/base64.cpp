#include "foundation/base64.h"

#include <array>
#include <cstdint>
#include <cstring>

#include <openssl/evp.h>

#include "foundation/debug_log.h"

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr int kLineChars = 72;          // base64 characters per line
constexpr int kLineBytes = 72 / 4 * 3;  // data bytes that fill one line
constexpr signed char kInvalid = -1;
constexpr signed char kSkip = -2;

// Indexed by the low seven bits of a byte.
constexpr std::array<signed char, 128> make_decode_table() {
    std::array<signed char, 128> table{};
    for (auto& v : table) {
        v = kInvalid;
    }
    for (int i = 0; i < 64; ++i) {
        table[static_cast<unsigned char>(kAlphabet[i])] = i;
    }
    table['='] = kSkip;
    return table;
}

constexpr std::array<signed char, 128> kDecodeTable = make_decode_table();

}  // namespace

int CBase64::Decode(const char* text, int length, char* out) {
    if (!text || length < 1 || !out) {
        return 0;
    }
    std::memset(out, 0, static_cast<size_t>(length) + 1);
    uint32_t bits = 0;  // newest bits low; only the low 14 ever matter
    int bit_count = 0;
    int count = 0;
    for (int i = 0; i < length; ++i) {
        const unsigned char b = static_cast<unsigned char>(text[i]);
        if (b == '\r' || b == '\n' || b == '=') {
            continue;
        }
        const signed char v = kDecodeTable[b & 0x7f];
        if (v == kInvalid) {
            debug_log(2, "Base64: Failed to decode char %c (%d) at offset: %d\n", b,
                      static_cast<int>(static_cast<signed char>(b)), i);
            return 0;
        }
        if (v == kSkip) {
            continue;
        }
        bits = (bits << 6) | static_cast<uint32_t>(v);
        bit_count += 6;
        if (bit_count >= 8) {
            bit_count -= 8;
            out[count++] = static_cast<char>((bits >> bit_count) & 0xff);
        }
    }
    return count;
}

void CBase64::Encode(const unsigned char* data, int length, bool pad, std::string& out) {
    out.clear();
    if (!data || length < 1) {
        return;
    }

    const size_t n = static_cast<size_t>(length);
    const size_t lines = n / kLineBytes;  // each ends with CR LF
    const size_t rest = n % kLineBytes;
    const size_t rest_chars = (rest * 8 + 5) / 6;   // no "=" yet
    const size_t rest_padded = (rest + 2) / 3 * 4;  // what the encoder writes
    const size_t size = lines * (kLineChars + 2) + (pad ? rest_padded : rest_chars);

    // The block encoder pads its last group and ends with a NUL, so give it
    // room for both and cut back afterwards. 54 bytes give 72 characters with
    // no "=", so full lines never need trimming.
    out.resize(lines * (kLineChars + 2) + rest_padded + 1);
    unsigned char* dst = reinterpret_cast<unsigned char*>(out.data());
    for (size_t line = 0; line < lines; ++line) {
        EVP_EncodeBlock(dst, data, kLineBytes);
        dst[kLineChars] = '\r';
        dst[kLineChars + 1] = '\n';
        dst += kLineChars + 2;
        data += kLineBytes;
    }
    if (rest > 0) {
        EVP_EncodeBlock(dst, data, static_cast<int>(rest));
    }
    out.resize(size);
}
