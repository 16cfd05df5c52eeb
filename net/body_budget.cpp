#include "net/body_budget.h"

#include <algorithm>
#include <cassert>
#include <climits>

#include "net/room_shares.h"

namespace {

// A reservation tells the budget what it wrote once this many bytes more
// are written (or all it holds).
constexpr int64_t kWroteStep = int64_t{1} << 20;

}  // namespace

int64_t BodyBudget::Used() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return used_;
}

size_t BodyBudget::Waiting() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return line_.size();
}

int64_t BodyBudget::Limit() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return limit_;
}

void BodyBudget::SetLimit(int64_t limit) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        limit_ = limit;
        capacity_ = std::max<int64_t>(limit, 1);
    }
    if (signal_ != nullptr) {
        signal_->Notify();
    }
}

bool BodyBudget::OthersCompete(const BodyReservation& r, uint64_t before) const {
    auto own = shares_.find(r.principal_);
    const size_t own_sharing = own != shares_.end() && own->second.shared > 0 ? 1 : 0;
    if (sharing_ > own_sharing) {
        return true;
    }
    if (before == kLast) {
        const size_t own_in_line = in_line_.count(r.principal_);
        return in_line_.size() > own_in_line;
    }
    for (auto it = line_.begin(); it != line_.end() && it->first < before; ++it) {
        if (it->second.principal != r.principal_) {
            return true;
        }
    }
    return false;
}

int64_t BodyBudget::AheadOf(uint64_t before) const {
    if (before == kLast) {
        return line_total_;
    }
    int64_t ahead = 0;
    for (auto it = line_.begin(); it != line_.end() && it->first < before; ++it) {
        ahead += it->second.total;
    }
    return ahead;
}

int64_t BodyBudget::ProbeRoom() const {
    return probe_ ? probe_() : INT64_MAX;
}

bool BodyBudget::Capacity(const BodyReservation& r, int64_t total, int64_t room, int64_t& limit) {
    if (room == INT64_MAX) {
        limit = limit_;
    } else {
        limit = std::min(limit_, used_ - unwritten_ + room);
    }
    capacity_ = std::max<int64_t>(limit, 1);
    // What r would add to the bytes held and not written yet must fit.
    return room == INT64_MAX || unwritten_ + (total - r.held_) <= room;
}

bool BodyBudget::Place(const BodyReservation& r, int64_t total, int64_t limit, int64_t ahead,
                       bool competing, bool& in_reserve) const {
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
    const int64_t shared = Shared(limit);
    const int64_t reserve = Reserve(limit);
    const bool within_share = principal_shared + total <= shared / 2 || !competing;
    if (total <= kSmallBodyBytes) {
        // The reserve first: a request's small body there leaves the shared
        // part to the reply it builds (alone, if need be). Else the shared
        // part, while no larger body before it waits for it.
        if (reserve_without + total <= reserve && principal_reserve + total <= reserve / 8) {
            in_reserve = true;
            return true;
        }
        if (ahead == 0 && shared_without + total <= shared && within_share) {
            in_reserve = false;
            return true;
        }
        // Larger than the part it may use (a small budget): alone, as a
        // larger body.
        in_reserve = false;
        return ahead == 0 && shared_without == 0;
    }
    in_reserve = false;
    if (shared_without == 0 && ahead == 0) {
        return true;  // alone: up to its own size
    }
    return shared_without + ahead + total <= shared && within_share;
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
    unwritten_ -= r.held_ - r.written_;
    r.written_ = std::min(r.written_, total);
    unwritten_ += total - r.written_;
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
    if (!r.in_line_) {
        return;
    }
    auto it = line_.find(r.place_);
    assert(it != line_.end());
    line_total_ -= it->second.total;
    line_.erase(it);
    auto count = in_line_.find(r.principal_);
    assert(count != in_line_.end() && count->second > 0);
    if (--count->second == 0) {
        in_line_.erase(count);
    }
    r.in_line_ = false;
}

void BodyBudget::Forget(const std::string& principal) {
    auto it = shares_.find(principal);
    if (it != shares_.end() && it->second.shared == 0 && it->second.reserve == 0) {
        shares_.erase(it);
    }
}

bool BodyBudget::Admit(BodyReservation& r, int64_t total) {
    const int64_t room = ProbeRoom();
    std::lock_guard<std::mutex> lock(mutex_);
    assert(total > r.held_);
    if (r.place_ == 0) {
        r.place_ = next_place_++;
    }
    const bool large = total > kSmallBodyBytes;
    // A large body is left room by those before it in line; a small one
    // takes the shared part only while nobody else waits for it. Anyone
    // waiting competes for the shares.
    const int64_t own_wait = r.in_line_ ? line_.at(r.place_).total : 0;
    const int64_t ahead = large ? AheadOf(r.place_) : AheadOf(kLast) - own_wait;
    bool in_reserve = false;
    int64_t limit = 0;
    if (Capacity(r, total, room, limit) &&
        Place(r, total, limit, ahead, OthersCompete(r, kLast), in_reserve)) {
        LeaveLine(r);
        Take(r, total, in_reserve);
        return true;
    }
    // In line for what it lacks, keeping what it holds.
    LeaveLine(r);
    r.in_line_ = true;
    line_.emplace(r.place_, Waiter{r.principal_, total - r.held_});
    line_total_ += total - r.held_;
    ++in_line_[r.principal_];
    return false;
}

