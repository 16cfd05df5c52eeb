#pragma once

// RoomSignal: wakes the handlers that wait for room in the budgets (a reply
// waiting for the room to be built or placed) when a budget gives room back
// or its limit changes. Loops need no signal: they try again at each sweep.
// A waiter reads the count, tries, and waits for a later count: a change
// between its try and its wait is never missed. Its waits are short slices
// too, since a budget of files also gains room as the disk does.
//
// Any thread; the lock is a leaf (taken under a budget's lock, which is
// never taken under it).

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

class RoomSignal {
  public:
    uint64_t Count() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return count_;
    }
    void Notify() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ++count_;
        }
        changed_.notify_all();
    }
    // Until the count is past seen, or ms have passed.
    void WaitPast(uint64_t seen, int64_t ms) {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return count_ != seen; });
    }

  private:
    mutable std::mutex mutex_;  // guards count_
    std::condition_variable changed_;
    uint64_t count_ = 0;
};
