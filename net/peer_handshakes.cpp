/*
 * Keeps an address's entries and its (count, address) pair in step under one mutex: a change in
 * the number of entries swaps the old pair for the new, so TakeOldest finds the fullest address at
 * the set's end.
 */
#include "net/peer_handshakes.h"

#include <cassert>

void PeerHandshakes::Add(const std::string& address, uint64_t serial, int loop) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::map<uint64_t, Entry>& held = by_address_[address];
    // A new address has no pair yet; one going from 2 to 3 entries swaps {2, address} for {3,
    // address}.
    if (!held.empty()) {
        by_count_.erase({held.size(), address});
    }
    held.emplace(serial, Entry{loop, false});
    by_count_.emplace(held.size(), address);
}

void PeerHandshakes::Remove(const std::string& address, uint64_t serial) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = by_address_.find(address);
    assert(it != by_address_.end() && it->second.count(serial) == 1);
    if (it == by_address_.end()) {
        return;
    }
    by_count_.erase({it->second.size(), address});
    it->second.erase(serial);
    if (it->second.empty()) {
        by_address_.erase(it);
    } else {
        by_count_.emplace(it->second.size(), address);
    }
}

bool PeerHandshakes::TakeOldest(uint64_t& serial, int& loop) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Those taken are few (each is ended within a turn of its loop): the
    // walk past them is short.
    for (auto count = by_count_.rbegin(); count != by_count_.rend(); ++count) {
        // When all of this address's entries are taken, the walk goes on to the next pair; equal
        // counts go by address, last first.
        for (auto& [held_serial, entry] : by_address_.at(count->second)) {
            if (!entry.taken) {
                entry.taken = true;
                serial = held_serial;
                loop = entry.loop;
                return true;
            }
        }
    }
    return false;
}
