/*
 * Grows and appends to strings in bounded parts with a checkpoint after each, so that a large copy
 * is not one uninterrupted run.
 */
#include "document/string_parts.h"

void reserve_in_parts(std::string& out, size_t more) {
    const size_t needed = out.size() + more;
    if (needed <= out.capacity()) {
        return;
    }
    const size_t room = std::max(needed, 2 * out.capacity());
    if (out.size() <= kStringPart) {
        out.reserve(room);
        return;
    }
    std::string grown;
    grown.reserve(room);
    for (size_t at = 0; at < out.size(); at += kStringPart) {
        grown.append(out, at, kStringPart);
        handler_checkpoint();
    }
    // The old buffer lives until every part is copied, so both buffers take memory at once.
    out.swap(grown);
}

// The text must not point into out: growing may free the buffer it views.
void append_in_parts(std::string& out, std::string_view text) {
    reserve_in_parts(out, text.size());
    if (text.size() <= kStringPart) {
        out.append(text);
        return;
    }
    for (size_t at = 0; at < text.size(); at += kStringPart) {
        out.append(text.substr(at, kStringPart));
        handler_checkpoint();
    }
}
