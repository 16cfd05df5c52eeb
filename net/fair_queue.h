#pragma once

// FairQueue: the queue between the server's loops and its workers, and the
// tokens its handlers run with, fair between users.
//
// Each item (a request) comes with its user's key: the session's user, or
// the peer's address for a request without a session. Per key the queue
// keeps a FIFO of items waiting for a worker and a FIFO of items held.
//
// Turns: the keys take turns by a TurnKeeper (turn_keeper.h), a handler's
// turn each, charged a slice when its token is given and, when the caller
// tells it, what the token was used for once it comes back (so a user whose
// handlers are short owes only that): a worker takes the front waiting item
// of the key whose turn is
// next, so a key's request waits behind at most one turn of each other
// key, however many the others queued. A key that had nothing waiting
// starts at most one turn ahead of the keys that keep items waiting, and
// no further ahead than its own last turn: a user with one request now and
// then waits for the turn in progress, and one that keeps coming and going
// gets no more than its share.
//
// Keys come in two classes: logged-in users (preferred) and anonymous
// addresses, which share the handlers' turns 3:1 while both have items
// waiting, so a flood of anonymous requests from many addresses delays
// other logins but not the work of users already logged in, and a login is
// never starved by logged-in work.
//
// Tokens: a handler runs only while it holds one of the queue's tokens
// (about one per processor), so a short request waits its turn and then
// runs at full speed, instead of beside every other handler. A worker takes
// a token with its item (Take) and gives it back when the handler ends
// (Done). A long handler gives its token up at a safe point between pieces
// of its work once it has used its slice and another handler waits
// (Yield), and goes on at its key's next turn, a turn like an item's; a
// handler that waits for something else (room, another request) gives its
// token back meanwhile (Release) and takes it again in its turn (Retake).
// A handler waiting for its next turn goes before its key's waiting items.
//
// A key's outstanding items (waiting, plus taken and not yet Done) are at
// most the cap: one pushed past it is held, untimed, until one of the key's
// items is Done, which lets the first held item into waiting (its wait
// starts then). So one key's load costs the others no worker beyond the cap
// and no wait beyond a turn; a held item waits only for its own key's
// items, each of which waits timed or runs.
//
// An item pushed first (a request that had its turn and comes back holding
// what it was granted, a resumed park) goes before its key's other items,
// behind those pushed first before it, and is timed even while held: others
// may wait for what it holds. So the items pushed first of a key wait, and
// expire, in the order they came. The oldest item pushed first that waits
// goes before the other keys' turns too while its key is due (TurnKeeper::
// Due: no further ahead than a key that comes may be), charged as any turn:
// what it holds is idle until it runs.
//
// Overrun: fairness does not rest on every handler reaching a safe point in
// time. A handler that has held its token past a few slices without one
// (its worker's watch finds it) has it handed on while others wait
// (HandOff): the token goes to the next in turn, and the handler goes on
// without it, beside it, the kernel sharing the processor between them. Its
// turn stays out until it tells what it used (Overran), at its next safe
// point (then it takes a token again in its turn, Retake) or at its end
// (Done without a token). At most as many handlers run so as there are
// tokens, so at most twice the tokens run at once.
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
#include <atomic>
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
#include "net/turn_keeper.h"

template <typename Item>
class FairQueue {
  public:
    // The classes' shares of the handlers' turns: logged-in keys 3,
    // anonymous ones 1.
    static constexpr int kPreferredShare = 3;
    // Tokens without a bound.
    static constexpr size_t kUnbounded = SIZE_MAX;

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

    // A token's use not told (Done, Yield, Release): it costs a turn.
    static constexpr int64_t kUseUntold = -1;

    // cap: outstanding items of one key at most (1 or more); groups: the
    // groups 0 .. groups - 1; tokens: handlers that run at once (1 or more);
    // turn: a handler's slice in the unit its callers tell a token's use in
    // (1 or more): a turn is charged that when its token is given, and what
    // the token was used for, when told, replaces it once it comes back.
    FairQueue(size_t cap, size_t groups, size_t tokens = kUnbounded, int64_t turn = 1)
        : cap_(std::max<size_t>(cap, 1)),
          tokens_(std::max<size_t>(tokens, 1)),
          turn_(std::max<int64_t>(turn, 1)),
          turns_(turn_, {TurnShare{1, -1}, TurnShare{kPreferredShare, -1}}),
          groups_(std::max<size_t>(groups, 1)) {}
    FairQueue(const FairQueue&) = delete;
    FairQueue& operator=(const FairQueue&) = delete;

