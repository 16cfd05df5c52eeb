#pragma once

// RoomShares: the one rule for room that principals (a logged-in user, else
// an address) share when it is short. Each principal that holds room or asks
// for some has an even share of what can be held; its stake is what it
// holds and what it asks for. The principal whose stake is the most beyond
// its share yields first; one within its share never has to. The body,
// reply and disk budgets (body_budget.h) and the open-document bound
// (server/open_document_table.h) each say what yielding means for them.
//
// A value made under its owner's lock for one decision, then dropped.

#include <algorithm>
#include <cstdint>
#include <string>
#include <unordered_map>

class RoomShares {
  public:
    explicit RoomShares(int64_t capacity) : capacity_(capacity) {}

    // principal's stake grows by bytes; with 0 it counts as a sharer only.
    void Add(const std::string& principal, int64_t bytes) { stakes_[principal] += bytes; }

    int64_t Share() const {
        return capacity_ / static_cast<int64_t>(std::max<size_t>(stakes_.size(), 1));
    }
    // What principal's stake passes its share by (negative within it).
    int64_t Beyond(const std::string& principal) const { return Stake(principal) - Share(); }
    // Whether principal yields first: beyond its share, and no other's stake
    // is larger (those level with it yield too).
    bool Yields(const std::string& principal) const {
        const int64_t own = Stake(principal);
        if (own <= Share()) {
            return false;
        }
        return std::none_of(stakes_.begin(), stakes_.end(),
                            [own](const auto& stake) { return stake.second > own; });
    }

  private:
    int64_t Stake(const std::string& principal) const {
        auto it = stakes_.find(principal);
        return it == stakes_.end() ? 0 : it->second;
    }

    int64_t capacity_;
    std::unordered_map<std::string, int64_t> stakes_;
};
