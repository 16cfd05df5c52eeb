#pragma once

// The string stage: collects written bytes in memory (a note or branch as
// HTML text), or gives back bytes put into it.
//
// Results:
//   write  the length: all bytes appended. When memory runs out the layer is
//          failed, answers -1 and appends nothing more (the writer answers 12).
//   read   the count copied into `data`: up to `length` of the bytes left after
//          the read position, as they are (zero bytes included). Once more
//          than 200000 bytes have been read, the consumed bytes are dropped so
//          that a long text is not held twice.
// With a next stage and a count above 0 the bytes are passed on and the next
// stage's result is answered instead; the last output is the layer's own
// count. Finalize answers the next stage's result, 0 when last.

#include <string>

#include "document/io/io_layer_base.h"

class IOLayerString : public IOLayerBase {
  public:
    static constexpr int kDropConsumedAfter = 200000;

    IOLayerString() = default;
    ~IOLayerString() override = default;

    char* GetBuffer() override { return nullptr; }
    int Process(char* data, int length) override;
    int Finalize() override;

    // The bytes written so far (write mode), or those not yet read.
    const std::string& GetString() const { return text_; }
    // Takes the collected bytes out of the layer; the layer is empty after.
    std::string TakeString();
    // Read mode: the bytes to give back, read from the start.
    void SetString(std::string text);

  private:
    std::string text_;
    size_t read_pos_ = 0;
};