    // Puts item (found later by id) in its key's waiting FIFO while the key
    // has fewer than the cap outstanding (its wait starts at now_ms), else in
    // its held FIFO: at the back, or with first at the front, timed from
    // now_ms (an item that had its turn and comes back, a resumed park, goes
    // before its key's newer ones). A waiting item wakes a worker if one
    // sleeps and a token is free. preferred: the key is a logged-in user's
    // (the same for every item of a key). The queue takes item unless it
    // refuses it: then item is left as it was.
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
                wake = WorkerWanted();
            } else {
                Hold(line, entry, id, std::move(item), now_ms, first);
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

    // Waits for a token and a waiting item, and takes the front item of the
    // key whose turn is next, with a token; false once the queue has
    // stopped. Handlers waiting for their next turn ahead of it get the
    // tokens first.
    bool Take(Taken& taken) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (returning_ > 0) {
            --returning_;  // back from Done
        }
        ++sleepers_;
        // A token kept for an item that went meanwhile goes to a handler.
        HandOn();
        for (;;) {
            ready_.wait(lock, [this] { return stopped_ || (waiting_ > 0 && running_ < tokens_); });
            if (stopped_) {
                --sleepers_;
                return false;
            }
            if (TakeNext(taken)) {
                break;
            }
        }
        --sleepers_;
        const bool wake = WorkerWanted(returning_);
        lock.unlock();
        if (wake) {
            ready_.notify_one();  // another token and item: another worker
        }
        // Taken, not yet at work: out of the queue for Remove and CloseGroup.
        QB_HANDOFF("queue take");
        return true;
    }

    // A taken item of key is done (or left its worker), and its handler
    // gives its token back (with_token: it holds one; used: what it used
    // it for since it was given, if told): the key's first held
    // item, if any, starts to wait at now_ms, and the token goes to the
    // next in turn: a handler waiting for its turn, or the caller's next
    // Take (a sleeping worker is woken only for a token and an item beyond
    // those that the callers of Done on their way back to Take will take:
    // a worker woken for an item another takes first only sleeps again).
    void Done(const std::string& key, int64_t now_ms, bool with_token = true,
              int64_t used = kUseUntold) {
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
            // On its way back to Take: an item's turn may wait for it.
            ++returning_;
            if (with_token) {
                Charge(key, used);
                GiveToken();
            }
            Promote(line, now_ms);
            Forget(it);
            wake = WorkerWanted(returning_);
        }
        if (wake) {
            ready_.notify_one();
        }
    }

    // Whether a handler or an item waits for a token beyond those free: a
    // handler that has used its slice yields only then. No lock: a hint.
    bool Contended() const { return contended_.load(std::memory_order_relaxed); }

    // A running handler of key (holding a token, used as Done's) gives it
    // up, and waits for its key's next turn to take one again; past a stop
    // it goes on without.
    void Yield(const std::string& key, int64_t used = kUseUntold) {
        Release(key, used);
        Retake(key);
    }
    // A running handler of key gives its token back (used as Done's) while
    // it waits for something else.
    void Release(const std::string& key, int64_t used = kUseUntold) {
        bool wake = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stopped_) {
                return;
            }
            Charge(key, used);
            GiveToken();
            wake = WorkerWanted();
        }
        if (wake) {
            ready_.notify_one();
        }
    }
    // The backstop: a running handler of key that has held its token too
    // long without a safe point goes on without it; the token goes to the
    // next in turn, and the turn stays out (see Overran). False, and
    // nothing changes, when nobody waits for a token or as many handlers
    // run so as there are tokens.
    bool HandOff(const std::string& key) {
        bool wake = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stopped_ || !contended_.load(std::memory_order_relaxed) ||
                overrunning_ >= tokens_) {
                return false;
            }
            assert(lines_.count(key) == 1 && lines_.at(key).working > 0);
            (void)key;
            ++overrunning_;
            GiveToken();
            wake = WorkerWanted();
        }
        if (wake) {
            ready_.notify_one();
        }
        return true;
    }
    // A handler of key whose token was handed off tells what it used since
    // it was given (its turn ends): at its next safe point, before it
    // takes a token again (Retake), or at its end, before Done without a
    // token.
    void Overran(const std::string& key, int64_t used) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopped_) {
            return;
        }
        assert(overrunning_ > 0);
        --overrunning_;
        Charge(key, used);
    }
    // A handler of key that gave its token back waits for its key's turn and
    // takes a token; past a stop it goes on without.
    void Retake(const std::string& key) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (stopped_) {
            return;
        }
        auto it = lines_.find(key);
        assert(it != lines_.end());  // its item is taken and not Done
        Line& line = it->second;
        Resume resume;
        line.resumes.push_back(&resume);
        ++resumes_;
        Enter(line);
        HandOn();
        resume.turned.wait(lock, [this, &resume] { return resume.granted || stopped_; });
        UpdateContended();
    }

    // Takes out the waiting items that have waited longer than max_wait_ms
    // at now_ms, and the held items pushed first that were held that long,
    // and lets held items of their keys into waiting in their place. Other
    // held items are not timed.
    std::vector<Item> Expire(int64_t now_ms, int64_t max_wait_ms) {
        std::vector<Item> expired;
        bool wake = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (waiting_ == 0 && held_ == 0) {
                firsts_.clear();
                return expired;
            }
            for (auto it = lines_.begin(); it != lines_.end();) {
                it = ExpireLine(it, now_ms, max_wait_ms, expired);
            }
            std::erase_if(firsts_, [this](uint64_t id) {
                auto found = entries_.find(id);
                return found == entries_.end() || found->second.held;
            });
            HandOn();  // tokens kept for them go to handlers
            wake = WorkerWanted();
        }
        if (wake) {
            ready_.notify_all();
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
                Promote(line, now_ms);
            }
            ForgetEntry(id);
            Forget(lines_.find(*line.key));
            HandOn();  // a token kept for it goes to a handler
            wake = WorkerWanted();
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
        bool wake = false;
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
                    Promote(line, now_ms);
                }
                it = Forget(it);
            }
            assert(groups_[group].items == 0);
            HandOn();  // tokens kept for them go to handlers
            wake = WorkerWanted();
        }
        if (wake) {
            ready_.notify_all();
        }
        return items;
    }

    // Stops the queue: every item waiting or held is given back (in no
    // particular order), every Take returns false from now on, Push refuses,
    // and handlers waiting for a turn go on without a token. Done after a
    // stop does nothing.
    std::vector<Item> Stop() {
        std::vector<Item> items;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopped_ = true;
            for (auto& [key, line] : lines_) {
                for (Resume* resume : line.resumes) {
                    resume->turned.notify_one();  // it goes on without a token
                }
                for (Waiting& w : line.waiting) {
                    items.push_back(std::move(w.item));
                }
                for (Held& h : line.held) {
                    items.push_back(std::move(h.item));
                }
            }
            turns_.Clear();
            entries_.clear();
            firsts_.clear();
            lines_.clear();
            for (Group& group : groups_) {
                group.items = 0;
            }
            waiting_ = 0;
            held_ = 0;
            resumes_ = 0;
            returning_ = 0;
            overrunning_ = 0;
            UpdateContended();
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
    // Tokens held by handlers, and handlers waiting for their next turn.
    size_t Running() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return running_;
    }
    size_t Resuming() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return resumes_;
    }
    // Handlers going on without the token handed off from them.
    size_t Overrunning() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return overrunning_;
    }
    // An item pushed now would be taken at once: a worker sleeps, and a
    // token is free beyond those that items and handlers wait for. A hint.
    bool TakenAtOnce() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return sleepers_ > 0 && running_ + waiting_ + resumes_ < tokens_;
    }
    // Workers waiting in Take.
    size_t Idle() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return static_cast<size_t>(sleepers_);
    }

  private:
    // The since_ms of a held item that is not timed.
    static constexpr int64_t kUntimed = INT64_MIN;
    // The keeper's classes.
    enum { kAnonymous = 0, kPreferred = 1 };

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
    // A handler waiting in Retake for its key's turn.
    struct Resume {
        std::condition_variable turned;  // notified when granted (or at the stop)
        bool granted = false;
    };
    // One key's items.
    struct Line {
        const std::string* key = nullptr;  // its key in lines_
        bool preferred = false;
        std::deque<Waiting> waiting;
        std::list<Held> held;
        size_t working = 0;           // taken and not yet Done
        std::deque<Resume*> resumes;  // its handlers waiting for a turn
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

    // The line has a turn coming: it has items waiting or handlers resuming.
    void Enter(const Line& line) {
        turns_.Ready(*line.key, line.preferred ? kPreferred : kAnonymous);
    }
    // The line's turn goes when it has nothing waiting and nothing resuming.
    void LeaveTurns(const Line& line) {
        if (line.waiting.empty() && line.resumes.empty()) {
            turns_.Leave(*line.key);
        }
    }

    // Whether a sleeping worker should wake: an item waits, and a token is
    // free for it, beyond those a caller about to take keeps (reserved).
    bool WorkerWanted(size_t reserved = 0) {
        UpdateContended();
        return sleepers_ > 0 && waiting_ > reserved && running_ + reserved < tokens_;
    }
    void UpdateContended() {
        const size_t free = running_ < tokens_ ? tokens_ - running_ : 0;
        contended_.store(!stopped_ && waiting_ + resumes_ > free, std::memory_order_relaxed);
    }

    // The turn of key's token that comes back cost what it was used for,
    // when told, in place of the turn charged when it was given; the turn
    // is no longer out.
    void Charge(const std::string& key, int64_t used) {
        turns_.Correct(key, used != kUseUntold ? std::max<int64_t>(used, 0) - turn_ : 0);
    }

    // A handler's token comes back: handlers waiting for their turn get it
    // when their turn is next.
    void GiveToken() {
        assert(running_ > 0);
        --running_;
        HandOn();
    }

    // Hands free tokens to the handlers waiting for their turn while the
    // next turn is one of theirs; when it is an item's, the worker that
    // takes it takes the token (one that sleeps, or one on its way back
    // from Done: the item need not wait for a handler to end). With no
    // worker left to take an item, the first handler waiting gets the
    // token rather than none.
    void HandOn() {
        while (running_ < tokens_ && resumes_ > 0) {
            const std::string* next = turns_.Next();
            Line* line = next != nullptr ? &lines_.at(*next) : nullptr;
            if (line == nullptr || line->resumes.empty()) {
                if (line != nullptr && sleepers_ + returning_ > 0) {
                    break;  // an item's turn, and a worker to take it
                }
                line = FirstResuming();
            }
            Resume* resume = line->resumes.front();
            line->resumes.pop_front();
            --resumes_;
            resume->granted = true;
            resume->turned.notify_one();
            ++running_;
            turns_.Served(*line->key, turn_, !line->waiting.empty() || !line->resumes.empty(),
                          true);
        }
        UpdateContended();
    }

    // A line with a handler waiting for its turn (there is one).
    Line* FirstResuming() {
        for (auto& [key, line] : lines_) {
            if (!line.resumes.empty()) {
                return &line;
            }
        }
        assert(!"no handler waits for a turn");
        return nullptr;
    }

    // Takes the next item in turn with a token, after granting the handlers
    // whose turns come first; false when no token is left for it.
    bool TakeNext(Taken& taken) {
        for (;;) {
            if (running_ >= tokens_) {
                return false;
            }
            Line* due = DueFirst();
            const std::string* next = due != nullptr ? due->key : turns_.Next();
            assert(next != nullptr);  // an item waits
            Line& line = lines_.at(*next);
            if (!line.resumes.empty()) {
                HandOn();
                continue;
            }
            Waiting front = std::move(line.waiting.front());
            line.waiting.pop_front();
            ForgetEntry(front.id);
            --waiting_;
            ++line.working;
            ++running_;
            turns_.Served(*line.key, turn_, !line.waiting.empty(), true);
            taken.item = std::move(front.item);
            taken.since_ms = front.since_ms;
            taken.key = *line.key;
            return true;
        }
    }

    // The line of the oldest item pushed first that waits, when its key is
    // due and has no handler waiting for its turn; else null. Items gone
    // from the front of firsts_ are dropped.
    Line* DueFirst() {
        while (!firsts_.empty()) {
            auto found = entries_.find(firsts_.front());
            if (found == entries_.end() || found->second.held) {
                firsts_.pop_front();  // taken, removed or expired
                continue;
            }
            // A key's items pushed first lead it, in the order they came (an
            // id may come back, pushed again, behind its key's older ones).
            Line& line = *found->second.line;
            if (!line.waiting.front().first) {
                firsts_.pop_front();  // its id came back, not pushed first
                continue;
            }
            const bool due = line.resumes.empty() && turns_.Due(*line.key);
            return due ? &line : nullptr;
        }
        return nullptr;
    }

    void Wait(Line& line, uint64_t id, Item item, int64_t now_ms, bool first) {
        if (first) {
            firsts_.push_back(id);
            // Behind the key's items pushed first before it.
            auto place = std::find_if(line.waiting.begin(), line.waiting.end(),
                                      [](const Waiting& w) { return !w.first; });
            line.waiting.insert(place, Waiting{id, std::move(item), now_ms, true});
        } else {
            line.waiting.push_back(Waiting{id, std::move(item), now_ms, false});
        }
        ++waiting_;
        Enter(line);
    }

    void Hold(Line& line, Entry& entry, uint64_t id, Item item, int64_t now_ms, bool first) {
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
    }

    // Expires what of the line's items waited too long (see Expire); the
    // next line.
    typename Lines::iterator ExpireLine(typename Lines::iterator it, int64_t now_ms,
                                        int64_t max_wait_ms, std::vector<Item>& expired) {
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
        // A key's waiting items are few (the cap), and not in age order
        // (resumed items go first): each is looked at.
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
        if (line.waiting.size() != before) {
            LeaveTurns(line);
            Promote(line, now_ms);
        }
        return Forget(it);
    }

    // Lets held items into waiting while the key is under the cap.
    void Promote(Line& line, int64_t now_ms) {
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
        }
        // Held items wait only for the key's own outstanding ones.
        assert(line.held.empty() || Outstanding(line) == cap_);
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
            assert(line.resumes.empty() && !turns_.IsReady(*line.key));
            return lines_.erase(it);
        }
        return std::next(it);
    }

    const size_t cap_;
    const size_t tokens_;
    const int64_t turn_;

    // Guards everything below but contended_, and the handlers' Resumes;
    // workers wait on ready_, handlers waiting for their turn on their own.
    mutable std::mutex mutex_;
    std::condition_variable ready_;
    Lines lines_;
    // The keys with items waiting or handlers resuming, a handler's turn
    // each (charged what its tokens were used for, when told), a key that
    // comes a turn ahead at most; logged-in keys 3 to 1.
    TurnKeeper turns_;
    std::unordered_map<uint64_t, Entry> entries_;  // every item in the queue, by id
    // The ids of items that went into waiting pushed first, oldest first;
    // those no longer waiting leave from the front (DueFirst, Expire).
    std::deque<uint64_t> firsts_;
    std::vector<Group> groups_;
    size_t waiting_ = 0;  // over all lines
    size_t held_ = 0;
    size_t running_ = 0;      // tokens held by handlers
    size_t resumes_ = 0;      // handlers waiting for their turn
    size_t overrunning_ = 0;  // handlers going on without the token handed off
    int sleepers_ = 0;        // workers waiting in Take
    size_t returning_ = 0;    // callers of Done not back in Take yet
    bool stopped_ = false;
    // Set under mutex_: a handler or an item waits beyond the free tokens.
    std::atomic<bool> contended_{false};
};
