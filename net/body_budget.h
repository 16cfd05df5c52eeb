#pragma once

// BodyBudget: bounds the bytes of request bodies that a server holds in
// memory at once, over all its connections. A connection reserves room
// before it reads (and inflates) body bytes; one whose next piece does not
// fit leaves its socket unread until room comes free, under its usual
// deadlines. So the bodies held at once take at most the limit, or a single
// body alone may take more (up to the server's body size limit): a body
// larger than the limit is never stuck for good.

#include <cstdint>
#include <mutex>

class BodyBudget {
  public:
    explicit BodyBudget(int64_t limit) : limit_(limit) {}
    BodyBudget(const BodyBudget&) = delete;
    BodyBudget& operator=(const BodyBudget&) = delete;

    // Reserves bytes more for a body that holds `held` bytes of the budget
    // already. Granted when the total stays within the limit, or when no
    // other body holds any.
    bool TryReserve(int64_t bytes, int64_t held);
    void Release(int64_t bytes);
    int64_t Used() const;
    void SetLimit(int64_t limit);

  private:
    mutable std::mutex mutex_;  // guards used_ and limit_
    int64_t used_ = 0;
    int64_t limit_;
};

// Room a body holds in a budget, given back when it ends.
class BodyReservation {
  public:
    BodyReservation() = default;
    ~BodyReservation() { Clear(); }
    BodyReservation(const BodyReservation&) = delete;
    BodyReservation& operator=(const BodyReservation&) = delete;

    // Makes sure at least total bytes are held in budget; false (nothing
    // more held) when the budget has no room now.
    bool Ensure(BodyBudget& budget, int64_t total);
    int64_t Held() const { return held_; }
    void Clear();

  private:
    BodyBudget* budget_ = nullptr;
    int64_t held_ = 0;
};
