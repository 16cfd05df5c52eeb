#pragma once

// HandlerTurn: the turn of the handler running on this thread, when one of
// the server's workers runs it (net/fair_queue.h): a handler runs only
// while it holds one of the workers' tokens, so its time is a turn of its
// principal's like any other. Work whose cost grows with its input (a
// deflate, a copy, a parse, a document's load or save, an SQLite
// statement) calls handler_checkpoint() between pieces, each piece well
// under a slice: once the handler has used its slice and another handler
// waits, it gives its token to the next principal's handler there and goes
// on at its next turn. A wait for something else (room, another request)
// gives the token back for its length (HandlerWait). It lives here, below
// the document library and the network layer, so that both reach it.
//
// Safe points only: a checkpoint may block the thread for other handlers'
// turns, so it is never called with a lock held that another handler may
// take. On threads that run no worker's handler (the loops, tests) both do
// nothing.

#include <cstdint>

class HandlerTurn {
  public:
    virtual ~HandlerTurn() = default;
    // A safe point between pieces of long work.
    virtual void Checkpoint() = 0;
    // Before and after a wait for something else: Release gives the token
    // back (false when it was given back already: a wait within a wait),
    // Retake takes it again after a Release that gave it.
    virtual bool Release() = 0;
    virtual void Retake() = 0;
    // Microseconds this handler has spent without its token so far (waiting
    // for its next turn at checkpoints, or for something else): a bound on
    // the handler's own work by the clock leaves them out.
    virtual int64_t WaitedUs() const = 0;

    // This thread's handler's turn; null when none.
    static HandlerTurn* Current();
    // Set by the worker for the length of a handler's run.
    static void SetCurrent(HandlerTurn* turn);
};

// This thread's handler's checkpoint, if any. Cheap: a thread-local read
// where no handler runs, a clock read where one does.
void handler_checkpoint();
// This thread's handler's HandlerTurn::WaitedUs(); 0 where none runs.
int64_t handler_waited_us();

// A checkpoint every |every| units of work (bytes, rows, notes) counted,
// for loops whose single steps are far below a slice: pick |every| so that
// it takes well under a millisecond.
class CheckpointEvery {
  public:
    explicit CheckpointEvery(int64_t every) : every_(every > 0 ? every : 1), left_(every_) {}
    void Count(int64_t units = 1) {
        left_ -= units;
        if (left_ <= 0) {
            left_ = every_;
            handler_checkpoint();
        }
    }

  private:
    const int64_t every_;
    int64_t left_;
};

// Gives this thread's handler's token back while it lives, and takes it
// again, in its principal's turn, when it ends. Giving back never blocks,
// so it may be made under a lock; it ends (and may wait) with no lock held
// that another handler may need to go on.
class HandlerWait {
  public:
    HandlerWait()
        : turn_(HandlerTurn::Current()), released_(turn_ != nullptr && turn_->Release()) {}
    ~HandlerWait() {
        if (released_) {
            turn_->Retake();
        }
    }
    HandlerWait(const HandlerWait&) = delete;
    HandlerWait& operator=(const HandlerWait&) = delete;

  private:
    HandlerTurn* const turn_;
    const bool released_;
};
