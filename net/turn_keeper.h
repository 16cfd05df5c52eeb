#pragma once

// TurnKeeper: the order in which principals (a user, else an address) take
// turns at something they share: a loop's time, the workers' handlers, a
// document's lock, the room for loads. Each place tells the keeper when a
// principal has work ready, asks it whose turn is next, and tells it what
// each turn cost in the place's own unit (nanoseconds on a loop, one
// handler's turn, the microseconds a document's lock was the principal's,
// one load).
//
// Turns go by virtual time (start-time fair queuing):
//   - a principal that becomes ready starts at the larger of the keeper's
//     virtual time and its own last finish, less a head start: so leaving
//     earns nothing, and one that comes back cannot go ahead of those that
//     kept waiting for longer than its head start;
//   - the head start is at most one slice (the place's head_start, in its
//     unit), and no more than the time since its own last finish: a
//     newcomer waits for the turn in progress, not for a round of every
//     principal that keeps work ready, and one that keeps coming and going
//     gets no more than its share;
//   - the ready principal with the least start goes next (between equals,
//     the heavier, then the one that became ready first); a turn that cost c moves its
//     start to its finish, start + c / weight;
//   - the keeper's virtual time is the start of the last turn given (never
//     less); when nothing is ready it moves on to the last finish;
//   - a principal that has nothing ready is remembered until the virtual
//     time passes its finish by its head start (from then on its past no
//     longer bounds it), or while fewer than kMaxRemembered are; and always
//     while a turn of it is out (served, its cost to be corrected), so that
//     what a long turn used is charged however far the others' turns have
//     moved the time meanwhile.
//
// Classes: principals come in classes that share the keeper's time by
// weight, as principals share a class's: a tree of shares (Share), each a
// class of principals or a group of shares, each with its own virtual time
// and the same rule, but for one thing: a share counts only while it has
// work ready, so an idle one banks nothing and owes nothing (the shares
// split the time while both want it; a class that comes back starts at its
// group's time, so it goes next, and of classes that come back together the
// heavier goes first). Principals are the ones
// remembered: one cannot leave its class to shed what it owes. A keeper of
// one class is a plain fair queue.
//
// One owner: the place that keeps it guards it (a loop's thread, a lock).

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

// A share of a keeper's time: a class of principals (no share is part of
// it) or a group of shares.
struct TurnShare {
    int weight = 1;  // against the other shares of its group; divides TurnKeeper::kScale
    int group = -1;  // the index of the share it is part of; -1: none
};

class TurnKeeper {
  public:
    // A cost is counted in virtual time as cost * kScale / weight: weights
    // divide kScale.
    static constexpr int64_t kScale = 12;
    // Principals remembered with nothing ready, at most, by class: past
    // that the oldest are forgotten first.
    static constexpr size_t kMaxRemembered = size_t{1} << 16;

    using Share = TurnShare;

    // head_start: a slice, in the place's unit of cost. shares: the classes
    // and their groups, by index; by default one class, 0.
    explicit TurnKeeper(int64_t head_start, const std::vector<Share>& shares = {Share{}});
    TurnKeeper(const TurnKeeper&) = delete;
    TurnKeeper& operator=(const TurnKeeper&) = delete;

    // principal (of class kind, a share no other share is part of) has work
    // ready; nothing changes when it had already. weight: its share of its
    // class against the others' (divides kScale). A principal that comes
    // back in another class starts afresh there.
    void Ready(const std::string& principal, int kind = 0, int weight = 1);
    bool IsReady(const std::string& principal) const;
    // The ready principal whose turn is next; null when none is. The name
    // lives until the principal is forgotten.
    const std::string* Next() const;
    // Whether principal (ready) may have the next turn out of order: its
    // start is at most its head start after the next one's, in its class
    // and in each group above. Served so, it goes no further ahead than a
    // principal that comes may, and is charged as any turn.
    bool Due(const std::string& principal) const;
    // principal (ready) had a turn that cost cost; still_ready: it has more
    // work ready, and waits for its next turn. out: the turn is still out,
    // charged cost ahead, and Correct ends it: until then the principal is
    // remembered.
    void Served(const std::string& principal, int64_t cost, bool still_ready, bool out = false);
    // principal (ready) has nothing ready any more, without a turn.
    void Leave(const std::string& principal);
    // principal's turn, charged when it was given, cost delta more (less,
    // when negative) than that, as it turned out once it ended: its finish
    // moves by it, and so does its start when it waits for its next turn
    // (never to before the keeper's time). A place
    // whose turns' costs are known only at their end charges a slice ahead,
    // served out, and corrects it so: that ends one turn out. Nothing
    // changes for a principal forgotten (never the case for one with a
    // turn out).
    void Correct(const std::string& principal, int64_t delta);
    // Turns of principal out (served out and not corrected yet).
    int Out(const std::string& principal) const;

