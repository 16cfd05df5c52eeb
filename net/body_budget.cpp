#include "net/body_budget.h"

#include <algorithm>
#include <cassert>

int64_t BodyBudget::Used() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return used_;
}

void BodyBudget::SetLimit(int64_t limit) {
    std::lock_guard<std::mutex> lock(mutex_);
    limit_ = limit;
}

int64_t BodyBudget::OwnerHeld(int64_t owner) const {
    if (owner < 0) {
        return 0;
    }
    auto it = owner_held_.find(owner);
    return it != owner_held_.end() ? it->second : 0;
}

void BodyBudget::StopWaiting(BodyReservation& r) {
    wanted_ -= r.wanted_;
    r.wanted_ = 0;
}

bool BodyBudget::Grow(BodyReservation& r, int64_t total) {
    std::lock_guard<std::mutex> lock(mutex_);
    const int64_t bytes = total - r.held_;
    assert(bytes > 0 && used_ >= r.held_);
    const int64_t others_wanted = wanted_ - r.wanted_;
    bool granted = false;
    bool large = r.large_;
    // What the oldest larger body may still need to reach its quarter, which
    // the others leave it.
    const bool oldest = !large_order_.empty() && large_order_.begin()->second == &r;
    const int64_t oldest_needs =
        large_order_.empty() || oldest
            ? 0
            : std::max<int64_t>(Shared() / 4 - large_order_.begin()->second->held_, 0);
    if (total <= kSmallBodyBytes) {
        const int64_t small_used = used_ - large_used_;
        granted = used_ + bytes + oldest_needs <= limit_ || small_used + bytes <= Reserve();
    } else {
        large = true;
        const int64_t large_after = large_used_ + (r.large_ ? 0 : r.held_) + bytes;
        const int64_t others_large = large_used_ - (r.large_ ? r.held_ : 0);
        const int64_t room_after = std::min(Shared() - large_after, limit_ - used_ - bytes);
        const bool fits = room_after >= oldest_needs;
        const bool within_shares =
            total <= Shared() / 4 && OwnerHeld(r.owner_) + bytes <= Shared() / 2;
        // Nothing competes: no other larger body, none waiting, and the
        // small ones within their reserve.
        const bool alone = others_large == 0 && others_wanted == 0 && used_ - r.held_ <= Reserve();
        // The oldest reaches its quarter whatever its owner's share and the
        // others' wants: they wait for it.
        const bool oldest_within = (oldest || large_order_.empty()) && total <= Shared() / 4;
        granted =
            (fits && (within_shares || oldest_within || room_after >= others_wanted)) || alone;
    }
    if (!granted) {
        // What it waits for holds back the others' growth beyond their
        // shares.
        wanted_ += bytes - r.wanted_;
        r.wanted_ = bytes;
        return false;
    }
    StopWaiting(r);
    if (large && !r.large_) {
        large_used_ += r.held_;
        r.order_ = next_order_++;
        large_order_.emplace(r.order_, &r);
    }
    if (large) {
        large_used_ += bytes;
    }
    used_ += bytes;
    if (r.owner_ >= 0) {
        owner_held_[r.owner_] += bytes;
    }
    r.large_ = large;
    r.held_ = total;
    return true;
}

void BodyBudget::Release(BodyReservation& r) {
    std::lock_guard<std::mutex> lock(mutex_);
    StopWaiting(r);
    assert(r.held_ <= used_);
    used_ -= r.held_;
    if (r.large_) {
        large_used_ -= r.held_;
        large_order_.erase(r.order_);
        r.order_ = 0;
    }
    if (r.owner_ >= 0 && r.held_ > 0) {
        auto it = owner_held_.find(r.owner_);
        assert(it != owner_held_.end() && it->second >= r.held_);
        it->second -= r.held_;
        if (it->second == 0) {
            owner_held_.erase(it);
        }
    }
    r.held_ = 0;
    r.large_ = false;
}

bool BodyReservation::Ensure(BodyBudget& budget, int64_t total) {
    assert(budget_ == nullptr || budget_ == &budget);
    if (total <= held_) {
        return true;
    }
    budget_ = &budget;
    return budget.Grow(*this, total);
}

void BodyReservation::Clear() {
    if (budget_ != nullptr) {
        budget_->Release(*this);
    }
}
