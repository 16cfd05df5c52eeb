#include "net/worker_turn.h"

#include <algorithm>
#include <cassert>

#include "foundation/handoff_jitter.h"
#include "net/socket_bio.h"

thread_local WorkerTurn* WorkerTurn::current_ = nullptr;

WorkerTurn::WorkerTurn(Queue& queue, const std::string& key, const Clock& clock, int64_t slice_us)
    : queue_(queue),
      key_(key),
      clock_(clock),
      slice_(slice_us),
      since_(clock_()),
      last_safe_(since_) {
    current_ = this;
}

WorkerTurn::~WorkerTurn() {
    assert(ended_);
    current_ = nullptr;
}

void WorkerTurn::EndRun(int64_t now) {
    longest_ = std::max(longest_, now - last_safe_);
    last_safe_ = now;
}

void WorkerTurn::TookToken() {
    std::lock_guard<std::mutex> lock(mutex_);
    holding_ = true;
    const int64_t now = clock_();
    waited_ += now - since_;
    since_ = now;
    last_safe_ = now;
}

void WorkerTurn::Checkpoint() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const int64_t now = clock_();
        EndRun(now);
        if (overrun_) {
            // It went on without its token: its turn ends with what it
            // used, and it takes a token again in its turn.
            overrun_ = false;
            queue_.Overran(key_, now - since_);
        } else if (!holding_ || !queue_.Contended() || now - since_ < slice_) {
            return;
        } else {
            holding_ = false;
            queue_.Release(key_, now - since_);
        }
        since_ = now;
    }
    QB_HANDOFF("handler yields");
    queue_.Retake(key_);
    TookToken();
}

bool WorkerTurn::Release() {
    std::lock_guard<std::mutex> lock(mutex_);
    const int64_t now = clock_();
    if (overrun_) {
        overrun_ = false;
        queue_.Overran(key_, now - since_);
    } else if (holding_) {
        holding_ = false;
        queue_.Release(key_, now - since_);
    } else {
        return false;  // a wait within a wait
    }
    EndRun(now);
    since_ = now;
    return true;
}

void WorkerTurn::Retake() {
    assert(!holding_);
    queue_.Retake(key_);
    TookToken();
}

bool WorkerTurn::HandOffIfOverrun(int64_t now, int64_t limit_us) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (ended_ || !holding_ || now - last_safe_ < limit_us || !queue_.HandOff(key_)) {
        return false;
    }
    holding_ = false;
    overrun_ = true;
    overran_ = true;
    return true;
}

void WorkerTurn::End() {
    bool with_token = false;
    int64_t used = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        assert(!ended_);
        ended_ = true;
        const int64_t now = clock_();
        EndRun(now);
        used = now - since_;
        if (overrun_) {
            overrun_ = false;
            queue_.Overran(key_, used);
        } else {
            assert(holding_);  // a wait ends with its token taken again
            with_token = holding_;
        }
        holding_ = false;
    }
    // The user's next held request may wait for a worker now, and the token
    // goes to the next in turn.
    queue_.Done(key_, steady_now_ms(), with_token, used);
}
