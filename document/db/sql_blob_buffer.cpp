/*
 * Converts between raw bytes and text that holds no NUL or quote, and keeps both forms in one
 * buffer object. A setter drops both forms and stores one; the getter of the other form converts
 * on its first call and keeps the result. Two flags tell which form is present, so an empty one
 * still counts.
 */
#include "document/db/sql_blob_buffer.h"

#include <array>

namespace {

constexpr unsigned char kEscape = 0x01;
constexpr unsigned char kQuote = 39;

}  // namespace

std::string blob_escape(const unsigned char* bytes, size_t length) {
    if (length == 0) {
        return "x";
    }
    std::array<size_t, 256> counts{};
    for (size_t i = 0; i < length; ++i) {
        ++counts[bytes[i]];
    }
    // hits(e) = bytes equal to e, e + 1 or e + 39: those map to 0, 1 and 39.
    unsigned offset = 0;
    size_t best = length;
    // Offset 39 would itself be a quote in the text. The hits of the 254 candidates add up to at
    // most three times the length, so one is below the length and non-empty input never keeps
    // offset 0, a NUL that would end the text at once.
    for (unsigned e = 1; e < 256 && best > 0; ++e) {
        if (e == kQuote) {
            continue;
        }
        size_t hits = counts[e] + counts[(e + 1) & 0xFF] + counts[(e + kQuote) & 0xFF];
        if (hits < best) {
            best = hits;
            offset = e;
        }
    }
    std::string out;
    out.reserve(length + best + 1);
    out.push_back(static_cast<char>(offset));
    for (size_t i = 0; i < length; ++i) {
        // A lone byte 0x00 gets offset 1, so x wraps to 255 and the text is 0x01 0xFF.
        unsigned char x = static_cast<unsigned char>(bytes[i] - offset);
        if (x == 0 || x == 1 || x == kQuote) {
            out.push_back(static_cast<char>(kEscape));
            out.push_back(static_cast<char>(x == 0 ? 1 : x == 1 ? 2 : 3));
        } else {
            out.push_back(static_cast<char>(x));
        }
    }
    return out;
}

bool blob_unescape(const char* text, std::vector<unsigned char>& bytes) {
    bytes.clear();
    if (!text || !*text) {
        return true;
    }
    auto in = reinterpret_cast<const unsigned char*>(text);
    unsigned char offset = *in++;
    while (*in) {
        unsigned char x = *in++;
        if (x == kEscape) {
            // If the text ends after an escape byte, the closing NUL lands in default, so nothing
            // beyond it is read.
            switch (*in++) {
                case 1:
                    x = 0;
                    break;
                case 2:
                    x = 1;
                    break;
                case 3:
                    x = kQuote;
                    break;
                default:
                    bytes.clear();
                    return false;
            }
        }
        bytes.push_back(static_cast<unsigned char>(x + offset));
    }
    return true;
}

void SqlBlobBuffer::SetBinary(const unsigned char* bytes, size_t length) {
    // Clear runs before the copy, so `bytes` must not point into this object.
    Clear();
    bytes_.assign(bytes, bytes + length);
    have_bytes_ = true;
}

void SqlBlobBuffer::SetEncoded(const char* text) {
    Clear();
    encoded_ = text ? text : "";
    have_encoded_ = true;
}

const char* SqlBlobBuffer::GetEncoded() {
    if (!have_encoded_) {
        encoded_ = blob_escape(bytes_.data(), bytes_.size());
        have_encoded_ = true;
    }
    return encoded_.c_str();
}

const unsigned char* SqlBlobBuffer::GetBinary(size_t& length, CppSQLite3Exception* err) {
    length = 0;
    if (!have_bytes_) {
        if (!blob_unescape(encoded_.c_str(), bytes_)) {
            CppSQLite3Exception::Report(err, CPPSQLITE_ERROR, "Cannot decode binary");
            return nullptr;
        }
        have_bytes_ = true;
    }
    // Empty bytes may also give a null pointer; `err` tells a failure apart.
    length = bytes_.size();
    return bytes_.data();
}

void SqlBlobBuffer::Clear() {
    bytes_.clear();
    encoded_.clear();
    have_bytes_ = false;
    have_encoded_ = false;
}
