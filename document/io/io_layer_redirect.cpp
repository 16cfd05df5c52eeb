/*
 * Ends a chain by handing the bytes to a callback, whose refusal marks the stage failed for good.
 */
#include "document/io/io_layer_redirect.h"

#include "foundation/file64.h"

int IOLayerRedirect::Process(char* data, int length) {
    if (failed_) {
        last_output_ = -1;
        return -1;
    }
    if (callback_ && length > 0 && !callback_(data, length, user_data_)) {
        MarkFailed();
        last_output_ = -1;
        return -1;
    }
    if (length > 0) {
        total_in_ += length;
        total_out_ += length;
    }
    last_output_ = length;
    return length;
}

bool write_to_file(const char* data, int length, void* user_data) {
    auto* file = static_cast<File64*>(user_data);
    if (!file || length <= 0) {
        return true;
    }
    // A short write counts as a refusal too, since the stage has no way to offer the rest again.
    return file->Write(data, length) == length;
}
