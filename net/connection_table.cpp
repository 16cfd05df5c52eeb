#include "net/connection_table.h"

#include <cassert>

void ConnectionTable::Unrank(const std::string& address, const Peer& peer, Kind kind) {
    const std::map<uint64_t, int>& available = peer.available[kind];
    if (!available.empty()) {
        ranks_[kind].erase({available.size(), ~available.begin()->first, address});
    }
}

void ConnectionTable::Rank(const std::string& address, const Peer& peer, Kind kind) {
    const std::map<uint64_t, int>& available = peer.available[kind];
    if (!available.empty()) {
        ranks_[kind].emplace(available.size(), ~available.begin()->first, address);
    }
}

void ConnectionTable::Add(const std::string& address, uint64_t serial, int loop) {
    std::lock_guard<std::mutex> lock(mutex_);
    Peer& peer = peers_[address];
    Unrank(address, peer, kAnonymous);
    peer.available[kAnonymous].emplace(serial, loop);
    Rank(address, peer, kAnonymous);
    ++anonymous_;
    ++size_;
}

void ConnectionTable::Remove(const std::string& address, uint64_t serial) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = peers_.find(address);
    assert(it != peers_.end());
    if (it == peers_.end()) {
        return;
    }
    Peer& peer = it->second;
    Kind kind = kAnonymous;
    if (auto taken = peer.taken.find(serial); taken != peer.taken.end()) {
        kind = taken->second.kind;
        peer.taken.erase(taken);
        --taken_;
    } else {
        kind = peer.available[kAnonymous].count(serial) == 1 ? kAnonymous : kSession;
        assert(peer.available[kind].count(serial) == 1);
        Unrank(address, peer, kind);
        peer.available[kind].erase(serial);
        Rank(address, peer, kind);
    }
    anonymous_ -= kind == kAnonymous ? 1 : 0;
    --size_;
    if (peer.available[kAnonymous].empty() && peer.available[kSession].empty() &&
        peer.taken.empty()) {
        peers_.erase(it);
    }
}

void ConnectionTable::SetSession(const std::string& address, uint64_t serial, bool session) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = peers_.find(address);
    if (it == peers_.end()) {
        return;
    }
    Peer& peer = it->second;
    const Kind from = session ? kAnonymous : kSession;
    const Kind to = session ? kSession : kAnonymous;
    if (auto taken = peer.taken.find(serial); taken != peer.taken.end()) {
        if (taken->second.kind == from) {
            taken->second.kind = to;
            anonymous_ = session ? anonymous_ - 1 : anonymous_ + 1;
        }
        return;
    }
    auto entry = peer.available[from].find(serial);
    if (entry == peer.available[from].end()) {
        return;  // of that kind already
    }
    const int loop = entry->second;
    Unrank(address, peer, from);
    Unrank(address, peer, to);
    peer.available[from].erase(entry);
    peer.available[to].emplace(serial, loop);
    Rank(address, peer, from);
    Rank(address, peer, to);
    anonymous_ = session ? anonymous_ - 1 : anonymous_ + 1;
}

bool ConnectionTable::Choose(int only_loop, uint64_t before, uint64_t& serial, int& loop) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Anonymous connections first; one with a session only when none is
    // anonymous, even if every anonymous one is taken already.
    return ChooseOf(anonymous_ > 0 ? kAnonymous : kSession, only_loop, before, serial, loop);
}

bool ConnectionTable::ChooseOf(Kind kind, int only_loop, uint64_t before, uint64_t& serial,
                               int& loop) {
    // The first in rank. Restricted to one loop, the walk goes on past the
    // others' connections; that is the rare case of a server whose other
    // loops have not yet ended the connections they were asked to.
    for (auto rank = ranks_[kind].rbegin(); rank != ranks_[kind].rend(); ++rank) {
        const std::string address = std::get<2>(*rank);
        Peer& peer = peers_.at(address);
        std::map<uint64_t, int>& available = peer.available[kind];
        for (auto entry = available.begin(); entry != available.end(); ++entry) {
            if (entry->first >= before) {
                break;  // the rest are younger still
            }
            if (only_loop >= 0 && entry->second != only_loop) {
                continue;
            }
            serial = entry->first;
            loop = entry->second;
            Unrank(address, peer, kind);  // rank is no longer valid after this
            available.erase(entry);
            Rank(address, peer, kind);
            peer.taken.emplace(serial, TakenEntry{loop, kind});
            ++taken_;
            return true;
        }
    }
    return false;
}

void ConnectionTable::Release(const std::string& address, uint64_t serial) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = peers_.find(address);
    if (it == peers_.end()) {
        return;
    }
    Peer& peer = it->second;
    auto taken = peer.taken.find(serial);
    if (taken == peer.taken.end()) {
        return;
    }
    const Kind kind = taken->second.kind;
    Unrank(address, peer, kind);
    peer.available[kind].emplace(serial, taken->second.loop);
    Rank(address, peer, kind);
    peer.taken.erase(taken);
    --taken_;
}

size_t ConnectionTable::Taken() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return taken_;
}

size_t ConnectionTable::Size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return size_;
}
