#include "net/ready_turns.h"

#include <cassert>
#include <utility>

void ReadyTurns::Push(uint64_t serial, const std::string& address) {
    std::deque<uint64_t>& ready = by_address_[address];
    if (ready.empty()) {
        order_.push_back(address);
    }
    ready.push_back(serial);
    ++size_;
}

bool ReadyTurns::Pop(uint64_t& serial) {
    if (order_.empty()) {
        assert(size_ == 0);
        return false;
    }
    std::string address = std::move(order_.front());
    order_.pop_front();
    auto it = by_address_.find(address);
    assert(it != by_address_.end() && !it->second.empty());
    serial = it->second.front();
    it->second.pop_front();
    --size_;
    if (it->second.empty()) {
        by_address_.erase(it);
    } else {
        order_.push_back(std::move(address));
    }
    return true;
}

void ReadyTurns::Clear() {
    by_address_.clear();
    order_.clear();
    size_ = 0;
}