    bool Empty() const { return ready_ == 0; }
    // Principals ready.
    size_t ReadyCount() const { return ready_; }
    // Principals known: ready, or remembered.
    size_t Known() const { return principals_.size(); }
    // Forgets every principal; the virtual times stay.
    void Clear();

  private:
    // A min-heap of pointers to entries that keep their own place in it, so
    // that any one leaves in O(log n) and nothing is allocated per push:
    // Traits::Less orders two entries, Traits::Slot is an entry's place.
    template <typename Entry, typename Traits>
    class Heap {
      public:
        bool empty() const { return heap_.empty(); }
        size_t size() const { return heap_.size(); }
        Entry* top() const { return heap_.front(); }
        void push(Entry* entry) {
            heap_.push_back(entry);
            Up(heap_.size() - 1);
        }
        void erase(Entry* entry) {
            const size_t at = Traits::Slot(*entry);
            Entry* last = heap_.back();
            heap_.pop_back();
            if (last != entry) {
                Put(at, last);
                Up(at);
                Down(Traits::Slot(*last));
            }
        }
        void clear() { heap_.clear(); }

      private:
        void Put(size_t at, Entry* entry) {
            heap_[at] = entry;
            Traits::Slot(*entry) = at;
        }
        void Up(size_t at) {
            Entry* entry = heap_[at];
            while (at > 0 && Traits::Less(*entry, *heap_[(at - 1) / 2])) {
                Put(at, heap_[(at - 1) / 2]);
                at = (at - 1) / 2;
            }
            Put(at, entry);
        }
        void Down(size_t at) {
            Entry* entry = heap_[at];
            for (;;) {
                size_t child = 2 * at + 1;
                if (child >= heap_.size()) {
                    break;
                }
                if (child + 1 < heap_.size() && Traits::Less(*heap_[child + 1], *heap_[child])) {
                    ++child;
                }
                if (!Traits::Less(*heap_[child], *entry)) {
                    break;
                }
                Put(at, heap_[child]);
                at = child;
            }
            Put(at, entry);
        }

        std::vector<Entry*> heap_;
    };

    // A principal in its class, or a share in its group.
    struct Member {
        int64_t start = 0;
        int64_t finish = 0;
        uint64_t arrival = 0;  // between equal starts and weights, the first first
        int weight = 1;
        bool ready = false;
        bool served = false;  // finish is its last turn's
        size_t slot = 0;      // in its node's order, while ready
    };
    struct ByStart {
        static bool Less(const Member& a, const Member& b) {
            if (a.start != b.start) {
                return a.start < b.start;
            }
            return a.weight != b.weight ? a.weight > b.weight : a.arrival < b.arrival;
        }
        static size_t& Slot(Member& member) { return member.slot; }
    };
    struct Principal : Member {
        const std::string* name = nullptr;  // its key in principals_
        int node = 0;                       // its class's node
        bool idle = false;                  // in its node's idle heap
        int out = 0;                        // turns out: kept, not idle, while not ready
        int64_t forget_at = 0;              // ... until its time passes this
        size_t idle_slot = 0;
    };
    struct ByForgetting {
        static bool Less(const Principal& a, const Principal& b) {
            return a.forget_at < b.forget_at;
        }
        static size_t& Slot(Principal& principal) { return principal.idle_slot; }
    };
    // The top (node 0) or a share (node index + 1); as a member of its
    // group's node.
    struct Node : Member {
        int group = -1;  // its group's node; -1 for the top
        bool leaf = true;
        int64_t vtime = 0;
        int64_t last_finish = 0;
        Heap<Member, ByStart> order;  // ready members
        // Principals remembered with nothing ready, by when they are
        // forgotten (their finish and head start).
        Heap<Principal, ByForgetting> idle;
    };

    int64_t HeadStart(int weight) const { return head_start_ * kScale / weight; }
    // member becomes ready in node, at most head_start (virtual time)
    // before its time.
    void Join(Node& node, Member& member, int64_t head_start);
    // member, ready in node, had a turn that cost cost.
    void Charge(Node& node, Member& member, int64_t cost, bool still_ready);
    // member's last turn in node cost delta more.
    void Shift(Node& node, Member& member, int64_t delta);
    // member, ready in node, is ready no more.
    void Drop(Node& node, Member& member);
    // After node's order emptied: its time moves on to its last finish.
    void Rest(Node& node);
    // principal left its class's node: remembered, or forgotten at once;
    // kept out of the idle heap while a turn of it is out.
    void Remember(Node& node, Principal& principal);
    // Forgets the remembered principals of node whose time is past.
    void Prune(Node& node);
    void Forget(Principal& principal);

    const int64_t head_start_;
    std::vector<Node> nodes_;
    // Node-based: members and names stay where they are while they live.
    std::unordered_map<std::string, Principal> principals_;
    uint64_t arrivals_ = 0;
    size_t ready_ = 0;  // principals ready
};
