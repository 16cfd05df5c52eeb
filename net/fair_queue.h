#pragma once

// FairQueue: the queue between the server's loops and its workers, fair
// between users.
//
// Each item (a request) comes with its user's key: the session's user, or
// the peer's address for a request without a session. Per key the queue
// keeps a FIFO of items waiting for a worker and a FIFO of items held. The
// workers take the front waiting item of each key that has one in turn
// (round robin), so a key's request waits behind at most one item of each
// other key, however many the others queued. A key that had nothing
// waiting or in work (a user with one request now and then) takes its turn
// before the keys that keep items in the queue, behind others such only:
// it waits for the items in work, not for a round of every busy key.
//
// Keys come in two classes: logged-in users (preferred) and anonymous
// addresses. When both have items waiting, the workers take a preferred
// key's item first, and an anonymous one after every kPreferredRun
// preferred takes (those made while no anonymous item waited count), so a
// flood of anonymous requests from many addresses delays other logins but
// not the work of users already logged in, and a login is never starved by
// logged-in work, nor waits behind it when it comes alone.
//
// A key's outstanding items (waiting, plus taken and not yet Done) are at
// most the cap: one pushed past it is held, untimed, until one of the key's
// items is Done, which lets the first held item into waiting (its wait
// starts then). So one key's load costs the others no worker beyond the cap
// and no wait beyond a turn.
//
// An item pushed first (a request that had its turn and comes back holding
// what it was granted, a resumed park) goes before its key's other items,
// behind those pushed first before it, and is timed even while held: others
// may wait for what it holds. So the items pushed first of a key wait, and
// expire, in the order they came.
//
// Each item belongs to a group (the loop whose connection waits for it).
// Closing a group (its loop drains) gives its items back and refuses its
// pushes from then on. An item may also be taken out one by one by the id
// it was pushed with (Remove: its connection went). Items move: the queue
// owns what it holds, and gives it back by its results. Bounds: an id is in
// the queue once at most, and the server pushes one request per connection
// at most, so items and keys are bounded by the connection table.
//
// Any thread may call every method. The mutex is a leaf: nothing is called
// out and no other lock is taken while it is held. Items leave the queue by
// the methods' results, so an item's last reference is never dropped under
// the lock.

#include <algorithm>
#include <cassert>
#include <climits>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "foundation/handoff_jitter.h"

template <typename Item>
class FairQueue {
  public:
    // Preferred takes in a row at most while anonymous items wait.
    static constexpr int kPreferredRun = 3;

    // Where Push put an item.
    enum class Placed {
        kWaiting,  // waiting for a worker
        kHeld,     // held: its key has the cap outstanding
        kRefused,  // the queue has stopped or the group closed: the item stays the caller's
    };
    // An item Take gave a worker: its key (for Done) and since when it waited.
    struct Taken {
        Item item{};
        std::string key;
        int64_t since_ms = 0;
    };

    // cap: outstanding items of one key at most (1 or more); groups: the
    // groups 0 .. groups - 1.
    FairQueue(size_t cap, size_t groups)
        : cap_(std::max<size_t>(cap, 1)), groups_(std::max<size_t>(groups, 1)) {}
    FairQueue(const FairQueue&) = delete;
    FairQueue& operator=(const FairQueue&) = delete;

