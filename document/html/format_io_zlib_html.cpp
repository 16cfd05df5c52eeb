/*
 * Reads and writes the 29 bytes that stand before the zlib stream of a saved document. A read
 * keeps the reserved bytes in the object and hands the stream length to the caller in the
 * BodyLayout; a write puts those reserved bytes back and leaves eight zero bytes where the length
 * belongs, with their offset for the caller to fill in.
 */
#include "document/html/format_io_zlib_html.h"

#include <cstring>

#include "foundation/debug_log.h"
#include "foundation/file64.h"

namespace {

constexpr char kTag[5] = {'z', 'l', 'i', 'b', '1'};

}  // namespace

int FormatIO_ZlibHTML::ReadFileHeader(File64& file, BodyLayout& body, bool converting) {
    if (ReadSignature(file, converting) != kLoadOk) {
        return kLoadNotDocument;
    }
    char tag[sizeof kTag] = {};
    // An unknown tag is no error: its five bytes are consumed either way, so the reserved field is
    // read from offset 13, and container_version_ keeps its value.
    if (ReadFull(file, tag, sizeof tag) == sizeof tag && std::memcmp(tag, kTag, sizeof kTag) == 0) {
        container_version_ = 1;
    }
    unsigned char size[8];
    if (ReadFull(file, reserved_.data(), kReservedSize) != kReservedSize ||
        ReadFull(file, size, sizeof size) != sizeof size) {
        return kLoadNotDocument;
    }
    body.zlib = true;
    body.stream_size = ReadStreamSize(size);
    if (converting) {
        debug_log(4, "Zlib stream size as read from file is: %lld\n",
                  static_cast<long long>(body.stream_size));
    }
    return kLoadOk;
}

bool FormatIO_ZlibHTML::WriteFileHeader(File64& file, int64_t& size_offset) {
    static const unsigned char kZeroSize[8] = {};
    struct Field {
        const void* bytes;
        int size;
        const char* failure;
    };
    const Field fields[] = {
        {kSignature, sizeof kSignature, "Failed to write header\n"},
        {kTag, sizeof kTag, "Failed to write header (1)\n"},
        {reserved_.data(), kReservedSize, "Failed to write header (2)\n"},
        {kZeroSize, sizeof kZeroSize, "Failed to write header (3)\n"},
    };
    for (const Field& field : fields) {
        if (file.Write(field.bytes, field.size) != field.size) {
            debug_log(4, "%s", field.failure);
            return false;
        }
    }
    size_offset = kSizeOffset;
    return true;
}
