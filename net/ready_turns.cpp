#include "net/ready_turns.h"

#include <cassert>
#include <utility>

void ReadyTurns::Push(uint64_t serial, const std::string& principal, Class kind) {
    auto [it, added] = by_principal_.try_emplace(principal);
    Ready& ready = it->second;
    if (added) {
        ready.kind = kind;
    }
    if (ready.serials.empty() && !ready.in_turn) {
        order_[ready.kind].push_back(principal);
    }
    ready.serials.push_back(serial);
    ++size_;
}

bool ReadyTurns::StartTurn(Class kind, std::string& principal) {
    if (order_[kind].empty()) {
        return false;
    }
    principal = std::move(order_[kind].front());
    order_[kind].pop_front();
    auto it = by_principal_.find(principal);
    assert(it != by_principal_.end() && !it->second.serials.empty() && !it->second.in_turn);
    it->second.in_turn = true;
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

void ReadyTurns::EndTurn(const std::string& principal) {
    auto it = by_principal_.find(principal);
    if (it == by_principal_.end()) {
        return;  // cleared meanwhile
    }
    it->second.in_turn = false;
    if (it->second.serials.empty()) {
        by_principal_.erase(it);
    } else {
        order_[it->second.kind].push_back(principal);
    }
}

void ReadyTurns::Clear() {
    by_principal_.clear();
    for (std::deque<std::string>& order : order_) {
        order.clear();
    }
    size_ = 0;
}
