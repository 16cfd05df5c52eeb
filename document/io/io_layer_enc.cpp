/*
 * Gathers written bytes into full blocks, encrypts them in place and passes them on; on reading it
 * decrypts the caller's bytes directly without buffering. A password must be set before the first
 * Process, and a writer must call Finalize, or the bytes still in the buffer never reach the next
 * stage.
 */
#include "document/io/io_layer_enc.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

IOLayerEnc::~IOLayerEnc() {
    // The buffer may still hold plain text if Finalize never ran; unlike a plain memset,
    // OPENSSL_cleanse is not optimised away.
    OPENSSL_cleanse(buffer_, sizeof(buffer_));
}

void IOLayerEnc::SetPassword(const char* password) {
    if (password) {
        cipher_.Initialize(reinterpret_cast<const unsigned char*>(password),
                           static_cast<int>(std::strlen(password)));
    }
}

void IOLayerEnc::SetPassword(const std::string& password) {
    cipher_.Initialize(reinterpret_cast<const unsigned char*>(password.data()),
                       static_cast<int>(password.size()));
}

int IOLayerEnc::Process(char* data, int length) {
    if (length < 1) {
        return 0;
    }
    total_in_ += length;
    if (!IsWriting()) {
        auto* bytes = reinterpret_cast<unsigned char*>(data);
        cipher_.Decrypt(bytes, bytes, length);
        total_out_ += length;
        last_output_ = next_ ? next_->Process(data, length) : length;
        return last_output_;
    }
    int sum = 0;
    while (length > 0) {
        int take = std::min(length, kBufferSize - buffered_);
        std::memcpy(buffer_ + buffered_, data, static_cast<size_t>(take));
        buffered_ += take;
        data += take;
        length -= take;
        if (buffered_ == kBufferSize) {
            auto* bytes = reinterpret_cast<unsigned char*>(buffer_);
            cipher_.Encrypt(bytes, bytes, kBufferSize);
            total_out_ += kBufferSize;
            sum += PassOn(buffer_, kBufferSize);
            buffered_ = 0;
        }
    }
    last_output_ = sum;
    return sum;
}

int IOLayerEnc::Finalize() {
    if (!IsWriting()) {
        return FinalizeNext();
    }
    int padded = 0;
    if (buffered_ > 0) {
        auto* bytes = reinterpret_cast<unsigned char*>(buffer_);
        // Fewer than kBufferSize bytes are left, and that size is a multiple of 8, so the zero
        // fill fits: 13 bytes become 16.
        padded = cipher_.Encrypt(bytes, bytes, buffered_);
        total_out_ += padded;
        PassOn(buffer_, padded);
        buffered_ = 0;
    }
    return next_ ? next_->Finalize() : padded;
}
