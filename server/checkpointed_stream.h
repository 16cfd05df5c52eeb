#pragma once

// CheckpointedStream: a RapidJSON input stream over another one that
// reaches the handler's checkpoint (foundation/handler_turn.h) every
// kScanPieceBytes characters the parser takes, so a parse of a large body
// takes its turns with the other handlers. It reads and writes (in situ)
// through the stream it wraps, which must outlive it; parse with no lock
// held that another handler may take.

#include <cstddef>

#include "foundation/handler_turn.h"
#include "net/work_pieces.h"

template <typename Stream>
class CheckpointedStream {
  public:
    using Ch = typename Stream::Ch;

    explicit CheckpointedStream(Stream& inner) : inner_(inner) {}

    Ch Peek() const { return inner_.Peek(); }
    Ch Take() {
        checkpoints_.Count();
        return inner_.Take();
    }
    size_t Tell() const { return inner_.Tell(); }

    Ch* PutBegin() { return inner_.PutBegin(); }
    void Put(Ch c) { inner_.Put(c); }
    void Flush() { inner_.Flush(); }
    size_t PutEnd(Ch* begin) { return inner_.PutEnd(begin); }

  private:
    Stream& inner_;
    CheckpointEvery checkpoints_{kScanPieceBytes};
};
