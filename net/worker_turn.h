#pragma once

// WorkerTurn: the turn of a handler that a worker runs (HandlerTurn). Its
// token is the queue's (fair_queue.h) and its slice runs from when it took
// it. Each token it gives back is charged the time it held it, so a user
// whose handlers are short owes only that.
//
// At a checkpoint the handler gives its token to the next in turn, and
// waits for its key's next turn, when another handler or item waits and it
// has used its slice. (A granter that yields at once instead, so that its
// grantee runs sooner, was measured: the granters then wait for their next
// turns half done, holding their reply's room and their worker, and the
// other users' larger requests and the document's owner wait longer.)
//
// The backstop: a handler that holds its token past a few slices without a
// checkpoint (work with no safe point, a wait in the kernel) has it handed
// off by the watch (handler_watch.h, on its own thread) while others wait:
// it goes on without it, and at its next safe point tells what it used and
// takes a token again in its turn; at its end it only tells.
//
// Threads: the handler's thread calls everything but HandOffIfOverrun,
// which the watch calls. mutex_ guards what both touch; it is taken before
// the queue's (a leaf), and never while the handler waits for a turn.

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "foundation/handler_turn.h"
#include "net/fair_queue.h"
#include "net/server_request.h"

class WorkerTurn final : public HandlerTurn {
  public:
    // Microseconds of a clock that never goes back.
    using Clock = std::function<int64_t()>;
    using Queue = FairQueue<RequestPtr>;

    // The handler of key took a token of queue now; slice_us: its slice.
    WorkerTurn(Queue& queue, const std::string& key, const Clock& clock, int64_t slice_us);
    ~WorkerTurn() override;
    WorkerTurn(const WorkerTurn&) = delete;
    WorkerTurn& operator=(const WorkerTurn&) = delete;

    // The turn of the handler this thread runs for a worker; null when none.
    static WorkerTurn* Current() { return current_; }

    void Checkpoint() override;
    bool Release() override;
    void Retake() override;
    int64_t WaitedUs() const override { return waited_; }

    // The watch's side: when the handler holds its token and has gone
    // limit_us or more (at now, the turn clock) without a safe point, and
    // the queue lets it (HandOff), the token goes on without the handler.
    bool HandOffIfOverrun(int64_t now, int64_t limit_us);

    // At the handler's end: its token goes back, or its overrun ends, and
    // its item is Done. Once only.
    void End();
    // The longest it ran between two safe points (from its start, a
    // checkpoint or a wait, to the next), in microseconds of the turn
    // clock: the processor's time, and the kernel's turns of other threads
    // on it meanwhile (its own processor clock would cost a system call at
    // every checkpoint).
    int64_t LongestRun() const { return longest_; }
    // Whether its token was ever handed off.
    bool Overran() const { return overran_; }

  private:
    // REQUIRES: mutex_ held. A run between safe points ends at now.
    void EndRun(int64_t now);
    // The token taken again after a wait that began at since_.
    void TookToken();

    Queue& queue_;
    const std::string& key_;
    const Clock& clock_;
    const int64_t slice_;

    // Guards holding_, overrun_, since_ and last_safe_.
    std::mutex mutex_;
    bool holding_ = true;   // holds a token (taken with its item)
    bool overrun_ = false;  // its token was handed off, its use not told yet
    int64_t since_;         // when it took its token, or gave it back
    int64_t last_safe_;     // its last safe point (or the token's take)

    // The handler's thread only.
    int64_t waited_ = 0;
    int64_t longest_ = 0;
    bool overran_ = false;
    bool ended_ = false;
    static thread_local WorkerTurn* current_;
};
