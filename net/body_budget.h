#pragma once

// BodyBudget: bounds the bytes that a server holds at once over all its
// connections for one kind of room: request bodies in memory, the files of
// bodies in the temporary folder, replies waiting for slow readers (one
// budget each). A body's room is a BodyReservation, which belongs to the
// body's request (or the reply) and is given back when it, and with it the
// bytes, ends.
//
// Room is taken as it is used: a body asks for more as its bytes arrive
// (Admit), and is granted it at once or waits in line for it, keeping what
// it holds; a reply is placed whole at once or not at all (Grow). A body
// that waits holding room could wait for another that does the same; the
// squeeze below ends that: the principal beyond its share yields.
//
// Every reservation has a place in the order the bodies asked: its first
// Admit or Grow gives it one. A body grows into room that bodies after it
// wait for, never into room that bodies before it wait for: so a growing
// body is never refused because of one that came after it, and a large
// body in line is never passed for good.
//
// The room is shared so that no body or principal (a logged-in user, else
// an address) can take it from the others:
//   - a small body (kSmallBodyBytes at most: every login and most note
//     routes) takes a reserve of an eighth of the limit first, which larger
//     bodies never take; one principal's small bodies hold at most an eighth
//     of the reserve, so a few principals cannot fill it; so a request's
//     own small body does not keep the large reply it builds from going
//     alone (below);
//   - larger bodies take the rest (the shared part), in the order they came:
//     one is admitted when every body before it in line still fits beside
//     it;
//   - while another principal holds room in the shared part or waits for
//     some (before the body, for one that grows), one principal's bodies
//     hold at most half of the shared part;
//   - a body larger than the shared part is admitted when no other body
//     holds room there, and may then go up to its own size (the server's
//     body size limit bounds it); small bodies keep their reserve beside it.
// So the bodies held at once take at most the limit, or one body and the
// reserve. While a body of another principal waits in line, each principal
// that holds room or waits for some has an even share of the limit; the
// one that holds the most beyond its share, counting what its own bodies
// wait for, is squeezed (Squeezed): its holders yield (the server asks its
// bodies to arrive faster, and a body of its that waits gives way), so that
// room held is room in use.
//
// A budget of files may be given the room of their file system (a probe:
// what may still be written there, beyond a margin kept for saves; see
// disk_room.h). Its limit is then at most what its holders have written
// and that room, and its parts shrink with it; room held and not written
// yet counts as taken from the file system, so the holders together never
// write past the margin, even one body alone.
//
// Any thread: one lock guards the budget and the reservations' shares of it;
// one thread uses a reservation at a time.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "net/room_signal.h"

// Largest reservation that counts as a small body: a body of up to 1 MiB
// with the work on it (a JSON body's parse and its strings: about three
// times a body of one long string), and a reply built of a few MiB.
constexpr int64_t kSmallBodyBytes = int64_t{4} << 20;

// The text of a 413 for a request whose work needs more than largest bytes
// (BodyBudget::LargestWork).
std::string work_too_large_text(int64_t largest);

class BodyReservation;

class BodyBudget {
  public:
    explicit BodyBudget(int64_t limit) : limit_(limit) {}
    BodyBudget(const BodyBudget&) = delete;
    BodyBudget& operator=(const BodyBudget&) = delete;

    // Bytes held, and bodies waiting in line for room.
    int64_t Used() const;
    size_t Waiting() const;
    int64_t Limit() const;
    void SetLimit(int64_t limit);
    // For a budget of files: what may still be written to their file
    // system (see the file comment). Set before the budget is used.
    void SetRoomProbe(std::function<int64_t()> probe) { probe_ = std::move(probe); }
    // Told whenever room is given back or the limit changes, for handlers
    // that wait for room (room_wait.h). Set before the budget is used.
    void SetSignal(RoomSignal* signal) { signal_ = signal; }
    // Whether a body of total bytes could be held if no other body held
    // room: a declared length is checked against it, never reserved.
    bool CouldHold(int64_t total) const;
    // The most a request's body and the work on it may hold at once: the
    // shared part, so that with the reserve beside it the budget's limit
    // holds. A body whose work needs more can never have its room.
    int64_t LargestWork() const;

  private:
    friend class BodyReservation;
    // What one principal holds.
    struct Share {
        int64_t shared = 0;   // in the shared part
        int64_t reserve = 0;  // in the reserve
    };
    // A body waiting in line, for total bytes more than it holds.
    struct Waiter {
        std::string principal;
        int64_t total = 0;
    };
    // A place after every body's.
    static constexpr uint64_t kLast = UINT64_MAX;

    // The parts of a limit (see the file comment).
    static int64_t Reserve(int64_t limit) { return limit / 8; }
    static int64_t Shared(int64_t limit) { return limit - Reserve(limit); }

