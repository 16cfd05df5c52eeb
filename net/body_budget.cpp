#include "net/body_budget.h"

#include <algorithm>
#include <cassert>

int64_t BodyBudget::Used() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return used_;
}

size_t BodyBudget::Waiting() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return line_.size();
}

void BodyBudget::SetLimit(int64_t limit) {
    std::lock_guard<std::mutex> lock(mutex_);
    limit_ = limit;
}

bool BodyBudget::OthersCompete(const BodyReservation& r) const {
    auto own = shares_.find(r.principal_);
    const size_t own_sharing = own != shares_.end() && own->second.shared > 0 ? 1 : 0;
    if (sharing_ > own_sharing) {
        return true;
    }
    const size_t own_in_line = in_line_.count(r.principal_);
    return in_line_.size() > own_in_line;
}

int64_t BodyBudget::AheadOf(uint64_t order) const {
    if (order == 0) {
        return line_total_;
    }
    int64_t ahead = 0;
    for (auto it = line_.begin(); it != line_.end() && it->first < order; ++it) {
        ahead += it->second.total;
    }
    return ahead;
}

bool BodyBudget::Place(const BodyReservation& r, int64_t total, int64_t ahead,
                       bool& in_reserve) const {
    // What the budget and r's principal hold without r.
    const int64_t own_held_shared = r.in_reserve_ ? 0 : r.held_;
    const int64_t own_held_reserve = r.in_reserve_ ? r.held_ : 0;
    const int64_t shared_without = shared_used_ - own_held_shared;
    const int64_t reserve_without = reserve_used_ - own_held_reserve;
    int64_t principal_shared = 0;
    int64_t principal_reserve = 0;
    if (auto it = shares_.find(r.principal_); it != shares_.end()) {
        principal_shared = it->second.shared - own_held_shared;
        principal_reserve = it->second.reserve - own_held_reserve;
    }
    const bool within_share = principal_shared + total <= Shared() / 2 || !OthersCompete(r);
    if (total <= kSmallBodyBytes) {
        // The shared part while no larger body waits for it, else the
        // reserve.
        if (line_.empty() && shared_without + total <= Shared() && within_share) {
            in_reserve = false;
            return true;
        }
        if (reserve_without + total <= Reserve() && principal_reserve + total <= Reserve() / 8) {
            in_reserve = true;
            return true;
        }
        // Larger than the part it may use (a small budget): alone, as a
        // larger body.
        in_reserve = false;
        return line_.empty() && shared_without == 0;
    }
    in_reserve = false;
    if (shared_without == 0 && ahead == 0) {
        return true;  // alone: up to its own size
    }
    return shared_without + ahead + total <= Shared() && within_share;
}

void BodyBudget::Take(BodyReservation& r, int64_t total, bool in_reserve) {
    Share& share = ShareOf(r.principal_);
    const bool was_sharing = share.shared > 0;
    if (r.in_reserve_) {
        reserve_used_ -= r.held_;
        share.reserve -= r.held_;
    } else {
        shared_used_ -= r.held_;
        share.shared -= r.held_;
    }
    used_ += total - r.held_;
    if (in_reserve) {
        reserve_used_ += total;
        share.reserve += total;
    } else {
        shared_used_ += total;
        share.shared += total;
    }
    const bool sharing = share.shared > 0;
    if (sharing != was_sharing) {
        sharing_ += sharing ? 1 : -1;
    }
    r.held_ = total;
    r.in_reserve_ = in_reserve;
    assert(used_ == shared_used_ + reserve_used_ && shared_used_ >= 0 && reserve_used_ >= 0);
}

void BodyBudget::LeaveLine(BodyReservation& r) {
    if (r.order_ == 0) {
        return;
    }
    auto it = line_.find(r.order_);
    assert(it != line_.end());
    line_total_ -= it->second.total;
    line_.erase(it);
    auto count = in_line_.find(r.principal_);
    assert(count != in_line_.end() && count->second > 0);
    if (--count->second == 0) {
        in_line_.erase(count);
    }
    r.order_ = 0;
}

void BodyBudget::Forget(const std::string& principal) {
    auto it = shares_.find(principal);
    if (it != shares_.end() && it->second.shared == 0 && it->second.reserve == 0) {
        shares_.erase(it);
    }
}

bool BodyBudget::Admit(BodyReservation& r, int64_t total) {
    std::lock_guard<std::mutex> lock(mutex_);
    assert(r.held_ == 0);
    const bool large = total > kSmallBodyBytes;
    bool in_reserve = false;
    if (Place(r, total, large ? AheadOf(r.order_) : 0, in_reserve)) {
        LeaveLine(r);
        Take(r, total, in_reserve);
        return true;
    }
    if (large && r.order_ == 0) {
        r.order_ = next_order_++;
        line_.emplace(r.order_, Waiter{r.principal_, total});
        line_total_ += total;
        ++in_line_[r.principal_];
    }
    return false;
}

bool BodyBudget::Grow(BodyReservation& r, int64_t total) {
    std::lock_guard<std::mutex> lock(mutex_);
    assert(r.order_ == 0 && total > r.held_);
    bool in_reserve = false;
    // Every body in line comes first: growing never takes their room.
    if (!Place(r, total, AheadOf(0), in_reserve)) {
        return false;
    }
    Take(r, total, in_reserve);
    return true;
}

void BodyBudget::Release(BodyReservation& r) {
    std::lock_guard<std::mutex> lock(mutex_);
    LeaveLine(r);
    if (r.held_ > 0) {
        Take(r, 0, r.in_reserve_);
    }
    Forget(r.principal_);
}

BodyReservation::BodyReservation(BodyReservation&& other) noexcept
    : budget_(std::exchange(other.budget_, nullptr)),
      principal_(std::move(other.principal_)),
      held_(std::exchange(other.held_, 0)),
      in_reserve_(std::exchange(other.in_reserve_, false)),
      order_(std::exchange(other.order_, 0)) {}

BodyReservation& BodyReservation::operator=(BodyReservation&& other) noexcept {
    if (this != &other) {
        Clear();
        budget_ = std::exchange(other.budget_, nullptr);
        principal_ = std::move(other.principal_);
        held_ = std::exchange(other.held_, 0);
        in_reserve_ = std::exchange(other.in_reserve_, false);
        order_ = std::exchange(other.order_, 0);
    }
    return *this;
}

bool BodyReservation::Admit(BodyBudget& budget, int64_t total) {
    assert(held_ == 0 && (budget_ == nullptr || budget_ == &budget));
    if (total <= 0) {
        return true;
    }
    budget_ = &budget;
    return budget.Admit(*this, total);
}

bool BodyReservation::Grow(int64_t total) {
    assert(budget_ != nullptr && held_ > 0);
    if (total <= held_) {
        return true;
    }
    return budget_->Grow(*this, total);
}

void BodyReservation::Clear() {
    if (budget_ != nullptr && (held_ > 0 || order_ != 0)) {
        budget_->Release(*this);
    }
}
