#pragma once

// ReadyTurns: the connections one event loop has ready, by principal (a
// logged-in user, else the address of anonymous connections), so that the
// loop serves principals in turn, each for a bounded slice, instead of
// connections (see event_loop.h). A principal's share of a loop's turns does
// not grow with the connections it opens: a user's or an address's flood
// delays another principal by a slice, not by every connection of the
// flood. The loop's thread only.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <unordered_map>

class ReadyTurns {
  public:
    // kAnonymous: connections without a session that have not been refused
    // (newcomers, logins); kRefused: those whose last request without a
    // session was refused (4xx, a 401 above all).
    enum Class { kRefused = 0, kAnonymous = 1, kLoggedIn = 2 };
    static constexpr int kClasses = 3;

    // Adds a ready connection behind its principal's others; a principal
    // that was not waiting for a turn goes behind the others of its class.
    void Push(uint64_t serial, const std::string& principal, Class kind);
    // The principal whose turn is next in kind, which then has its turn
    // (PopOf takes its connections) until EndTurn; false when none waits.
    bool StartTurn(Class kind, std::string& principal);
    // The oldest ready connection of the principal having its turn; false
    // when it has none left.
    bool PopOf(const std::string& principal, uint64_t& serial);
    // The principal's turn is over: with connections still ready it goes
    // behind the others of its class.
    void EndTurn(const std::string& principal);

    // Principals of a class waiting for a turn.
    size_t Waiting(Class kind) const { return order_[kind].size(); }
    bool Empty() const { return size_ == 0; }
    void Clear();

  private:
    struct Ready {
        std::deque<uint64_t> serials;
        Class kind = kAnonymous;
        bool in_turn = false;  // having its turn now (not in order_)
    };
    // Invariant: a principal is in by_principal_ exactly when it has ready
    // connections or is having its turn; in its class's order_ once exactly
    // when it has ready connections and is not having its turn. size_ counts
    // the ready connections.
    std::unordered_map<std::string, Ready> by_principal_;
    std::deque<std::string> order_[kClasses];  // by class, the next first
    size_t size_ = 0;
};
