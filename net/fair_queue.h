#pragma once

// FairQueue: the queue between the server's loops and its workers, fair
// between users.
//
// Each item (a request) comes with its user's key: the session's user, or
// the peer's address for a request without a session. Per key the queue
// keeps a FIFO of items waiting for a worker and a FIFO of items held. The
// workers take the front waiting item of each key that has one in turn
// (round robin), so a key's request waits behind at most one item of each
// other key, however many the others queued.
//
// A key's outstanding items (waiting, plus taken and not yet Done) are at
// most the cap: one pushed past it is held, untimed, until one of the key's
// items is Done, which lets the first held item into waiting (its wait
// starts then). The server reads nothing more from the connection of a
// held request, which keeps only its place in the connection table (and a
// body read already, within the body budget). So one key's load costs the
// others no worker beyond the cap and no wait beyond a turn, and nothing is
// refused but by a stop; when the table's places run out, the server may
// take back a held item whose connection gives up its place (TakeBack).
//
// Bounds: an item is in the queue once at most, and the server pushes one
// request per connection at most, so items and keys are bounded by the
// connection table.
//
// Any thread may call every method. The mutex is a leaf: nothing is called
// out and no other lock is taken while it is held.

#include <algorithm>
#include <cassert>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

template <typename Item>
class FairQueue {
  public:
    // Where Push put an item.
    enum class Placed {
        kWaiting,  // waiting for a worker
        kHeld,     // held: its key has the cap outstanding
        kStopped,  // refused: the queue has stopped; the item stays the caller's
    };
    // An item Take gave a worker: its key (for Done) and since when it waited.
    struct Taken {
        Item item{};
        std::string key;
        int64_t since_ms = 0;
    };

    // cap: outstanding items of one key at most (1 or more).
    explicit FairQueue(size_t cap) : cap_(std::max<size_t>(cap, 1)) {}
    FairQueue(const FairQueue&) = delete;
    FairQueue& operator=(const FairQueue&) = delete;