    bool Admit(BodyReservation& r, int64_t total);
    bool Grow(BodyReservation& r, int64_t total);
    void Shrink(BodyReservation& r, int64_t total);
    void Wrote(BodyReservation& r, int64_t bytes);
    bool Squeezed(const BodyReservation& r) const;
    void Release(BodyReservation& r);
    // What the probe says may still be written (INT64_MAX without one).
    int64_t ProbeRoom() const;

    // REQUIRES: mutex_ held (for all below).
    // The limit while room bytes may still be written (kept as capacity_);
    // false when r may not hold total bytes whatever the others hold: the
    // file system has no room for what it would hold and has not written.
    bool Capacity(const BodyReservation& r, int64_t total, int64_t room, int64_t& limit);
    // Where r's total bytes would go within limit: true with in_reserve set
    // when they fit now. ahead: what the bodies in line before it ask for
    // (they are left that room); competing: another principal holds room in
    // the shared part or waits for some.
    bool Place(const BodyReservation& r, int64_t total, int64_t limit, int64_t ahead,
               bool competing, bool& in_reserve) const;
    // Whether another principal than r's holds room in the shared part, or
    // has a body in line before place before.
    bool OthersCompete(const BodyReservation& r, uint64_t before) const;
    // What the bodies in line before place before ask for in all.
    int64_t AheadOf(uint64_t before) const;
    // r now holds total bytes (in the reserve or the shared part).
    void Take(BodyReservation& r, int64_t total, bool in_reserve);
    void LeaveLine(BodyReservation& r);
    Share& ShareOf(const std::string& principal) { return shares_[principal]; }
    void Forget(const std::string& principal);

    std::function<int64_t()> probe_;  // set before use, then read only
    RoomSignal* signal_ = nullptr;    // likewise

    mutable std::mutex mutex_;  // guards everything below and the
                                // reservations' holdings
    int64_t limit_;
    int64_t capacity_ = limit_;  // the limit as the last Admit or Grow found it
    int64_t used_ = 0;
    int64_t unwritten_ = 0;    // held and not written yet (their Wrote)
    int64_t shared_used_ = 0;  // held in the shared part
    int64_t reserve_used_ = 0;
    // By principal, for those that hold room or wait in line.
    std::unordered_map<std::string, Share> shares_;
    // Principals that hold room in the shared part, and those with bodies in
    // line (and how many each).
    size_t sharing_ = 0;
    std::unordered_map<std::string, int> in_line_;
    std::map<uint64_t, Waiter> line_;  // bodies waiting, by place
    int64_t line_total_ = 0;           // what they ask for in all
    uint64_t next_place_ = 1;
};

// The room one body (or reply) holds in a budget: given back when it is
// destroyed or cleared. Moves with the bytes (from the loop that reads them
// to whoever holds the request), never copied.
class BodyReservation {
  public:
    // principal: whose body it is, for the shares ("" for none in tests).
    explicit BodyReservation(std::string principal = std::string())
        : principal_(std::move(principal)) {}
    ~BodyReservation() { Clear(); }
    BodyReservation(BodyReservation&& other) noexcept;
    BodyReservation& operator=(BodyReservation&& other) noexcept;
    BodyReservation(const BodyReservation&) = delete;
    BodyReservation& operator=(const BodyReservation&) = delete;

    // The body asks to hold total bytes in budget (more than it holds): it
    // holds them from now on (true), or it keeps what it holds and waits in
    // line for the rest (false) until a later Admit gets it. It keeps its
    // place in line from one try to the next.
    bool Admit(BodyBudget& budget, int64_t total);
    // The body holds total bytes in budget from now on, at once or not at
    // all: false when the budget has no room for it now (it keeps what it
    // holds). Never in line. A reservation keeps one budget.
    bool Grow(BodyBudget& budget, int64_t total);
    // The body holds no more than total bytes (0 or more) from now on: what
    // it held beyond goes back at once (its place in line stays, for a later
    // Admit or Grow). Nothing when it holds no more.
    void Shrink(int64_t total);
    // Bytes of the room now written to the file it is for (at most Held):
    // in a budget of files, room held and not written yet counts as taken
    // from the file system. Told in steps: the budget hears of it once a
    // MiB or at the end.
    void Wrote(int64_t bytes);
    // Whether another principal's body waits in line while this one's
    // principal holds the most of the budget (see the file comment). False
    // for a reservation that neither holds room nor waits for some.
    bool Squeezed() const;
    // Gives the room back, and the place in line.
    void Clear();

    int64_t Held() const { return held_; }
    bool InLine() const { return in_line_; }
    const std::string& Principal() const { return principal_; }

  private:
    friend class BodyBudget;
    BodyBudget* budget_ = nullptr;
    std::string principal_;
    int64_t held_ = 0;
    int64_t written_ = 0;      // of held_ (as told to the budget)
    bool in_reserve_ = false;  // held_ is in the reserve (a small body)
    uint64_t place_ = 0;       // in the order bodies asked; 0 none yet
    bool in_line_ = false;     // waits in line (at place_)
};