    // Puts item (found later by id) in its key's waiting FIFO while the key
    // has fewer than the cap outstanding (its wait starts at now_ms), else in
    // its held FIFO: at the back, or with first at the front, timed from
    // now_ms (an item that had its turn and comes back, a resumed park, goes
    // before its key's newer ones). A waiting item wakes a worker if one
    // sleeps. preferred: the key is a logged-in user's (the same for every
    // item of a key). The queue takes item unless it refuses it: then item
    // is left as it was.
    Placed Push(const std::string& key, bool preferred, size_t group, uint64_t id, Item& item,
                int64_t now_ms, bool first = false) {
        bool wake = false;
        Placed placed = Placed::kRefused;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            assert(group < groups_.size());
            if (stopped_ || groups_[group].closed) {
                return Placed::kRefused;
            }
            Line& line = LineOf(key, preferred);
            auto [found, added] = entries_.try_emplace(id);
            assert(added);  // in the queue once at most
            (void)added;
            Entry& entry = found->second;
            entry.line = &line;
            entry.group = group;
            ++groups_[group].items;
            if (Outstanding(line) < cap_) {
                Wait(line, id, std::move(item), now_ms, first);
                placed = Placed::kWaiting;
                wake = sleepers_ > 0;
            } else {
                entry.held = true;
                Held held{id, std::move(item), first ? now_ms : kUntimed};
                // Timed items lead the held ones, oldest first.
                auto place = line.held.end();
                if (first) {
                    place = std::find_if(line.held.begin(), line.held.end(),
                                         [](const Held& h) { return h.since_ms == kUntimed; });
                }
                entry.place = line.held.insert(place, std::move(held));
                ++held_;
                placed = Placed::kHeld;
            }
        }
        if (wake) {
            ready_.notify_one();
        }
        // A worker may take the item before its pusher goes on.
        QB_HANDOFF("queue push");
        return placed;
    }

    // Waits for a waiting item and takes the front one of the next key in
    // turn; false once the queue has stopped.
    bool Take(Taken& taken) {
        std::unique_lock<std::mutex> lock(mutex_);
        ++sleepers_;
        ready_.wait(lock, [this] { return stopped_ || waiting_ > 0; });
        --sleepers_;
        if (stopped_) {
            return false;
        }
        std::list<Line*>& turns = NextTurns();
        Line& line = *turns.front();
        turns.pop_front();
        Waiting front = std::move(line.waiting.front());
        line.waiting.pop_front();
        ForgetEntry(front.id);
        --waiting_;
        ++line.working;
        if (line.fresh) {
            line.fresh = false;
            --fresh_[line.preferred ? 1 : 0];
        }
        if (line.waiting.empty()) {
            line.in_turn = false;
        } else {
            line.turn = turns.insert(turns.end(), &line);  // behind the others
        }
        taken.item = std::move(front.item);
        taken.since_ms = front.since_ms;
        taken.key = *line.key;
        lock.unlock();
        // Taken, not yet at work: out of the queue for Remove and CloseGroup.
        QB_HANDOFF("queue take");
        return true;
    }

    // A taken item of key is done (or left its worker): the key's first held
    // item, if any, starts to wait at now_ms, and a sleeping worker is woken
    // for it (the caller may not take again at once).
    void Done(const std::string& key, int64_t now_ms) {
        QB_HANDOFF("queue done");
        bool wake = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            auto it = lines_.find(key);
            if (it == lines_.end()) {
                assert(stopped_);  // a stop took the lines back
                return;
            }
            Line& line = it->second;
            assert(line.working > 0);
            --line.working;
            wake = Promote(line, now_ms) > 0 && sleepers_ > 0;
            Forget(it);
        }
        if (wake) {
            ready_.notify_one();
        }
    }

    // Takes out the waiting items that have waited longer than max_wait_ms
    // at now_ms, and the held items pushed first that were held that long,
    // and lets held items of their keys into waiting in their place. Other
    // held items are not timed.
    std::vector<Item> Expire(int64_t now_ms, int64_t max_wait_ms) {
        std::vector<Item> expired;
        size_t promoted = 0;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (waiting_ == 0 && held_ == 0) {
                return expired;
            }
            for (auto it = lines_.begin(); it != lines_.end();) {
                Line& line = it->second;
                // Timed held items are at the front of their line.
                while (!line.held.empty() && line.held.front().since_ms != kUntimed &&
                       now_ms - line.held.front().since_ms > max_wait_ms) {
                    ForgetEntry(line.held.front().id);
                    expired.push_back(std::move(line.held.front().item));
                    line.held.pop_front();
                    --held_;
                }
                const size_t before = line.waiting.size();
                // A key's waiting items are few (the cap), and not in age
                // order (resumed items go first): each is looked at.
                for (auto w = line.waiting.begin(); w != line.waiting.end();) {
                    if (now_ms - w->since_ms > max_wait_ms) {
                        ForgetEntry(w->id);
                        expired.push_back(std::move(w->item));
                        w = line.waiting.erase(w);
                        --waiting_;
                    } else {
                        ++w;
                    }
                }
                if (line.waiting.size() == before) {
                    it = Forget(it);
                    continue;
                }
                LeaveTurns(line);
                promoted += Promote(line, now_ms);
                it = Forget(it);
            }
        }
        for (size_t i = 0; i < promoted; ++i) {
            ready_.notify_one();
        }
        return expired;
    }

    // Takes the item pushed with id out when it waits or is held, into out;
    // false when it is not in the queue (taken, or never pushed), and then
    // nothing changes. A held item of its key may start to wait in its
    // place at now_ms.
    bool Remove(uint64_t id, int64_t now_ms, Item& out) {
        QB_HANDOFF("queue remove");
        bool wake = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            auto found = entries_.find(id);
            if (found == entries_.end()) {
                return false;
            }
            Line& line = *found->second.line;
            if (found->second.held) {
                out = std::move(found->second.place->item);
                line.held.erase(found->second.place);
                --held_;
            } else {
                auto w = std::find_if(line.waiting.begin(), line.waiting.end(),
                                      [id](const Waiting& w) { return w.id == id; });
                assert(w != line.waiting.end());
                out = std::move(w->item);
                line.waiting.erase(w);
                --waiting_;
                LeaveTurns(line);
                wake = Promote(line, now_ms) > 0;
            }
            ForgetEntry(id);
            Forget(lines_.find(*line.key));
        }
        if (wake) {
            ready_.notify_one();
        }
        return true;
    }

    // From now on the group's pushes are refused; gives back its items,
    // waiting or held (held items of other groups may start to wait at
    // now_ms in their place).
    std::vector<Item> CloseGroup(size_t group, int64_t now_ms) {
        std::vector<Item> items;
        size_t promoted = 0;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            assert(group < groups_.size());
            groups_[group].closed = true;
            if (groups_[group].items == 0) {
                return items;
            }
            for (auto it = lines_.begin(); it != lines_.end();) {
                Line& line = it->second;
                for (auto h = line.held.begin(); h != line.held.end();) {
                    if (entries_.at(h->id).group == group) {
                        ForgetEntry(h->id);
                        items.push_back(std::move(h->item));
                        h = line.held.erase(h);
                        --held_;
                    } else {
                        ++h;
                    }
                }
                const size_t before = line.waiting.size();
                for (auto w = line.waiting.begin(); w != line.waiting.end();) {
                    if (entries_.at(w->id).group == group) {
                        ForgetEntry(w->id);
                        items.push_back(std::move(w->item));
                        w = line.waiting.erase(w);
                        --waiting_;
                    } else {
                        ++w;
                    }
                }
                if (line.waiting.size() != before) {
                    LeaveTurns(line);
                    promoted += Promote(line, now_ms);
                }
                it = Forget(it);
            }
            assert(groups_[group].items == 0);
        }
        for (size_t i = 0; i < promoted; ++i) {
            ready_.notify_one();
        }
        return items;
    }

    // Stops the queue: every item waiting or held is given back (in no
    // particular order), every Take returns false from now on and Push
    // refuses. Done after a stop does nothing.
    std::vector<Item> Stop() {
        std::vector<Item> items;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopped_ = true;
            for (auto& [key, line] : lines_) {
                for (Waiting& w : line.waiting) {
                    items.push_back(std::move(w.item));
                }
                for (Held& h : line.held) {
                    items.push_back(std::move(h.item));
                }
            }
            for (std::list<Line*>& turns : turns_) {
                turns.clear();
            }
            fresh_[0] = fresh_[1] = 0;
            entries_.clear();
            lines_.clear();
            for (Group& group : groups_) {
                group.items = 0;
            }
            waiting_ = 0;
            held_ = 0;
        }
        ready_.notify_all();
        return items;
    }

    // Items waiting for a worker, and held, over all keys; and of a group.
    size_t WaitingCount() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return waiting_;
    }
    size_t HeldCount() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return held_;
    }
    size_t GroupCount(size_t group) const {
        std::lock_guard<std::mutex> lock(mutex_);
        return groups_.at(group).items;
    }

  private:
    // The since_ms of a held item that is not timed.
    static constexpr int64_t kUntimed = INT64_MIN;

    struct Waiting {
        uint64_t id;
        Item item;
        int64_t since_ms;
        bool first;  // pushed first: before the key's others
    };
    struct Held {
        uint64_t id;
        Item item;
        int64_t since_ms;  // kUntimed unless pushed first
    };
    // One key's items.
    struct Line {
        const std::string* key = nullptr;  // its key in lines_
        bool preferred = false;
        std::deque<Waiting> waiting;
        std::list<Held> held;
        size_t working = 0;    // taken and not yet Done
        bool in_turn = false;  // on its class's turns (exactly when waiting is not empty)
        bool fresh = false;    // its turn is among the first, for keys that were idle
        typename std::list<Line*>::iterator turn;
    };
    // Where an item in the queue is.
    struct Entry {
        Line* line = nullptr;
        size_t group = 0;
        bool held = false;
        typename std::list<Held>::iterator place;  // in line->held, when held
    };
    struct Group {
        size_t items = 0;  // waiting and held
        bool closed = false;
    };
    using Lines = std::unordered_map<std::string, Line>;

    // REQUIRES: mutex_ held (for all below).
    Line& LineOf(const std::string& key, bool preferred) {
        auto [it, added] = lines_.try_emplace(key);
        if (added) {
            it->second.key = &it->first;  // nodes stay in place
            it->second.preferred = preferred;
        }
        return it->second;
    }

    size_t Outstanding(const Line& line) const { return line.waiting.size() + line.working; }

    std::list<Line*>& TurnsOf(const Line& line) { return turns_[line.preferred ? 1 : 0]; }

    // The class whose key takes the next turn (see the file comment).
    std::list<Line*>& NextTurns() {
        std::list<Line*>& preferred = turns_[1];
        std::list<Line*>& anonymous = turns_[0];
        if (anonymous.empty()) {
            // Takes made while no anonymous item waited count for its run
            // too: one that comes after them goes next.
            preferred_run_ = std::min(preferred_run_ + 1, kPreferredRun);
            return preferred;
        }
        if (!preferred.empty() && preferred_run_ < kPreferredRun) {
            ++preferred_run_;
            return preferred;
        }
        preferred_run_ = 0;
        return anonymous;
    }

    void Wait(Line& line, uint64_t id, Item item, int64_t now_ms, bool first) {
        if (first) {
            // Behind the key's items pushed first before it.
            auto place = std::find_if(line.waiting.begin(), line.waiting.end(),
                                      [](const Waiting& w) { return !w.first; });
            line.waiting.insert(place, Waiting{id, std::move(item), now_ms, true});
        } else {
            line.waiting.push_back(Waiting{id, std::move(item), now_ms, false});
        }
        ++waiting_;
        if (!line.in_turn) {
            std::list<Line*>& turns = TurnsOf(line);
            size_t& fresh = fresh_[line.preferred ? 1 : 0];
            // A key with nothing in work goes before the busy ones, behind
            // the other such keys.
            line.fresh = line.working == 0;
            line.turn =
                turns.insert(line.fresh ? std::next(turns.begin(), static_cast<ptrdiff_t>(fresh++))
                                        : turns.end(),
                             &line);
            line.in_turn = true;
        }
    }

    // The line's turn goes when it has no item waiting.
    void LeaveTurns(Line& line) {
        if (line.waiting.empty() && line.in_turn) {
            TurnsOf(line).erase(line.turn);
            line.in_turn = false;
            if (line.fresh) {
                line.fresh = false;
                --fresh_[line.preferred ? 1 : 0];
            }
        }
    }

    // Lets held items into waiting while the key is under the cap; how many.
    size_t Promote(Line& line, int64_t now_ms) {
        size_t promoted = 0;
        while (!line.held.empty() && Outstanding(line) < cap_) {
            Held& front = line.held.front();
            Entry& entry = entries_.at(front.id);
            entry.held = false;
            // A timed item keeps its time and its place before the key's
            // newer items; the others' wait starts now.
            const bool timed = front.since_ms != kUntimed;
            Wait(line, front.id, std::move(front.item), timed ? front.since_ms : now_ms, timed);
            line.held.pop_front();
            --held_;
            ++promoted;
        }
        // Held items wait only for the key's own outstanding ones.
        assert(line.held.empty() || Outstanding(line) == cap_);
        return promoted;
    }

    // The item with id left the queue.
    void ForgetEntry(uint64_t id) {
        auto found = entries_.find(id);
        assert(found != entries_.end());
        --groups_[found->second.group].items;
        entries_.erase(found);
    }

    // Drops the line when nothing of its key is left; the next line.
    typename Lines::iterator Forget(typename Lines::iterator it) {
        const Line& line = it->second;
        if (line.waiting.empty() && line.held.empty() && line.working == 0) {
            assert(!line.in_turn);
            return lines_.erase(it);
        }
        return std::next(it);
    }

    const size_t cap_;

    // Guards everything below; workers wait on ready_.
    mutable std::mutex mutex_;
    std::condition_variable ready_;
    Lines lines_;
    // The keys with waiting items, the next first: [0] anonymous, [1]
    // preferred.
    std::list<Line*> turns_[2];
    // The keys at the front of each class's turns that had nothing waiting
    // or in work when they came.
    size_t fresh_[2] = {0, 0};
    int preferred_run_ = 0;  // preferred takes in a row while anonymous items waited
    std::unordered_map<uint64_t, Entry> entries_;  // every item in the queue, by id
    std::vector<Group> groups_;
    size_t waiting_ = 0;  // over all lines
    size_t held_ = 0;
    int sleepers_ = 0;  // workers waiting in Take
    bool stopped_ = false;
};
