#pragma once

// Helpers shared by the document library's tests: compact formatting lists,
// a capture of the log, and pictures made by GDK-PixBuf itself.

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <openssl/evp.h>

#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "document/fmt_info_list.h"
#include "tests/support/test_support.h"

namespace doctest {

// A list of (kind, offset) tags in the given order.
inline FmtInfoList tags(std::initializer_list<std::pair<int, int>> kinds_at) {
    FmtInfoList list;
    for (const auto& [kind, offset] : kinds_at) {
        FmtInfo tag;
        tag.kind = kind;
        tag.offset = offset;
        list.Add(tag);
    }
    return list;
}

inline FmtInfo tag(int kind, int offset, const std::string& font = "", int value = 100) {
    FmtInfo t;
    t.kind = kind;
    t.offset = offset;
    t.font = font;
    t.value = value;
    return t;
}

inline FmtInfo color_tag(int kind, int offset, guint16 r, guint16 g, guint16 b) {
    FmtInfo t;
    t.kind = kind;
    t.offset = offset;
    t.color = NoteColor{0, r, g, b};
    return t;
}

// "kind@offset" of every tag, blank-separated; a font or a value other than
// 100 follows in brackets.
inline std::string show(const FmtInfoList& list) {
    std::ostringstream out;
    for (int i = 0; i < list.GetCount(); ++i) {
        if (i) {
            out << ' ';
        }
        out << list[i].kind << '@' << list[i].offset;
        if (!list[i].font.empty()) {
            out << '[' << list[i].font << ']';
        }
        if (list[i].value != 100) {
            out << '[' << list[i].value << ']';
        }
    }
    return out.str();
}

// Routes the log into a fresh memory ring for the life of the object; the
// document tests capture picture detail (level 6) by default.
struct LogCapture : qbtest::LogCapture {
    explicit LogCapture(int level = 6) : qbtest::LogCapture(level) {}
};

// A width x height picture filled with one colour, encoded by GDK-PixBuf as
// "png" or "jpeg".
inline std::string encoded_picture(int width, int height, const char* type, bool alpha = false) {
    GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, alpha, 8, width, height);
    gdk_pixbuf_fill(pixbuf, 0x3366ccff);
    gchar* buffer = nullptr;
    gsize size = 0;
    gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, type, nullptr, nullptr);
    g_object_unref(pixbuf);
    std::string bytes(buffer ? buffer : "", buffer ? size : 0);
    g_free(buffer);
    return bytes;
}

// The SHA-1 of `data` by OpenSSL, as 40 lower-case hexadecimal characters:
// an implementation independent of the document library's own.
inline std::string evp_sha1_hex(const std::string& data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha1(), nullptr);
    static const char kHex[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < size; ++i) {
        hex += kHex[digest[i] >> 4];
        hex += kHex[digest[i] & 15];
    }
    return hex;
}

}  // namespace doctest
