/*
 * Picks the principal a loop serves next from one set per class, ordered by time served. Push puts
 * a principal in line and StartTurn takes it out; PopOf then hands over its connections, and
 * EndTurn adds the time spent and puts it back or forgets it.
 */
#include "net/ready_turns.h"

#include <algorithm>
#include <cassert>
#include <utility>

void ReadyTurns::Enqueue(const std::string& principal, Ready& ready) {
    // The key of by_principal_ stays where it is while the entry lives.
    ready.place = order_[ready.kind].emplace(ready.served_ns, arrivals_++, &principal).first;
}

void ReadyTurns::Push(uint64_t serial, const std::string& principal, Class kind) {
    auto [it, added] = by_principal_.try_emplace(principal);
    Ready& ready = it->second;
    // The class is fixed while the entry lives: a later Push with another kind leaves it. With the
    // clock at 500 and a credit of 100, the principal starts at 400.
    if (added) {
        ready.kind = kind;
        ready.served_ns = clock_[kind] - credit_ns_;
    }
    // During a turn the principal stays out of order_; EndTurn puts it back if connections are
    // left.
    if (ready.serials.empty() && !ready.in_turn) {
        Enqueue(it->first, ready);
    }
    ready.serials.push_back(serial);
    ++size_;
}

bool ReadyTurns::StartTurn(Class kind, std::string& principal) {
    if (order_[kind].empty()) {
        return false;
    }
    const Place next = *order_[kind].begin();
    order_[kind].erase(order_[kind].begin());
    principal = *std::get<2>(next);
    auto it = by_principal_.find(principal);
    assert(it != by_principal_.end() && !it->second.serials.empty() && !it->second.in_turn);
    it->second.in_turn = true;
    // The clock never goes back here: at 500, choosing a principal at 400 leaves it at 500.
    clock_[kind] = std::max(clock_[kind], it->second.served_ns);
    return true;
}

bool ReadyTurns::PopOf(const std::string& principal, uint64_t& serial) {
    auto it = by_principal_.find(principal);
    if (it == by_principal_.end() || it->second.serials.empty()) {
        return false;
    }
    assert(it->second.in_turn);
    serial = it->second.serials.front();
    it->second.serials.pop_front();
    --size_;
    return true;
}

void ReadyTurns::EndTurn(const std::string& principal, int64_t spent_ns) {
    auto it = by_principal_.find(principal);
    if (it == by_principal_.end()) {
        return;  // cleared meanwhile
    }
    Ready& ready = it->second;
    ready.in_turn = false;
    ready.served_ns += std::max<int64_t>(spent_ns, 0);
    if (ready.serials.empty()) {
        by_principal_.erase(it);
    } else {
        Enqueue(it->first, ready);
    }
}

void ReadyTurns::Clear() {
    by_principal_.clear();
    for (std::set<Place>& order : order_) {
        order.clear();
    }
    size_ = 0;
}
