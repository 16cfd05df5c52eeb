#pragma once

// HandlerTurn: the turn of the handler running on this thread, when a
// worker runs it (fair_queue.h): a handler runs only while it holds one of
// the workers' tokens, so its time is a turn of its principal's like any
// other. Long work calls handler_checkpoint() between pieces (a deflate, a
// document's load): once the handler has used its slice and another
// handler waits, it gives its token to the next principal's handler there
// and goes on at its next turn. A wait for something else (room, another
// request) gives the token back for its length (HandlerWait).
//
// Safe points only: a checkpoint may block the thread for other handlers'
// turns, so it is never called with a lock held that another handler may
// take. On threads that run no worker's handler (the loops, tests) both do
// nothing.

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

    // This thread's handler's turn; null when none.
    static HandlerTurn* Current();
    // Set by the worker for the length of a handler's run.
    static void SetCurrent(HandlerTurn* turn);
};

// This thread's handler's checkpoint, if any.
void handler_checkpoint();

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
