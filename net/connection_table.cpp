#include "net/connection_table.h"

#include <cassert>

#include "foundation/handoff_jitter.h"

void ConnectionTable::Unrank(const std::string& principal, const Available& available) {
    if (!available.empty()) {
        ranks_.erase({available.size(), ~available.begin()->first, principal});
    }
}

void ConnectionTable::Rank(const std::string& principal, const Available& available) {
    if (!available.empty()) {
        ranks_.emplace(available.size(), ~available.begin()->first, principal);
    }
}

void ConnectionTable::Withdraw(uint64_t serial, const Entry& entry) {
    if (entry.closing) {
        closing_.erase(serial);
        return;
    }
    auto it = principals_.find(entry.principal);
    assert(it != principals_.end());
    Available& available = it->second;
    Unrank(entry.principal, available);
    available.erase(serial);
    Rank(entry.principal, available);
    if (available.empty()) {
        principals_.erase(it);
    }
}

void ConnectionTable::Offer(uint64_t serial, const Entry& entry) {
    if (entry.closing) {
        closing_.emplace(serial, entry.loop);
        return;
    }
    Available& available = principals_[entry.principal];
    Unrank(entry.principal, available);
    available.emplace(serial, entry.loop);
    Rank(entry.principal, available);
}

void ConnectionTable::Add(uint64_t serial, const std::string& address, int loop) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto [it, added] = entries_.try_emplace(serial);
    assert(added);
    it->second.principal = AddressKey(address);
    it->second.address = address;
    it->second.loop = loop;
    Offer(serial, it->second);
}

void ConnectionTable::Remove(uint64_t serial) {
    // The loops meet here: an acceptor may be choosing this connection.
    QB_HANDOFF("table remove");
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = entries_.find(serial);
    assert(it != entries_.end());
    if (it == entries_.end()) {
        return;
    }
    if (it->second.taken) {
        --taken_;
    } else {
        Withdraw(serial, it->second);
    }
    entries_.erase(it);
}

void ConnectionTable::SetUser(uint64_t serial, int64_t user) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = entries_.find(serial);
    if (it == entries_.end()) {
        return;
    }
    Entry& entry = it->second;
    std::string principal = user >= 0 ? UserKey(user) : AddressKey(entry.address);
    if (entry.principal == principal) {
        return;
    }
    if (!entry.taken) {
        Withdraw(serial, entry);
    }
    entry.principal = std::move(principal);
    if (!entry.taken) {
        Offer(serial, entry);
    }
}

void ConnectionTable::SetClosing(uint64_t serial) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = entries_.find(serial);
    if (it == entries_.end() || it->second.closing) {
        return;
    }
    Entry& entry = it->second;
    if (!entry.taken) {
        Withdraw(serial, entry);
    }
    entry.closing = true;
    if (!entry.taken) {
        Offer(serial, entry);
    }
}

bool ConnectionTable::Choose(uint64_t before, uint64_t& serial, int& loop) {
    QB_HANDOFF("table choose");
    std::lock_guard<std::mutex> lock(mutex_);
    auto take = [&](uint64_t chosen) {
        Entry& entry = entries_.at(chosen);
        Withdraw(chosen, entry);
        entry.taken = true;
        ++taken_;
        serial = chosen;
        loop = entry.loop;
        return true;
    };
    if (!closing_.empty() && closing_.begin()->first < before) {
        return take(closing_.begin()->first);
    }
    // The first in rank whose oldest came before the newcomer. A principal
    // whose oldest came after it (accepted meanwhile on a quicker loop) has
    // no older one either.
    for (auto rank = ranks_.rbegin(); rank != ranks_.rend(); ++rank) {
        const uint64_t oldest = ~std::get<1>(*rank);
        if (oldest < before) {
            return take(oldest);
        }
    }
    return false;
}

void ConnectionTable::Release(uint64_t serial) {
    QB_HANDOFF("table release");
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = entries_.find(serial);
    if (it == entries_.end() || !it->second.taken) {
        return;
    }
    it->second.taken = false;
    --taken_;
    Offer(serial, it->second);
}

size_t ConnectionTable::Taken() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return taken_;
}

size_t ConnectionTable::Size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_.size();
}

size_t ConnectionTable::PlacesOf(const std::string& principal) const {
    size_t places = 0;
    for (const auto& [serial, entry] : entries_) {
        places += entry.principal == principal && !entry.closing ? 1 : 0;
    }
    return places;
}

size_t ConnectionTable::UserPlaces(int64_t user) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return PlacesOf(UserKey(user));
}

size_t ConnectionTable::AddressPlaces(const std::string& address) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return PlacesOf(AddressKey(address));
}
