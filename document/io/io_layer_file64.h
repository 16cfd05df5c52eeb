#pragma once

// The file stage: the first stage of a reading chain, the last of a writing
// one.
//
// The layer's File64 is closed at construction; the chain's builder opens it
// (GetFile().Open) with its format's flags before the chain is used and may
// read or write it directly for headers. Destroying the layer closes the
// file unless the builder detached it (File64::Detach) after copying the
// open handle into a File64 of its own, as the HTML formats do to keep the
// document file open under a lock.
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
    ~IOLayerFile64() override = default;

    char* GetBuffer() override { return nullptr; }
    int Process(char* data, int length) override;
    int Finalize() override;

    File64& GetFile() { return file_; }

  private:
    File64 file_;
};
