#pragma once

// ReadyTurns: the connections one event loop has ready, by principal (a
// logged-in user, else the address of anonymous connections), so that the
// loop serves principals in turn, each for a bounded slice, instead of
// connections (see event_loop.h). A principal's share of a loop's time does
// not grow with the connections it opens: a user's or an address's flood
// delays another principal by a slice, not by every connection of the
// flood.
//
// Turns go by the time each principal was served: within a class, the
// principal that has had the least time goes next, so one that keeps
// connections ready gets as much of the loop's time as the others, however
// little or much each of its steps takes. A principal that becomes ready
// starts a credit (a slice) ahead of the one served last: it goes before
// every principal that keeps connections ready, so a newcomer waits for the
// slice in progress, not for a round of every principal that is ready (a
// principal with little to do is served as it comes; one that stays ready
// then takes its turns as the others do). A principal that has nothing
// ready is forgotten: it banks no time.
//
// The loop's thread only.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>

class ReadyTurns {
  public:
    // credit_ns: how far ahead of the principal served last one that
    // becomes ready starts.
    explicit ReadyTurns(int64_t credit_ns = 0) : credit_ns_(credit_ns) {}

    // kAnonymous: connections without a session that have not been refused
    // (newcomers, logins); kRefused: those whose last request without a
    // session was refused (4xx, a 401 above all).
    enum Class { kRefused = 0, kAnonymous = 1, kLoggedIn = 2 };
    static constexpr int kClasses = 3;

    // Adds a ready connection behind its principal's others; a principal
    // that was not waiting for a turn starts at its class's time.
    void Push(uint64_t serial, const std::string& principal, Class kind);
    // The principal of kind whose turn is next (the least time served),
    // which then has its turn (PopOf takes its connections) until EndTurn;
    // false when none waits.
    bool StartTurn(Class kind, std::string& principal);
    // The oldest ready connection of the principal having its turn; false
    // when it has none left.
    bool PopOf(const std::string& principal, uint64_t& serial);
    // The principal's turn is over, having taken spent_ns: with connections
    // still ready it waits for its next turn.
    void EndTurn(const std::string& principal, int64_t spent_ns = 0);

    // Principals of a class waiting for a turn.
    size_t Waiting(Class kind) const { return order_[kind].size(); }
    bool Empty() const { return size_ == 0; }
    void Clear();

  private:
    // (time served, arrival, principal): the next first.
    using Place = std::tuple<int64_t, uint64_t, const std::string*>;
    struct Ready {
        std::deque<uint64_t> serials;
        Class kind = kAnonymous;
        bool in_turn = false;  // having its turn now (not in order_)
        int64_t served_ns = 0;
        std::set<Place>::iterator place;  // in order_[kind] while waiting
    };
    // Puts the principal in its class's order.
    void Enqueue(const std::string& principal, Ready& ready);

    // Invariant: a principal is in by_principal_ exactly when it has ready
    // connections or is having its turn; in its class's order_ once exactly
    // when it has ready connections and is not having its turn. size_ counts
    // the ready connections.
    std::unordered_map<std::string, Ready> by_principal_;
    std::set<Place> order_[kClasses];
    // By class, the time served of the principal whose turn came last: where
    // a principal that becomes ready starts.
    int64_t clock_[kClasses] = {};
    const int64_t credit_ns_;
    uint64_t arrivals_ = 0;
    size_t size_ = 0;
};
