#include "server/attachment_data.h"

#include <algorithm>
#include <climits>

#include "foundation/base64.h"
#include "foundation/handler_turn.h"
#include "net/work_pieces.h"

namespace {

// The encoder's lines: 72 characters (54 bytes), then CR LF.
constexpr size_t kLineBytes = 54;
constexpr size_t kLineChars = 72;
// Pieces of whole lines (about kCopyPieceBytes) and of whole groups of
// four digits.
constexpr size_t kEncodePieceBytes = kCopyPieceBytes / kLineBytes * kLineBytes;
constexpr size_t kDecodePieceDigits = kCopyPieceBytes;
static_assert(kDecodePieceDigits % 4 == 0, "pieces of whole groups");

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
    // alphabet and the skipped characters are data here. The digits are
    // kept, in place, and the skipped characters dropped (the decoder skips
    // them too), so that whole groups of four digits decode alone.
    size_t digits = 0;
    CheckpointEvery checkpoints(kScanPieceBytes);
    for (char c : text) {
        checkpoints.Count();
        if (c == '-') {
            c = '+';
        } else if (c == '_') {
            c = '/';
        }
        const unsigned char b = static_cast<unsigned char>(c);
        if (is_alphabet(b)) {
            text[digits++] = c;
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
    // In pieces, a checkpoint apart; the decoder wants room for a piece and
    // one byte more after what is decoded.
    out.reserve(digits / 4 * 3 + kDecodePieceDigits / 4 + 4);
    size_t decoded = 0;
    for (size_t at = 0; at < digits;) {
        if (at > 0) {
            handler_checkpoint();
        }
        const size_t piece = std::min(kDecodePieceDigits, digits - at);
        out.resize(decoded + piece + 1);
        const int count =
            CBase64().Decode(text.data() + at, static_cast<int>(piece), out.data() + decoded);
        decoded += static_cast<size_t>(std::max(count, 0));
        at += piece;
    }
    if (decoded != digits * 6 / 8) {
        out.clear();
        return false;
    }
    out.resize(decoded);
    return true;
}

std::string encode_attachment_data(const std::string& data) {
    std::string text;
    if (data.size() > static_cast<size_t>(INT_MAX)) {
        return text;
    }
    // Whole lines encode alone: in pieces of whole lines, a checkpoint apart.
    text.reserve(data.size() / kLineBytes * (kLineChars + 2) + kLineChars + 2);
    std::string piece_text;
    for (size_t at = 0; at < data.size();) {
        if (at > 0) {
            handler_checkpoint();
        }
        const size_t piece = std::min(kEncodePieceBytes, data.size() - at);
        CBase64().Encode(data.data() + at, static_cast<int>(piece), false, piece_text);
        text += piece_text;
        at += piece;
    }
    return text;
}
