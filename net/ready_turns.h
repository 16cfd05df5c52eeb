#pragma once

// ReadyTurns: the anonymous connections one event loop has ready, served an
// address at a time in turn (see event_loop.h). An address's share of a
// loop's turns does not grow with the connections it opens: a flood from a
// few addresses delays a newcomer from another by a connection of each, not
// by every connection of the flood. The loop's thread only.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <unordered_map>

class ReadyTurns {
  public:
    // Adds a ready connection behind its address's others.
    void Push(uint64_t serial, const std::string& address);
    // Takes the oldest ready connection of the next address in turn, which
    // then goes behind the other addresses; false when none is ready.
    bool Pop(uint64_t& serial);
    size_t Size() const { return size_; }
    bool Empty() const { return size_ == 0; }
    void Clear();

  private:
    // Invariant: an address is in order_ once exactly when it has a ready
    // connection in by_address_; size_ counts them all.
    std::unordered_map<std::string, std::deque<uint64_t>> by_address_;
    std::deque<std::string> order_;  // the next address first
    size_t size_ = 0;
};
