#pragma once

// The file stage: the first stage of a reading chain, the last of a writing
// one.
//
// The layer's own File64 is closed at construction; the chain's builder opens
// it (GetFile().Open) with its format's flags before the chain is used and
// may read or write it directly for headers. Destroying the layer closes the
// file unless the builder moved it into a File64 of its own. A layer made on
// a File64 of the builder's (the HTML formats keep the document file open
// under a lock) uses that one and closes nothing.
//
// Results:
//   write  the length when every byte was written, -1 when the write failed
//          (the layer is then failed and writes nothing more);
//   read   the count read into `data`: the chunk is filled whole unless the
//          file ends first; 0 at the end of the file, -1 on a read failure
//          (failed).
// When there is a next stage and the count is above 0, the bytes are passed
// on and the next stage's result is answered instead. The last output is
// always the layer's own count. Finalize answers the next stage's result, 0
// when last.

#include "document/io/io_layer_base.h"
#include "foundation/file64.h"

class IOLayerFile64 : public IOLayerBase {
  public:
    IOLayerFile64() = default;
    // Reads or writes *file, which the caller owns and keeps open while the
    // chain is used.
    explicit IOLayerFile64(File64* file) : file_in_use_(file) {}
    ~IOLayerFile64() override = default;

    char* GetBuffer() override { return nullptr; }
    int Process(char* data, int length) override;
    int Finalize() override;

    File64& GetFile() { return *file_in_use_; }

  private:
    File64 file_;
    File64* file_in_use_ = &file_;
};
