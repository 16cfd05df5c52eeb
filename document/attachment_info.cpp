/*
 * Copies, compares and measures attachments, treating the possibly large data apart from the small
 * descriptive fields.
 */
#include "document/attachment_info.h"

#include <cstdint>
#include <new>

#include "foundation/debug_log.h"

AttachmentInfo& AttachmentInfo::operator=(const AttachmentInfo& other) {
    if (this == &other) {
        return *this;
    }
    try {
        // The copy is made before data is touched, so a failed allocation leaves the old bytes
        // whole; the swap cannot fail.
        std::string copy = other.data;
        data.swap(copy);
    } catch (const std::bad_alloc&) {
        debug_log(4, "ERROR: Failed to alloc buffer for attachment data\n");
    }
    title = other.title;
    created = other.created;
    size = other.size;
    hash = other.hash;
    code = other.code;
    return *this;
}

bool AttachmentInfo::operator==(const AttachmentInfo& other) const {
    if (!code.empty() && !other.code.empty()) {
        return code == other.code;
    }
    // Reached when at least one code is empty, so an attachment with a code never equals one
    // without.
    return title == other.title && hash == other.hash && size == other.size && code == other.code;
}

int AttachmentInfo::DataLength() const {
    return data.size() > static_cast<size_t>(INT32_MAX) ? -1 : static_cast<int>(data.size());
}
