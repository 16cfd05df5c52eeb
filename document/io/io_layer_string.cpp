/*
 * Serves as a memory end of a chain: writing appends to one string, reading copies from it behind
 * a moving read position.
 */
#include "document/io/io_layer_string.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "document/string_parts.h"

int IOLayerString::Process(char* data, int length) {
    int count = 0;
    if (failed_) {
        count = -1;
    } else if (length > 0) {
        if (IsWriting()) {
            try {
                // A large text grows in parts: a note's HTML may be a
                // hundred megabytes.
                append_in_parts(text_, std::string_view(data, static_cast<size_t>(length)));
                count = length;
            } catch (const std::bad_alloc&) {
                MarkFailed();
                count = -1;
            }
        } else {
            // read_pos_ never passes the text's size, so this cannot wrap; at the end it gives 0
            // and nothing is copied.
            size_t left = text_.size() - read_pos_;
            count = static_cast<int>(std::min(left, static_cast<size_t>(length)));
            std::memcpy(data, text_.data() + read_pos_, static_cast<size_t>(count));
            read_pos_ += static_cast<size_t>(count);
            // With 65536-byte reads the fourth one, at 262144, triggers the drop.
            if (read_pos_ > static_cast<size_t>(kDropConsumedAfter)) {
                text_.erase(0, read_pos_);
                read_pos_ = 0;
            }
        }
    }
    return EndSourceStep(data, count);
}

int IOLayerString::Finalize() {
    return FinalizeNext();
}

std::string IOLayerString::TakeString() {
    // Only an unread text can be moved whole; clear() then gives the moved-from string a definite
    // state.
    std::string out = read_pos_ ? text_.substr(read_pos_) : std::move(text_);
    text_.clear();
    read_pos_ = 0;
    return out;
}

void IOLayerString::SetString(std::string text) {
    text_ = std::move(text);
    read_pos_ = 0;
}
