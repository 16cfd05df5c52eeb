#pragma once

// The waiters for one thing (a document's lock), handed it a principal at a
// time: each principal (a user, or an address: the request queue's key)
// waits in arrival order, and the principals with waiters take turns by the
// turns each has had: the one with the fewest goes next. A principal that
// had no waiter starts one turn ahead of the one served last, so it is
// handed the thing as soon as the holder lets it go, instead of after a
// turn of every principal that keeps waiters; one that keeps waiters then
// waits as the others do. So a principal with many requests waiting delays
// another's by one of its own, however many principals keep waiting.

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>

template <typename Waiter>
class WaiterTurns {
  public:
    bool Empty() const { return size_ == 0; }
    size_t Size() const { return size_; }

    void Push(const std::string& principal, Waiter waiter) {
        auto [it, added] = lines_.try_emplace(principal);
        Line& line = it->second;
        if (added) {
            line.turns = clock_ - 1;
            Enqueue(it->first, line);
        }
        line.waiters.push_back(std::move(waiter));
        ++size_;
    }

    // The first waiter of the principal whose turn it is. Not empty.
    Waiter Pop() {
        assert(size_ > 0 && !order_.empty());
        const std::string& principal = *std::get<2>(*order_.begin());
        order_.erase(order_.begin());
        auto it = lines_.find(principal);
        assert(it != lines_.end() && !it->second.waiters.empty());
        Line& line = it->second;
        clock_ = std::max(clock_, line.turns);
        Waiter next = std::move(line.waiters.front());
        line.waiters.pop_front();
        --size_;
        ++line.turns;
        if (line.waiters.empty()) {
            lines_.erase(it);
        } else {
            Enqueue(it->first, line);
        }
        return next;
    }

  private:
    struct Line {
        std::deque<Waiter> waiters;
        int64_t turns = 0;
    };
    // The key of lines_ stays where it is while the line lives.
    void Enqueue(const std::string& principal, const Line& line) {
        order_.emplace(line.turns, arrivals_++, &principal);
    }

    // Invariant: a principal is in lines_ exactly while it has waiters, and
    // then in order_ once; size_ is the sum of the lines' sizes.
    std::unordered_map<std::string, Line> lines_;
    std::set<std::tuple<int64_t, uint64_t, const std::string*>> order_;  // the next first
    int64_t clock_ = 0;  // the turns of the principal served last
    uint64_t arrivals_ = 0;
    size_t size_ = 0;
};
