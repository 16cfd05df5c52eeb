// Attachment data as clients send it: whatever the decoder accepts must
// encode and decode again to the same bytes, and what it refuses leaves no
// bytes behind.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "server/attachment_data.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::string bytes;
    if (!decode_attachment_data(text, bytes)) {
        if (!bytes.empty()) {
            std::abort();
        }
        return 0;
    }
    std::string again;
    if (!decode_attachment_data(encode_attachment_data(bytes), again) || again != bytes) {
        std::abort();
    }
    return 0;
}
