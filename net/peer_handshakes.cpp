#include "net/peer_handshakes.h"

#include <cassert>

void PeerHandshakes::Add(const std::string& address) {
    std::lock_guard<std::mutex> lock(mutex_);
    ++counts_[address];
}

void PeerHandshakes::Remove(const std::string& address) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = counts_.find(address);
    assert(it != counts_.end() && it->second > 0);
    if (it != counts_.end() && --it->second == 0) {
        counts_.erase(it);
    }
}

int PeerHandshakes::Count(const std::string& address) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = counts_.find(address);
    return it != counts_.end() ? it->second : 0;
}