bool BodyBudget::Grow(BodyReservation& r, int64_t total) {
    const int64_t room = ProbeRoom();
    std::lock_guard<std::mutex> lock(mutex_);
    assert(!r.in_line_ && total > r.held_);
    if (r.place_ == 0) {
        r.place_ = next_place_++;
    }
    // Only the bodies that came before it: growing never takes their room,
    // and those after it wait for it.
    bool in_reserve = false;
    int64_t limit = 0;
    if (!Capacity(r, total, room, limit) ||
        !Place(r, total, limit, AheadOf(r.place_), OthersCompete(r, r.place_), in_reserve)) {
        return false;
    }
    Take(r, total, in_reserve);
    return true;
}

void BodyBudget::Shrink(BodyReservation& r, int64_t total) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        assert(!r.in_line_ && total >= 0 && total < r.held_);
        Take(r, total, r.in_reserve_);
        Forget(r.principal_);
    }
    // Room came back: those in line may fit now.
    if (signal_ != nullptr) {
        signal_->Notify();
    }
}

void BodyBudget::Wrote(BodyReservation& r, int64_t bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    assert(bytes >= r.written_ && bytes <= r.held_);
    unwritten_ -= bytes - r.written_;
    r.written_ = bytes;
}

bool BodyBudget::Squeezed(const BodyReservation& r) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const size_t own_in_line = in_line_.count(r.principal_);
    if ((r.held_ == 0 && !r.in_line_) || in_line_.size() <= own_in_line) {
        return false;  // it takes no room, or nobody else waits
    }
    // Each principal that holds room or waits for some shares what the
    // budget can hold; its stake counts what its bodies wait for.
    RoomShares shares(capacity_);
    for (const auto& [principal, share] : shares_) {
        shares.Add(principal, share.shared + share.reserve);
    }
    for (const auto& [place, waiter] : line_) {
        shares.Add(waiter.principal, waiter.total);
    }
    return shares.Yields(r.principal_);
}

bool BodyBudget::CouldHold(int64_t total) const {
    const int64_t room = ProbeRoom();
    if (room == INT64_MAX) {
        return true;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    return total <= used_ - unwritten_ + room;
}

std::string work_too_large_text(int64_t largest) {
    return "Error, the request needs more memory than the server gives one request (" +
           std::to_string(largest) + " bytes)";
}

int64_t BodyBudget::LargestWork() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return Shared(limit_);
}

void BodyBudget::Release(BodyReservation& r) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        LeaveLine(r);
        if (r.held_ > 0) {
            Take(r, 0, r.in_reserve_);
        }
        Forget(r.principal_);
    }
    // A body that left the line may have held back those after it.
    if (signal_ != nullptr) {
        signal_->Notify();
    }
}

BodyReservation::BodyReservation(BodyReservation&& other) noexcept
    : budget_(std::exchange(other.budget_, nullptr)),
      principal_(std::move(other.principal_)),
      held_(std::exchange(other.held_, 0)),
      written_(std::exchange(other.written_, 0)),
      in_reserve_(std::exchange(other.in_reserve_, false)),
      place_(std::exchange(other.place_, 0)),
      in_line_(std::exchange(other.in_line_, false)) {}

BodyReservation& BodyReservation::operator=(BodyReservation&& other) noexcept {
    if (this != &other) {
        Clear();
        budget_ = std::exchange(other.budget_, nullptr);
        principal_ = std::move(other.principal_);
        held_ = std::exchange(other.held_, 0);
        written_ = std::exchange(other.written_, 0);
        in_reserve_ = std::exchange(other.in_reserve_, false);
        place_ = std::exchange(other.place_, 0);
        in_line_ = std::exchange(other.in_line_, false);
    }
    return *this;
}

bool BodyReservation::Admit(BodyBudget& budget, int64_t total) {
    assert(budget_ == nullptr || budget_ == &budget);
    if (total <= held_) {
        return true;
    }
    budget_ = &budget;
    return budget.Admit(*this, total);
}

bool BodyReservation::Grow(BodyBudget& budget, int64_t total) {
    assert(!in_line_ && (budget_ == nullptr || budget_ == &budget));
    if (total <= held_) {
        return true;
    }
    budget_ = &budget;
    return budget.Grow(*this, total);
}

void BodyReservation::Shrink(int64_t total) {
    if (budget_ != nullptr && !in_line_ && total < held_) {
        budget_->Shrink(*this, std::max<int64_t>(total, 0));
    }
}

void BodyReservation::Wrote(int64_t bytes) {
    bytes = std::min(bytes, held_);
    if (budget_ == nullptr || bytes <= written_ ||
        (bytes - written_ < kWroteStep && bytes < held_)) {
        return;
    }
    budget_->Wrote(*this, bytes);
}

bool BodyReservation::Squeezed() const {
    return budget_ != nullptr && (held_ > 0 || in_line_) && budget_->Squeezed(*this);
}

void BodyReservation::Clear() {
    if (budget_ != nullptr && (held_ > 0 || in_line_)) {
        budget_->Release(*this);
    }
    place_ = 0;
}
