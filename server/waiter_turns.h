#pragma once

// The waiters for one thing (a document's lock), handed it a principal at a
// time: each principal (a user, or an address: the request queue's key)
// waits in arrival order, and the principals with waiters take turns, the
// one just served behind the others. So a principal with many requests
// waiting delays another's by one of its own, however many it has.

#include <cassert>
#include <cstddef>
#include <deque>
#include <string>
#include <unordered_map>
#include <utility>

template <typename Waiter>
class WaiterTurns {
  public:
    bool Empty() const { return size_ == 0; }
    size_t Size() const { return size_; }

    void Push(const std::string& principal, Waiter waiter) {
        std::deque<Waiter>& line = lines_[principal];
        if (line.empty()) {
            turns_.push_back(principal);
        }
        line.push_back(std::move(waiter));
        ++size_;
    }

    // The first waiter of the principal whose turn it is. Not empty.
    Waiter Pop() {
        assert(size_ > 0 && !turns_.empty());
        std::string principal = std::move(turns_.front());
        turns_.pop_front();
        auto it = lines_.find(principal);
        assert(it != lines_.end() && !it->second.empty());
        Waiter next = std::move(it->second.front());
        it->second.pop_front();
        --size_;
        if (it->second.empty()) {
            lines_.erase(it);
        } else {
            turns_.push_back(std::move(principal));
        }
        return next;
    }

  private:
    // Invariant: a principal is in turns_ once exactly while its line in
    // lines_ is not empty; size_ is the sum of the lines' sizes.
    std::unordered_map<std::string, std::deque<Waiter>> lines_;
    std::deque<std::string> turns_;
    size_t size_ = 0;
};
