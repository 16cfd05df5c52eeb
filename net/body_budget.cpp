#include "net/body_budget.h"

#include <cassert>

bool BodyBudget::TryReserve(int64_t bytes, int64_t held) {
    std::lock_guard<std::mutex> lock(mutex_);
    assert(bytes >= 0 && held >= 0 && held <= used_);
    if (used_ + bytes > limit_ && used_ != held) {
        return false;
    }
    used_ += bytes;
    return true;
}

void BodyBudget::Release(int64_t bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    assert(bytes >= 0 && bytes <= used_);
    used_ -= bytes;
}

int64_t BodyBudget::Used() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return used_;
}

void BodyBudget::SetLimit(int64_t limit) {
    std::lock_guard<std::mutex> lock(mutex_);
    limit_ = limit;
}

bool BodyReservation::Ensure(BodyBudget& budget, int64_t total) {
    assert(budget_ == nullptr || budget_ == &budget);
    if (total <= held_) {
        return true;
    }
    if (!budget.TryReserve(total - held_, held_)) {
        return false;
    }
    budget_ = &budget;
    held_ = total;
    return true;
}

void BodyReservation::Clear() {
    if (budget_ != nullptr && held_ > 0) {
        budget_->Release(held_);
    }
    held_ = 0;
}
