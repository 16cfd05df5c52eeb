#pragma once

// The Blowfish stage: electronic-codebook Blowfish in 8-byte blocks, keyed
// with a password's bytes.
//
// Write mode: input is gathered in a kBufferSize-byte buffer (a multiple of 8,
// so the blocks, and so the bytes written, do not depend on its size; large,
// so that a file stage after it writes in few calls); each full buffer is
// encrypted and passed on. Process answers the sum of the next stage's
// results for the blocks passed on (0 when last). Finalize encrypts what is
// left, filled up with zero bytes to a multiple of 8, passes it on and answers
// the next stage's Finalize (when last: the padded count).
//
// Read mode: the bytes given are decrypted in place and passed on with their
// length; the answer is the next stage's result (the length when last).
// Whole chunks that are multiples of 8 keep the blocks aligned; a last chunk
// that ends inside a block (a damaged file) has that block decrypted as if
// filled with zero bytes, and nothing beyond `length` is read or written.
// Finalize answers the next stage's Finalize, 0 when last.
//
// The stage itself never fails; keying needs a non-empty password, which the
// formats check before they build a chain.

#include <string>

#include "document/io/blowfish.h"
#include "document/io/io_layer_base.h"

class IOLayerEnc : public IOLayerBase {
  public:
    static constexpr int kBufferSize = 64 * 1024;
    static_assert(kBufferSize % 8 == 0, "the buffer holds whole cipher blocks");

    IOLayerEnc() = default;
    ~IOLayerEnc() override;

    char* GetBuffer() override { return nullptr; }
    int Process(char* data, int length) override;
    int Finalize() override;

    // Keys the cipher with the text's bytes (NUL-terminated, not empty).
    void SetPassword(const char* password);
    void SetPassword(const std::string& password);

  private:
    Blowfish cipher_;
    char buffer_[kBufferSize] = {};
    int buffered_ = 0;
};
