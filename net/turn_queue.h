#pragma once

// TurnQueue: items (a loop's ready connections, a document's waiters) by
// principal, each principal's in arrival order, the principals taking turns
// as a TurnKeeper orders them. A principal's share does not grow with the
// items it queues: a flood of one principal's items delays another
// principal's by a turn, not by every item of the flood.
//
// Two ways to take items:
//   - by turns (a loop, a document's waiters): StartTurn names the
//     principal whose turn it is, PopOf takes its items (a loop's, one by
//     one: items it queues during its turn are its turn's to take; a
//     document's, one a turn), and EndTurn says what the turn cost;
//   - one at a time: Pop takes the next principal's first item, a turn of
//     cost 1.
//
// One owner: whoever keeps it guards it.

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "net/turn_keeper.h"

template <typename Item>
class TurnQueue {
  public:
    // head_start and shares: the keeper's (turn_keeper.h).
    explicit TurnQueue(int64_t head_start, const std::vector<TurnShare>& shares = {TurnShare{}})
        : keeper_(head_start, shares) {}

    // Adds item behind principal's others; kind: its class.
    void Push(const std::string& principal, Item item, int kind = 0) {
        auto [it, added] = lines_.try_emplace(principal);
        it->second.push_back(std::move(item));
        ++size_;
        keeper_.Ready(it->first, kind);
    }

    // The principal whose turn it is, copied into principal, which has its
    // turn until EndTurn; false when none has items.
    bool StartTurn(std::string& principal) {
        const std::string* next = keeper_.Next();
        if (next == nullptr) {
            return false;
        }
        principal = *next;
        return true;
    }
    // The oldest item of principal, which has its turn; false when it has
    // none left.
    bool PopOf(const std::string& principal, Item& item) {
        auto it = lines_.find(principal);
        if (it == lines_.end() || it->second.empty()) {
            return false;
        }
        item = std::move(it->second.front());
        it->second.pop_front();
        --size_;
        return true;
    }
    // principal's turn took cost: with items left it waits for its next one.
    void EndTurn(const std::string& principal, int64_t cost) {
        auto it = lines_.find(principal);
        if (it == lines_.end()) {
            return;  // cleared meanwhile
        }
        const bool more = !it->second.empty();
        keeper_.Served(principal, cost, more);
        if (!more) {
            lines_.erase(it);
        }
    }

    // The first item of the principal whose turn it is, a turn of cost 1.
    // Not empty.
    Item Pop() {
        std::string principal;
        const bool started = StartTurn(principal);
        assert(started);
        (void)started;
        Item item{};
        PopOf(principal, item);
        EndTurn(principal, 1);
        return item;
    }

    bool Empty() const { return size_ == 0; }
    size_t Size() const { return size_; }
    // Principals with items.
    size_t Principals() const { return lines_.size(); }
    // Forgets every item and principal.
    void Clear() {
        lines_.clear();
        keeper_.Clear();
        size_ = 0;
    }

  private:
    // Invariant: a principal is in lines_ exactly while the keeper has it
    // ready, which it is while it has items or has its turn; size_ is the
    // sum of the lines' sizes.
    std::unordered_map<std::string, std::deque<Item>> lines_;
    TurnKeeper keeper_;
    size_t size_ = 0;
};
