#pragma once

// One picture of a note: the encoded image file (PNG or JPEG) that the
// formats store, and the decoded pixbuf made from it on demand.

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

// Decoding refuses pictures larger than this on either side: documents come
// from uploads, and a small file can declare a huge picture.
inline constexpr int kMaxPictureSide = 16384;

struct PixInfo {
    // The decoded picture, or null while only the bytes are loaded. A plain
    // pointer: copying a PixInfo takes no reference; a PicList counts one per
    // picture it holds (see PixMemoryManager).
    GdkPixbuf* pixbuf = nullptr;
    std::string bytes;  // the encoded image file; may be empty
    int offset = 0;     // rich text position
    std::string title;
    bool png = true;       // PNG when set, else JPEG
    int64_t image_id = 0;  // row of a database document's picture table; 0 otherwise

    // Offset, title and the PNG flag.
    bool operator==(const PixInfo& other) const {
        return offset == other.offset && title == other.title && png == other.png;
    }

    // Decodes PNG or JPEG bytes (recognised by their signature; no other
    // image type is decoded) into a new pixbuf with one reference, owned by
    // the caller; null on any failure. A width above 0 scales the picture to
    // width x height. Pictures larger than kMaxPictureSide on a side are
    // refused before their pixels are allocated.
    static GdkPixbuf* LoadFromBuffer(const void* bytes, size_t size, int width, int height);
    // The same, asking |may_decode| with the bytes the pixels will take
    // (4 a pixel) before they are allocated: false refuses the picture.
    using DecodeCheck = std::function<bool(int64_t pixel_bytes)>;
    static GdkPixbuf* LoadFromBuffer(const void* bytes, size_t size, int width, int height,
                                     const DecodeCheck& may_decode);

    // Encodes the picture into a new buffer (free it with g_free) as `type`
    // ("png" with compression 9, "jpeg" at the encoder's default quality, or
    // another GDK-PixBuf type), or with a null type as its own type. Without
    // a pixbuf the bytes are decoded for the occasion (the picture itself is
    // not changed, so no reference is taken). False, with the buffer unset,
    // on failure.
    bool SaveToBuffer(char** buffer, size_t* size, const char* type) const;
};
