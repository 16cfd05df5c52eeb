/*
 * Keeps a record of each connection under its serial, and from these the indexes that pick whose
 * place a newcomer takes. Enter and Leave are the only code that changes those indexes, so a
 * change of state runs Leave with the old state, then the change, then Enter. Choose reads the
 * result: the oldest closing connection, else the oldest available one of the top-ranked
 * principal. Public methods take the lock; the private helpers expect it held, since the mutex is
 * not recursive.
 */
#include "net/connection_table.h"

#include <cassert>

#include "foundation/handoff_jitter.h"

// The prefix keeps addresses and users apart in one map: user 42 is "u42", and no address key
// starts with "u".
std::string ConnectionTable::AddressKey(const std::string& address) {
    std::string key = "a";
    key += address;
    return key;
}

std::string ConnectionTable::UserKey(int64_t user) {
    std::string key = "u";
    key += std::to_string(user);
    return key;
}

ConnectionTable::Ranking ConnectionTable::RankOf(const std::string& key,
                                                 const Principal& principal) {
    // Complementing turns age into size: serial 4 gives a greater value than serial 7, so the
    // older one sorts last. The key in the tuple keeps principals with equal places and no
    // available connection from merging in the set.
    const uint64_t oldest = principal.available.empty() ? 0 : ~principal.available.begin()->first;
    return {principal.places, oldest, key};
}

void ConnectionTable::Enter(uint64_t serial, const Entry& entry) {
    assert(!(entry.closing && entry.arriving));
    if (entry.closing) {
        // A closing connection that is taken sits in no index, so it cannot be chosen twice;
        // Release puts it back here.
        if (!entry.taken) {
            closing_.emplace(serial, entry.loop);
        }
        return;
    }
    Principal& principal = principals_[entry.principal];
    // The rank is found by value, so the old one must go before places or available change. A
    // principal just created has none yet.
    if (principal.places > 0) {
        ranks_.erase(RankOf(entry.principal, principal));
    }
    ++principal.places;
    if (!entry.taken && !entry.arriving) {
        principal.available.emplace(serial, entry.loop);
    }
    ranks_.insert(RankOf(entry.principal, principal));
}

// Needs the entry exactly as Enter last saw it; a flag or principal changed beforehand would leave
// stale index data behind.
void ConnectionTable::Leave(uint64_t serial, const Entry& entry) {
    if (entry.closing) {
        closing_.erase(serial);
        return;
    }
    auto it = principals_.find(entry.principal);
    assert(it != principals_.end() && it->second.places > 0);
    Principal& principal = it->second;
    ranks_.erase(RankOf(entry.principal, principal));
    --principal.places;
    // Does nothing for a taken or arriving entry, which was not put there.
    principal.available.erase(serial);
    if (principal.places == 0) {
        assert(principal.available.empty());
        principals_.erase(it);
        return;
    }
    ranks_.insert(RankOf(entry.principal, principal));
}

void ConnectionTable::Arrive(uint64_t serial, const std::string& address, int loop) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto [it, added] = entries_.try_emplace(serial);
    assert(added);
    Entry& entry = it->second;
    entry.address = address;
    entry.principal = AddressKey(address);
    entry.loop = loop;
    entry.arriving = true;
    ++arriving_;
    Enter(serial, entry);
}

void ConnectionTable::Add(uint64_t serial, const std::string& address, int loop) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto [it, added] = entries_.try_emplace(serial);
    Entry& entry = it->second;
    if (!added) {
        // It arrived: held now, and it may go.
        assert(entry.arriving && entry.address == address && entry.loop == loop);
        Leave(serial, entry);
        entry.arriving = false;
        --arriving_;
        Enter(serial, entry);
        return;
    }
    entry.address = address;
    entry.principal = AddressKey(address);
    entry.loop = loop;
    Enter(serial, entry);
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
    Leave(serial, it->second);
    // The counters follow the entry's flags, so they are settled before the entry is erased.
    if (it->second.taken) {
        --taken_;
    }
    if (it->second.arriving) {
        --arriving_;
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
    // The address stays in the entry, so a connection can go back to counting for it when the user
    // is gone.
    std::string principal = user >= 0 ? UserKey(user) : AddressKey(entry.address);
    if (entry.principal == principal) {
        return;
    }
    Leave(serial, entry);
    entry.principal = std::move(principal);
    Enter(serial, entry);
}

void ConnectionTable::SetClosing(uint64_t serial) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = entries_.find(serial);
    if (it == entries_.end() || it->second.closing) {
        return;
    }
    Entry& entry = it->second;
    Leave(serial, entry);
    entry.closing = true;
    Enter(serial, entry);
}

// Example: with A at 3 places and oldest 7, B at 3 and oldest 4, and C at 2 and oldest 1, B ranks
// last and 4 is returned if before is above 4. Zero means none, so no connection may have serial
// 0.
uint64_t ConnectionTable::Candidate(uint64_t before) const {
    if (ranks_.empty()) {
        return 0;
    }
    // The greatest rank: of the principals holding the most, the one whose
    // oldest that may go is the oldest. When none of them has one that may
    // go, or that one came after the newcomer, none of theirs may go, and a
    // smaller principal gives up nothing for them.
    const uint64_t oldest = std::get<1>(*ranks_.rbegin());
    return oldest != 0 && ~oldest < before ? ~oldest : 0;
}

bool ConnectionTable::Choose(uint64_t before, uint64_t& serial, int& loop, bool& soon) {
    QB_HANDOFF("table choose");
    std::lock_guard<std::mutex> lock(mutex_);
    uint64_t chosen = 0;
    if (!closing_.empty() && closing_.begin()->first < before) {
        chosen = closing_.begin()->first;
    } else {
        chosen = Candidate(before);
    }
    if (chosen == 0) {
        soon = taken_ > 0 || arriving_ > 0;
        return false;
    }
    Entry& entry = entries_.at(chosen);
    // The entry keeps its place but leaves the available ones, so the next call finds another.
    Leave(chosen, entry);
    entry.taken = true;
    Enter(chosen, entry);
    ++taken_;
    serial = chosen;
    loop = entry.loop;
    return true;
}

void ConnectionTable::Release(uint64_t serial) {
    QB_HANDOFF("table release");
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = entries_.find(serial);
    // A connection that ended meanwhile, or was not taken, is left alone, so taken_ drops once per
    // taking.
    if (it == entries_.end() || !it->second.taken) {
        return;
    }
    Leave(serial, it->second);
    it->second.taken = false;
    Enter(serial, it->second);
    --taken_;
}

size_t ConnectionTable::Taken() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return taken_;
}

size_t ConnectionTable::Arriving() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return arriving_;
}

size_t ConnectionTable::Size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_.size();
}

size_t ConnectionTable::PlacesOf(const std::string& key) const {
    auto it = principals_.find(key);
    return it != principals_.end() ? it->second.places : 0;
}

size_t ConnectionTable::UserPlaces(int64_t user) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return PlacesOf(UserKey(user));
}

size_t ConnectionTable::AddressPlaces(const std::string& address) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return PlacesOf(AddressKey(address));
}