    // Puts item in its key's waiting FIFO while the key has fewer than the
    // cap outstanding (its wait starts at now_ms), else in its held FIFO: at
    // the back, or with first at the front (an item that had its turn and
    // comes back, a resumed park, goes before its key's newer ones). A
    // waiting item wakes a worker if one sleeps.
    Placed Push(const std::string& key, Item item, int64_t now_ms, bool first = false) {
        bool wake = false;
        Placed placed = Placed::kStopped;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stopped_) {
                return Placed::kStopped;
            }
            Line& line = LineOf(key);
            if (Outstanding(line) < cap_) {
                Wait(line, item, now_ms, first);
                placed = Placed::kWaiting;
                wake = sleepers_ > 0;
            } else {
                const size_t before = line.held.size();
                if (first) {
                    line.held.push_front(item);
                } else {
                    line.held.push_back(item);
                }
                held_lines_.emplace(item, &line);
                Reheld(line, before);
                placed = Placed::kHeld;
            }
        }
        if (wake) {
            ready_.notify_one();
        }
        return placed;
    }

    // Waits for a waiting item and takes the front one of the next key in
    // turn; false once the queue has stopped.
    bool Take(Taken& taken) {
        std::unique_lock<std::mutex> lock(mutex_);
        ++sleepers_;
        ready_.wait(lock, [this] { return stopped_ || !turns_.empty(); });
        --sleepers_;
        if (stopped_) {
            return false;
        }
        Line& line = *turns_.front();
        turns_.pop_front();
        taken.item = line.waiting.front().item;
        taken.since_ms = line.waiting.front().since_ms;
        taken.key = *line.key;
        line.waiting.pop_front();
        --waiting_;
        ++line.working;
        if (line.waiting.empty()) {
            line.in_turn = false;
        } else {
            line.turn = turns_.insert(turns_.end(), &line);  // behind the others
        }
        return true;
    }

    // A taken item of key is done (or left its worker): the key's first held
    // item, if any, starts to wait at now_ms. No worker is woken for it: the
    // caller, a worker, takes again next.
    void Done(const std::string& key, int64_t now_ms) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = lines_.find(key);
        if (it == lines_.end()) {
            assert(stopped_);  // a stop took the lines back
            return;
        }
        Line& line = it->second;
        assert(line.working > 0);
        --line.working;
        Promote(line, now_ms);
        Forget(it);
    }

    // Takes out the waiting items that have waited longer than max_wait_ms
    // at now_ms, and lets held items of their keys into waiting in their
    // place. Held items are not timed.
    std::vector<Item> Expire(int64_t now_ms, int64_t max_wait_ms) {
        std::vector<Item> expired;
        size_t promoted = 0;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (waiting_ == 0) {
                return expired;
            }
            for (auto it = lines_.begin(); it != lines_.end();) {
                Line& line = it->second;
                const size_t before = line.waiting.size();
                // A key's waiting items are few (the cap), and not in age
                // order (a resumed item goes first): each is looked at.
                for (auto w = line.waiting.begin(); w != line.waiting.end();) {
                    if (now_ms - w->since_ms > max_wait_ms) {
                        expired.push_back(w->item);
                        w = line.waiting.erase(w);
                        --waiting_;
                    } else {
                        ++w;
                    }
                }
                if (line.waiting.size() == before) {
                    ++it;
                    continue;
                }
                if (line.waiting.empty() && line.in_turn) {
                    turns_.erase(line.turn);
                    line.in_turn = false;
                }
                promoted += Promote(line, now_ms);
                it = Forget(it);
            }
        }
        for (size_t i = 0; i < promoted; ++i) {
            ready_.notify_one();
        }
        return expired;
    }

    // Takes out item when it is held: the caller's again. False when it is
    // not (waiting, taken, or not in the queue), and then nothing changes.
    bool TakeBack(const Item& item) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto found = held_lines_.find(item);
        if (found == held_lines_.end()) {
            return false;
        }
        Line& line = *found->second;
        held_lines_.erase(found);
        const size_t before = line.held.size();
        line.held.erase(std::find(line.held.begin(), line.held.end(), item));
        Reheld(line, before);
        // Its key's outstanding items keep the line.
        assert(Outstanding(line) == cap_);
        return true;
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
                for (const Waiting& w : line.waiting) {
                    items.push_back(w.item);
                }
                items.insert(items.end(), line.held.begin(), line.held.end());
            }
            turns_.clear();
            held_lines_.clear();
            lines_.clear();
            waiting_ = 0;
            held_ = 0;
        }
        ready_.notify_all();
        return items;
    }

    // Items waiting for a worker, and held, over all keys.
    size_t WaitingCount() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return waiting_;
    }
    size_t HeldCount() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return held_;
    }

  private:
    struct Waiting {
        Item item;
        int64_t since_ms;
    };
    // One key's items.
    struct Line {
        const std::string* key = nullptr;  // its key in lines_
        std::deque<Waiting> waiting;
        std::deque<Item> held;
        size_t working = 0;    // taken and not yet Done
        bool in_turn = false;  // on turns_ (exactly when waiting is not empty)
        typename std::list<Line*>::iterator turn;
    };
    using Lines = std::unordered_map<std::string, Line>;
    // REQUIRES: mutex_ held (for all below).
    Line& LineOf(const std::string& key) {
        auto [it, added] = lines_.try_emplace(key);
        if (added) {
            it->second.key = &it->first;  // nodes stay in place
        }
        return it->second;
    }

    size_t Outstanding(const Line& line) const { return line.waiting.size() + line.working; }

    void Wait(Line& line, Item item, int64_t now_ms, bool first) {
        if (first) {
            line.waiting.push_front({item, now_ms});
        } else {
            line.waiting.push_back({item, now_ms});
        }
        ++waiting_;
        if (!line.in_turn) {
            line.turn = turns_.insert(turns_.end(), &line);
            line.in_turn = true;
        }
    }

    // line held before items and holds line.held.size() now: the count
    // follows.
    void Reheld(Line& line, size_t before) { held_ = held_ + line.held.size() - before; }

    // Lets held items into waiting while the key is under the cap; how many.
    size_t Promote(Line& line, int64_t now_ms) {
        const size_t before = line.held.size();
        while (!line.held.empty() && Outstanding(line) < cap_) {
            Wait(line, line.held.front(), now_ms, false);
            held_lines_.erase(line.held.front());
            line.held.pop_front();
        }
        const size_t promoted = before - line.held.size();
        if (promoted > 0) {
            Reheld(line, before);
        }
        // Held items wait only for the key's own outstanding ones.
        assert(line.held.empty() || Outstanding(line) == cap_);
        return promoted;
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
    std::list<Line*> turns_;  // the keys with waiting items, the next first
    // The line of every held item (an item is in the queue once at most).
    std::unordered_map<Item, Line*> held_lines_;
    size_t waiting_ = 0;  // over all lines
    size_t held_ = 0;
    int sleepers_ = 0;  // workers waiting in Take
    bool stopped_ = false;
};
