#pragma once

// A test's stand-in for what requests park on (a busy document): a gate.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>

#include "net/request_park.h"

namespace qbtest {

// What "/gate" requests wait for: closed, each parks in arrival order; Open
// grants them one after the other, each letting the next go as it ends.
class Gate {
  public:
    void Close() {
        std::lock_guard<std::mutex> lock(mutex_);
        closed_ = true;
    }
    // Opens the gate: the waits are granted in turn.
    void Open() {
        std::shared_ptr<ParkTicket> next;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            closed_ = false;
            ++opening_;
            next = TakeNext();
        }
        Grant(std::move(next));
        std::lock_guard<std::mutex> lock(mutex_);
        --opening_;
        changed_.notify_all();
    }
    // A granted request waits (bounded) while an Open is in progress: the
    // test's thread is done with the server's queue before the request's
    // answer can let the server end.
    void WaitOpened() {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait_for(lock, std::chrono::seconds(60), [this] { return opening_ == 0; });
    }
    // Parks |park| while the gate is closed or others wait; false when the
    // request may pass.
    bool Wait(RequestPark& park) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!closed_ && waiting_.empty() && !granted_) {
            return false;
        }
        waiting_.push_back(park.Park());
        changed_.notify_all();
        return true;
    }
    // A granted request is done with the gate.
    void Pass() {
        std::shared_ptr<ParkTicket> next;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            granted_ = false;
            ++passed_;
            next = TakeNext();
        }
        changed_.notify_all();
        Grant(std::move(next));
    }
    // What the gate grants is ready at once (ParkTicket::ReadyAtOnce), as an
    // open document is.
    void SetReadyAtOnce(bool ready) {
        std::lock_guard<std::mutex> lock(mutex_);
        ready_at_once_ = ready;
    }
    // Waits (bounded) until |count| requests wait at the gate.
    bool WaitForWaiting(size_t count) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(60),
                                 [&] { return waiting_.size() >= count; });
    }
    int Passed() {
        std::lock_guard<std::mutex> lock(mutex_);
        return passed_;
    }

  private:
    // Under mutex_.
    std::shared_ptr<ParkTicket> TakeNext() {
        if (closed_ || granted_ || waiting_.empty()) {
            return nullptr;
        }
        std::shared_ptr<ParkTicket> next = std::move(waiting_.front());
        waiting_.pop_front();
        granted_ = true;
        next->SetReadyAtOnce(ready_at_once_);
        return next;
    }
    // Without mutex_: as the document table does, a cancelled wait passes the
    // turn on; an unclaimed grant comes back through Pass.
    void Grant(std::shared_ptr<ParkTicket> next) {
        while (next != nullptr && !next->Grant([this] { Pass(); })) {
            std::lock_guard<std::mutex> lock(mutex_);
            granted_ = false;
            next = TakeNext();
        }
    }

    std::mutex mutex_;  // guards all below
    std::condition_variable changed_;
    bool closed_ = false;
    int opening_ = 0;  // Open calls in progress
    bool granted_ = false;
    bool ready_at_once_ = false;
    std::deque<std::shared_ptr<ParkTicket>> waiting_;
    int passed_ = 0;
};

}  // namespace qbtest
