#pragma once

// RequestDispatch: the TLS server's workers and what feeds them. It holds
// requests, never connections (see ssl_server.h), and owns what it holds:
// a request moves into the queue, out to a worker, into the park, back into
// the queue, and out in its reply (server_request.h).
//
//   - The queue (FairQueue): whole requests waiting for a worker, fair
//     between users, logged-in users 3:1; one user's requests past its cap
//     are held, untimed (each waits only for its user's own).
//   - The workers: each takes the next request in turn with one of the
//     queue's tokens (about one per processor: the one limit on handlers
//     that run at once), runs its handler (RequestRunner) and posts the
//     reply to the request's loop. A handler's time is its user's turn: a
//     long one gives its token to the next user's handler at a safe point
//     once it has used its slice (WorkerTurn), one that goes too long
//     without a safe point has it handed off (the watch, handler_watch.h),
//     and one that waits for room or another request gives it back
//     meanwhile.
//   - The park: requests whose handler waits for what another request
//     holds (request_park.h), by number. The holder's grant takes the
//     request out and queues it again, before its user's newer ones, where
//     it is timed even while held (queue_wait_ms: it holds its grant, which
//     others may wait for); the sweep answers a wait that lasted
//     park_wait_ms with 503. A request that parks again is in the park
//     again, as any other.
//
// Threads. Queue, Park and Cancel come from a request's loop; Resume from
// whichever thread grants (with no ticket's lock held); Sweep from the first
// loop; Start, Stop and Holds from the server's own thread. A request that
// is not cancelled goes back to its loop exactly once, through post: its
// reply, a refusal (503: it waited too long for a worker or in the park),
// or a close (the server stops). A cancelled one is dropped by whoever
// holds it.
//
// Drain(loop) closes the dispatch to one loop: from then on nothing of it
// enters the queue or the park, and what of it was there is dropped.
//
// Locks: park_mutex_, then a ticket's (only to let a request's own ticket
// go) or the queue's or a loop's inbox's (leaves). Otherwise the dispatch
// calls into a ticket with none of its locks held. No request is dropped
// under any of them: its end may give a grant back, which resumes others.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "foundation/thread.h"
#include "net/fair_queue.h"
#include "net/handler_watch.h"
#include "net/request_runner.h"
#include "net/server_request.h"

class UserSessions;

// The workers' threads.
constexpr int kMaxConnectionThreads = 15;
// A worker's handler that has held its token this long gives it to the
// next user's handler at its next safe point, when one waits.
constexpr int64_t kHandlerSliceUs = 2000;
// One that goes this long without a safe point has its token handed off
// while others wait (the backstop, worker_turn.h).
constexpr int64_t kHandlerOverrunUs = 3 * kHandlerSliceUs;

class RequestDispatch {
  public:
    using Post = std::function<void(std::unique_ptr<ServerReply>)>;
    // Microseconds of a clock that never goes back: what times handlers'
    // turns.
    using TurnClock = std::function<int64_t()>;
    // Where a cancelled request was found.
    enum class Found { kQueue, kPark, kElsewhere };

    // user_cap: one user's requests waiting or in work at most; loops: the
    // server's loops (their indexes are the requests' loop); wait limits in
    // milliseconds; post takes outcomes to their loops (any thread, no lock
    // of the dispatch held); done: RequestRunner's. handler_tokens: the
    // workers' handlers that run at once (the queue's tokens).
    RequestDispatch(size_t user_cap, size_t loops, int64_t queue_wait_ms, int64_t park_wait_ms,
                    UserSessions& sessions, Post post, RequestRunner::Done done,
                    int handler_tokens = kMaxConnectionThreads);
    ~RequestDispatch();
    RequestDispatch(const RequestDispatch&) = delete;
    RequestDispatch& operator=(const RequestDispatch&) = delete;

    // Tests time the handlers' turns by their own clock (the steady clock
    // by default); set before Start.
    void SetTurnClock(TurnClock clock) { turn_clock_ = std::move(clock); }
    // Starts the workers; false when none could start.
    bool Start();
    // The end of the server: the workers end (handlers at work finish
    // first) and what waits is dropped.
    void Stop();

    // The runner, shared by the loops for the routes they run themselves
    // (in the loop's slice, one at a time: no token).
    RequestRunner& Runner() { return runner_; }

    // A loop's whole request goes to the workers: true when the queue took
    // r; false (r stays the caller's) when its loop drains.
    bool Queue(RequestPtr& r);
    // A handler run on a loop parked: the park takes the request (or drops
    // it when its loop drains).
    void Park(RequestPtr r);
    // The loop set the token of its request with this number: the request
    // is dropped when the queue or the park holds it. Elsewhere (with a
    // worker, on its way) its holder drops it.
    Found Cancel(uint64_t number);
    // The first loop: requests that waited too long for a worker, and
    // parks that waited too long, are answered 503; cancelled parks are
    // dropped.
    void Sweep(int64_t now);
    // Nothing of loop enters the queue or the park from now on; what of it
    // waits there is dropped.
    void Drain(int loop);
    // Whether the queue or the park holds anything of loop.
    bool Holds(int loop) const;
    // Requests waiting for a worker.
    size_t Waiting() const { return queue_.WaitingCount(); }

  private:
    class Worker;
    struct Parked {
        RequestPtr request;
        std::shared_ptr<ParkTicket> ticket;
        int64_t since_ms = 0;
    };

    void WorkerLoop();
    void Run(RequestPtr r, const std::string& key, int64_t since_ms);
    // A handler parked: the park takes r from now on, unless it was granted
    // meanwhile (queued again) or its loop drains (dropped).
    void LetGo(RequestPtr r);
    // The ticket of the parked request with this number was granted: the
    // request goes to the queue again, before its user's newer requests.
    // On the granting thread, with no lock of the ticket held.
    void Resume(uint64_t number, const ParkTicket& ticket);
    // A request that had a wait granted goes on: to the queue, or back to
    // its loop to be closed (cancelled, or its loop drains). Ends no request.
    void Requeue(RequestPtr r);
    // Takes the parked request with this number out of the park, when its
    // ticket is still waiting: cancelled here, it is the caller's.
    RequestPtr CancelParked(uint64_t number);
    bool Push(RequestPtr& r, bool first);
    // r waited too long for a worker: answered 503.
    void Expired(RequestPtr r);
    void PostClose(RequestPtr r);
    void PostRefusal(RequestPtr r, int status);

    const size_t user_cap_;
    const int64_t queue_wait_ms_;
    const int64_t park_wait_ms_;
    const Post post_;
    RequestRunner runner_;
    FairQueue<RequestPtr> queue_;
    TurnClock turn_clock_;  // set before the workers start, then only read
    HandlerWatch watch_{kHandlerSliceUs, kHandlerOverrunUs};
    std::vector<std::unique_ptr<Worker>> workers_;  // the server's thread only

    // Guards parked_ and draining_.
    mutable std::mutex park_mutex_;
    std::unordered_map<uint64_t, Parked> parked_;  // by request number
    std::vector<bool> draining_;                   // by loop
};
