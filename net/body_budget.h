#pragma once

// BodyBudget: bounds the bytes of request bodies that a server holds at once
// over all its connections: in memory for bodies read whole, on disk for
// bodies written into temporary files (one budget each). A body reserves
// room before it reads (and inflates) its bytes; one whose next piece does
// not fit leaves its socket unread until room comes free, under its usual
// deadlines.
//
// The room is shared so that no connection or user can take it from the
// others:
//   - a small body (a reservation of at most kSmallBodyBytes: every login and
//     most note routes) may always use a reserve of an eighth of the limit,
//     which larger bodies never take, so it finds room at once;
//   - a larger body draws on the rest (the shared part); while other bodies
//     wait for room, one body holds at most a quarter of the shared part and
//     one owner's (a user's) bodies together at most half, unless what it
//     takes beyond leaves enough for every body that waits;
//   - the oldest larger body may always reach its quarter: the others grow
//     only while that leaves it the room. So bodies that grow side by side
//     a piece at a time (each connection's body as it arrives) never hold
//     the whole shared part between them and wait for each other for good:
//     the oldest ends, and its room goes to the next oldest;
//   - a body that no other body competes with (none waits, no other larger
//     body holds any) may go beyond the shared part and even the limit, up
//     to the server's body size limit, so a body larger than the budget is
//     never stuck for good; small bodies keep their reserve beside it.
// So the bodies held at once take at most the limit, or one body and the
// reserve.

#include <cstdint>
#include <map>
#include <mutex>
#include <unordered_map>

// Largest reservation that counts as a small body.
constexpr int64_t kSmallBodyBytes = int64_t{1} << 20;

class BodyReservation;

class BodyBudget {
  public:
    explicit BodyBudget(int64_t limit) : limit_(limit) {}
    BodyBudget(const BodyBudget&) = delete;
    BodyBudget& operator=(const BodyBudget&) = delete;

    int64_t Used() const;
    void SetLimit(int64_t limit);

  private:
    friend class BodyReservation;
    // The parts of the limit (see the file comment).
    int64_t Reserve() const { return limit_ / 8; }
    int64_t Shared() const { return limit_ - Reserve(); }
    // Grows r to total bytes, or records what it waits for.
    bool Grow(BodyReservation& r, int64_t total);
    void Release(BodyReservation& r);
    // Under mutex_: what the owner's bodies hold (0 for no owner).
    int64_t OwnerHeld(int64_t owner) const;
    // Under mutex_: r no longer waits.
    void StopWaiting(BodyReservation& r);

    mutable std::mutex mutex_;  // guards everything below and the
                                // reservations' shares of it
    int64_t limit_;
    int64_t used_ = 0;
    int64_t large_used_ = 0;  // held by reservations beyond kSmallBodyBytes
    int64_t wanted_ = 0;      // what the waiting reservations asked for
    std::unordered_map<int64_t, int64_t> owner_held_;  // by owner >= 0
    // The reservations that hold room as larger bodies, oldest first.
    std::map<uint64_t, const BodyReservation*> large_order_;
    uint64_t next_order_ = 1;
};

// Room a body holds in a budget, given back when it ends. One thread uses a
// reservation at a time.
class BodyReservation {
  public:
    // owner: whose body it is, for the owner's share (a user id); -1 none.
    explicit BodyReservation(int64_t owner = -1) : owner_(owner) {}
    ~BodyReservation() { Clear(); }
    BodyReservation(const BodyReservation&) = delete;
    BodyReservation& operator=(const BodyReservation&) = delete;

    // Makes sure at least total bytes are held in budget; false (nothing
    // more held, the body counted as waiting) when the budget has no room
    // for it now.
    bool Ensure(BodyBudget& budget, int64_t total);
    int64_t Held() const { return held_; }
    // Gives the room back; the body waits no more.
    void Clear();

  private:
    friend class BodyBudget;
    BodyBudget* budget_ = nullptr;
    const int64_t owner_;
    int64_t held_ = 0;
    int64_t wanted_ = 0;  // bytes more it waits for; 0 when not waiting
    bool large_ = false;  // held counts as a larger body's
    uint64_t order_ = 0;  // its key in large_order_ while large_
};
