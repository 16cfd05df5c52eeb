#include "document/io/io_layer_file64.h"

int IOLayerFile64::Process(char* data, int length) {
    int count = 0;
    if (length > 0 && !failed_) {
        if (IsWriting()) {
            count = file_in_use_->Write(data, length);
        } else {
            // Fill the chunk whole unless the file ends: a short read in the
            // middle would shift the cipher's 8-byte blocks of the next stage.
            while (count < length) {
                int n = file_in_use_->Read(data + count, length - count);
                if (n < 0) {
                    count = -1;
                    break;
                }
                if (n == 0) {
                    break;
                }
                count += n;
            }
        }
        if (count < 0) {
            MarkFailed();
        }
    } else if (failed_) {
        count = -1;
    }
    return EndSourceStep(data, count);
}

int IOLayerFile64::Finalize() {
    return FinalizeNext();
}
