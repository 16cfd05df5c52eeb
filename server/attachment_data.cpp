#include "server/attachment_data.h"

#include <climits>

#include "foundation/base64.h"

namespace {

bool is_alphabet(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/';
}

}  // namespace

bool decode_attachment_data(std::string text, std::string& out) {
    out.clear();
    if (text.size() > static_cast<size_t>(INT_MAX) - 1) {
        return false;
    }
    // The decoder itself takes any byte by its low seven bits; only the
    // alphabet and the skipped characters are data here.
    size_t digits = 0;
    for (char& c : text) {
        if (c == '-') {
            c = '+';
        } else if (c == '_') {
            c = '/';
        }
        const unsigned char b = static_cast<unsigned char>(c);
        if (is_alphabet(b)) {
            ++digits;
        } else if (b != '\r' && b != '\n' && b != '=') {
            return false;
        }
    }
    if (digits % 4 == 1) {
        return false;
    }
    if (digits == 0) {
        // Only an empty text is an empty attachment; padding or line ends
        // alone carry no data and are refused like any other bad text.
        return text.empty();
    }
    out.resize(text.size() + 1);
    const int count = CBase64().Decode(text.data(), static_cast<int>(text.size()), out.data());
    if (count < 0 || static_cast<size_t>(count) != digits * 6 / 8) {
        out.clear();
        return false;
    }
    out.resize(static_cast<size_t>(count));
    return true;
}

std::string encode_attachment_data(const std::string& data) {
    std::string text;
    if (data.size() <= static_cast<size_t>(INT_MAX)) {
        CBase64().Encode(data.data(), static_cast<int>(data.size()), false, text);
    }
    return text;
}
