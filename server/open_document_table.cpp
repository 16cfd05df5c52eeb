#include "server/open_document_table.h"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <chrono>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "document/note_document.h"
#include "foundation/debug_log.h"
#include "foundation/handler_turn.h"
#include "foundation/handoff_jitter.h"
#include "net/request_park.h"
#include "net/room_shares.h"
#include "net/turn_queue.h"

namespace {

// A principal that comes for a busy document goes ahead of those waiting by
// at most this much of the lock's time (microseconds): a handler's slice.
constexpr int64_t kHandOnHeadStartUs = 2000;

}  // namespace

struct OpenDocumentTable::Entry {
    enum class State { kClosed, kLoading, kOpen };

    // One in the queue for the document's lock: a parked request, or a lease
    // waiting in place until |woken| is set.
    struct Waiter {
        std::shared_ptr<ParkTicket> ticket;
        bool* woken = nullptr;
    };

    explicit Entry(int32_t entry_id) : id(entry_id) {}

    const int32_t id;
    // Guarded by the document's lock (held, below): the one lease working on
    // the document (its load, a route's work on it, its close).
    std::unique_ptr<NoteDocument> doc;  // null unless state is kOpen

    // Under the table's mutex_; state changes also need the document's
    // lock, so either suffices to read it.
    int users = 0;  // leases holding or waiting, parked waits, a grant, PickIdle's
    State state = State::kClosed;
    int64_t last_used = 0;  // when the last lease ended
    int64_t bytes = 0;      // reserved while loading, estimated while open
    // While loading: another load needs the room; the reader stops at its
    // next checkpoint. Read without the mutex.
    std::atomic<bool> give_way{false};
    // Whose load it is, once open its last user's (whose idle document it
    // is); while loading, the most it reserved at once, and whether it waits
    // for room (for |need| bytes, the wait_serial-th load to wait).
    std::string principal;
    int64_t peak = 0;
    bool waiting = false;
    // Open, and the request whose lease loaded it still works on it: the
    // load's room comes back as soon as that request ends, as a load's does.
    bool fresh = false;
    int64_t need = 0;
    uint64_t wait_serial = 0;
    // The document's lock: held by a lease, by PickIdle, or by a grant that
    // its request has not claimed yet.
    bool held = false;
    // By principal, each in arrival order, a hand-off a turn that costs the
    // time the lock was its (kHandOnHeadStartUs: the head start of a
    // principal that comes).
    TurnQueue<Waiter> waiters{kHandOnHeadStartUs};
    // The principal whose turn holds the lock, since when (turn clock);
    // none when the lock was taken free.
    std::string turn;
    bool in_turn = false;
    int64_t turn_since = 0;
    const ParkTicket* granted = nullptr;  // the grant not yet claimed
};

OpenDocumentTable::OpenDocumentTable() = default;

OpenDocumentTable::~OpenDocumentTable() {
    CloseAll();
}

void OpenDocumentTable::SetLimits(int max_open, int64_t idle_ms) {
    std::lock_guard<std::mutex> lock(mutex_);
    max_open_ = max_open < 1 ? 1 : max_open;
    idle_ms_ = idle_ms;
}

int OpenDocumentTable::GetMaxOpen() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return max_open_;
}

void OpenDocumentTable::SetMemoryLimit(int64_t bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    max_bytes_ = bytes < 1 ? 1 : bytes;
}

int64_t OpenDocumentTable::GetMemoryLimit() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return max_bytes_;
}

void OpenDocumentTable::SetLoadLimits(const DocumentLoadLimits& limits) {
    std::lock_guard<std::mutex> lock(mutex_);
    load_limits_ = limits;
}

DocumentLoadLimits OpenDocumentTable::GetLoadLimits() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return load_limits_;
}

void OpenDocumentTable::SetClock(Clock clock) {
    std::lock_guard<std::mutex> lock(mutex_);
    clock_ = std::move(clock);
}

void OpenDocumentTable::SetTurnClock(Clock clock) {
    std::lock_guard<std::mutex> lock(mutex_);
    turn_clock_ = std::move(clock);
}

int64_t OpenDocumentTable::TurnNow() const {
    if (turn_clock_) {
        return turn_clock_();
    }
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void OpenDocumentTable::SetCloseHook(CloseHook hook) {
    close_hook_ = std::move(hook);
}

void OpenDocumentTable::Closed() const {
    if (close_hook_) {
        close_hook_();
    }
}

int64_t OpenDocumentTable::Now() const {
    if (clock_) {
        return clock_();
    }
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

int OpenDocumentTable::OpenCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return open_count_;
}

int64_t OpenDocumentTable::OpenBytes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return open_bytes_;
}

int OpenDocumentTable::EntryCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(entries_.size());
}

OpenDocumentTable::Entry* OpenDocumentTable::PickIdle(int64_t used_by, const std::string* asker) {
    // What each principal holds (open and loading), against an even share
    // of the bound among those that hold room and the one that asks.
    RoomShares shares(max_bytes_);
    if (asker != nullptr) {
        shares.Add(*asker, 0);
    }
    for (const auto& [id, entry] : entries_) {
        if (entry->state != Entry::State::kClosed) {
            shares.Add(entry->principal, entry->bytes);
        }
    }
    const auto beyond = [&shares](const Entry& entry) { return shares.Beyond(entry.principal); };
    // The idle document of the principal most beyond its share, its least
    // recently used; else, for a principal within its share (or the idle
    // sweep), the least recently used of all. A principal beyond its share
    // closes nobody else's: it waits for its own, or its load gives way.
    Entry* pick = nullptr;
    for (auto& [id, entry] : entries_) {
        if (entry->state != Entry::State::kOpen || entry->users != 0 ||
            entry->last_used > used_by) {
            continue;
        }
        if (pick == nullptr) {
            pick = entry.get();
            continue;
        }
        const int64_t ours = std::max<int64_t>(beyond(*entry), 0);
        const int64_t theirs = std::max<int64_t>(beyond(*pick), 0);
        if (ours > theirs || (ours == theirs && entry->last_used < pick->last_used)) {
            pick = entry.get();
        }
    }
    if (pick == nullptr || (asker != nullptr && beyond(*pick) <= 0 && shares.Beyond(*asker) > 0)) {
        return nullptr;
    }
    // Without users nobody holds or waits for the lock.
    assert(!pick->held && pick->waiters.Empty() && pick->doc != nullptr);
    pick->held = true;
    ++pick->users;
    return pick;
}

void OpenDocumentTable::CountClosed(Entry& entry) {
    if (entry.state == Entry::State::kClosed) {
        return;
    }
    StopWaiting(entry, false);
    entry.state = Entry::State::kClosed;
    entry.give_way = false;
    entry.fresh = false;
    entry.peak = 0;
    assert(open_count_ > 0 && open_bytes_ >= entry.bytes);
    --open_count_;
    open_bytes_ -= entry.bytes;
    entry.bytes = 0;
    room_.notify_all();
}

void OpenDocumentTable::CloseHeld(Entry& entry) {
    debug_log(5, "Closing unused document DbID=%d\n", entry.id);
    // Destroyed under the document's lock alone: a request for it waits, and
    // then loads the stored file afresh once this copy has let the file go.
    entry.doc.reset();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        CountClosed(entry);
    }
    Unlock(entry);
    Closed();
}

OpenDocumentTable::Entry& OpenDocumentTable::Acquire(int32_t id, RequestPark* park, bool& parked) {
    QB_HANDOFF("document lease");
    parked = false;
    if (park != nullptr && park->Granted() != nullptr) {
        {
            // The lock was granted to this request while it was parked, and
            // kept for it: its count of users carries over to this lease.
            std::lock_guard<std::mutex> lock(mutex_);
            auto it = entries_.find(id);
            if (it != entries_.end() && it->second->granted != nullptr &&
                it->second->granted == park->Granted() && park->Claim(it->second->granted)) {
                Entry& entry = *it->second;
                assert(entry.held);
                entry.granted = nullptr;
                // Its turn is charged from here: the wait for a worker
                // between the grant and its claim is not the principal's
                // use of the document.
                entry.turn_since = TurnNow();
                return entry;
            }
        }
        park->GiveBack();  // granted for another document: not kept waiting
    }
    // A handler that waits in place gives its token back meanwhile (see
    // TakeSlot).
    std::optional<HandlerWait> waits;
    std::unique_lock<std::mutex> lock(mutex_);
    std::unique_ptr<Entry>& slot = entries_[id];
    if (!slot) {
        slot = std::make_unique<Entry>(id);
    }
    Entry& entry = *slot;
    ++entry.users;
    if (!entry.held && entry.waiters.Empty()) {
        entry.held = true;
        return entry;
    }
    if (park != nullptr) {
        // The request holds no grant now (given back above), so taking a
        // ticket gives nothing back and needs no lock of ours.
        entry.waiters.Push(park->Principal(), {park->Park(), nullptr});
        parked = true;
        debug_log(5, "Document DbID=%d is busy: the request waits for it\n", id);
        lock.unlock();
        // In the document's queue, its handler not yet returned: a grant
        // may come first.
        QB_HANDOFF("document parked");
        return entry;
    }
    bool woken = false;
    entry.waiters.Push(std::string(), {nullptr, &woken});  // the server's own work
    waits.emplace();
    handed_.wait(lock, [&woken] { return woken; });
    return entry;
}

void OpenDocumentTable::EndTurn(Entry& entry) {
    if (entry.in_turn) {
        entry.in_turn = false;
        entry.waiters.EndTurn(entry.turn, std::max<int64_t>(TurnNow() - entry.turn_since, 0));
    }
}

std::shared_ptr<ParkTicket> OpenDocumentTable::HandOn(Entry& entry) {
    assert(entry.held && entry.granted == nullptr);
    // The turn that held it ends, charged the time it held it: a principal
    // whose requests hold the document briefly is not kept behind a round
    // of those that hold it long.
    EndTurn(entry);
    if (entry.waiters.Empty()) {
        entry.held = false;
        return nullptr;
    }
    entry.waiters.StartTurn(entry.turn);
    Entry::Waiter next;
    entry.waiters.PopOf(entry.turn, next);
    entry.in_turn = true;
    entry.turn_since = TurnNow();
    // The lock stays held: it is the waiter's now.
    if (next.woken != nullptr) {
        *next.woken = true;
        handed_.notify_all();
        return nullptr;
    }
    entry.granted = next.ticket.get();
    // Open and in memory, a short read may run on the loop that parked it.
    next.ticket->SetReadyAtOnce(entry.state == Entry::State::kOpen && entry.doc != nullptr &&
                                !entry.doc->GetDynamicFormat());
    return std::move(next.ticket);
}

void OpenDocumentTable::Unpin(Entry& entry) {
    assert(entry.users > 0);
    if (--entry.users == 0 && entry.state == Entry::State::kClosed) {
        assert(!entry.held && entry.waiters.Empty());
        entries_.erase(entry.id);
    }
}

void OpenDocumentTable::Unlock(Entry& entry) {
    const int32_t id = entry.id;
    std::shared_ptr<ParkTicket> next;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        next = HandOn(entry);
        // An open document without users now is idle: a waiting load may
        // close it.
        const bool falls_idle =
            entry.users == 1 && !entry.held && entry.state == Entry::State::kOpen;
        Unpin(entry);  // entry may go
        if (falls_idle && waiting_loads_ > 0) {
            room_.notify_all();
        }
    }
    // Handed on, not yet granted.
    QB_HANDOFF("document unlock");
    GrantOn(id, std::move(next));
}

void OpenDocumentTable::GrantOn(int32_t id, std::shared_ptr<ParkTicket> ticket) {
    while (ticket != nullptr) {
        const ParkTicket* granted = ticket.get();
        QB_HANDOFF("document grant");
        if (ticket->Grant([this, id, granted] { TakeBack(id, granted); })) {
            return;
        }
        // Cancelled while it waited: its count goes, and the next one's turn.
        std::lock_guard<std::mutex> lock(mutex_);
        Entry& entry = *entries_.at(id);  // the grant's count keeps it
        assert(entry.granted == granted);
        entry.granted = nullptr;
        ticket = HandOn(entry);
        Unpin(entry);
    }
}

void OpenDocumentTable::TakeBack(int32_t id, const ParkTicket* ticket) {
    QB_HANDOFF("document take back");
    std::shared_ptr<ParkTicket> next;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = entries_.find(id);
        if (it == entries_.end() || it->second->granted != ticket) {
            return;
        }
        Entry& entry = *it->second;
        entry.granted = nullptr;
        next = HandOn(entry);
        Unpin(entry);
    }
    GrantOn(id, std::move(next));
}

bool OpenDocumentTable::OtherPrincipalWaits(const std::string& principal) const {
    return load_turns_.ReadyCount() > (load_turns_.IsReady(principal) ? 1u : 0u);
}

bool OpenDocumentTable::MayStartLoad(const std::string& principal) const {
    if (!OtherPrincipalWaits(principal)) {
        return true;
    }
    for (const auto& [id, other] : entries_) {
        if (other->state == Entry::State::kLoading && other->principal == principal) {
            return false;
        }
    }
    return true;
}

bool OpenDocumentTable::TakeSlot(Entry& entry, int64_t bytes, const std::string& principal) {
    // A worker's handler that waits gives its token back meanwhile (the
    // loads it waits for may need one to go on), and takes it again once
    // the table's lock is let go.
    std::optional<HandlerWait> waits;
    for (;;) {
        Entry* idle = nullptr;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            assert(entry.state == Entry::State::kClosed);
            // A load of another principal waits for room: it is served
            // before this principal, whose loads in progress may hold the
            // room it waits for, starts another.
            if (!MayStartLoad(principal)) {
                if (!waits) {
                    waits.emplace();
                }
                room_.wait(lock, [this, &principal] { return MayStartLoad(principal); });
            }
            if (open_count_ >= max_open_) {
                idle = PickIdle(std::numeric_limits<int64_t>::max(), &principal);
            }
            if (idle == nullptr) {
                // Full with documents in use: this one opens beyond the cap
                // rather than fail; the cap holds again as they go idle.
                entry.state = Entry::State::kLoading;
                entry.principal = principal;
                entry.bytes = 0;
                entry.peak = 0;
                entry.give_way = false;
                ++open_count_;
                break;
            }
        }
        // Picked to make room, not yet closed: other leases go on.
        QB_HANDOFF("document make room");
        CloseHeld(*idle);
    }
    if (GrowLoad(entry, bytes, false)) {
        return true;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    CountClosed(entry);
    return false;
}

const OpenDocumentTable::Entry* OpenDocumentTable::NextServed() const {
    const std::string* turn = load_turns_.Next();
    if (turn == nullptr) {
        return nullptr;
    }
    const Entry* next = nullptr;
    for (const auto& [id, other] : entries_) {
        if (other->waiting && other->principal == *turn &&
            (next == nullptr || other->wait_serial < next->wait_serial)) {
            next = other.get();
        }
    }
    assert(next != nullptr);
    return next;
}

bool OpenDocumentTable::MayGrant(const Entry& entry, int64_t bytes) const {
    const int64_t room = max_bytes_ - open_bytes_;
    if (bytes > room) {
        return false;
    }
    const Entry* next = NextServed();
    return next == nullptr || next == &entry || bytes <= room - next->need;
}

void OpenDocumentTable::StartWaiting(Entry& entry, int64_t bytes) {
    entry.need = bytes;
    if (entry.waiting) {
        return;
    }
    entry.waiting = true;
    entry.wait_serial = ++wait_serial_;
    ++waiting_loads_;
    load_turns_.Ready(entry.principal);
    // One load fewer runs: the others that wait look again.
    room_.notify_all();
}

void OpenDocumentTable::StopWaiting(Entry& entry, bool served) {
    if (!entry.waiting) {
        return;
    }
    entry.waiting = false;
    entry.need = 0;
    assert(waiting_loads_ > 0);
    --waiting_loads_;
    bool more = false;
    for (const auto& [id, other] : entries_) {
        more = more || (other->waiting && other->principal == entry.principal);
    }
    assert(load_turns_.IsReady(entry.principal));
    if (served) {
        // Its turn: the other principals' waiting loads come first.
        load_turns_.Served(entry.principal, 1, more);
    } else if (!more) {
        load_turns_.Leave(entry.principal);
    }
    // The next one served changed, and loads held back may start.
    room_.notify_all();
}

OpenDocumentTable::LoadSurvey OpenDocumentTable::SurveyLoads() {
    LoadSurvey survey;
    for (auto& [id, other] : entries_) {
        if (other->state == Entry::State::kOpen && other->fresh) {
            survey.running = true;  // its load's request ends, and it may fall idle
        }
        if (other->state != Entry::State::kLoading) {
            continue;
        }
        if (other->give_way) {
            survey.yielding = true;
        } else if (!other->waiting || MayGrant(*other, other->need)) {
            survey.running = true;  // it runs, or is served once it wakes
        }
        LoadSurvey::Holding& holding = survey.holdings[other->principal];
        holding.bytes += other->bytes;
        if (holding.largest == nullptr || other->bytes > holding.largest->bytes) {
            holding.largest = other.get();
        }
    }
    return survey;
}

OpenDocumentTable::RoomStep OpenDocumentTable::MakeRoom(Entry& entry) {
    const LoadSurvey survey = SurveyLoads();
    if (survey.yielding) {
        return RoomStep::kWait;  // its room comes back soon
    }
    const auto give_way = [this, &entry](Entry& load, const char* why) {
        if (&load == &entry) {
            debug_log(5, "The load of document DbID=%d gives way: %s\n", entry.id, why);
            return RoomStep::kRefuse;
        }
        debug_log(5, "The load of document DbID=%d gives way to that of DbID=%d: %s\n", load.id,
                  entry.id, why);
        load.give_way = true;
        room_.notify_all();  // it may be waiting for room itself
        return RoomStep::kWait;
    };
    // While another principal waits, the one whose loads hold the most
    // beyond an even share among the principals with loads gives way.
    RoomShares shares(max_bytes_);
    for (const auto& [principal, holding] : survey.holdings) {
        shares.Add(principal, holding.bytes);
    }
    for (const auto& [principal, holding] : survey.holdings) {
        if (shares.Yields(principal) && OtherPrincipalWaits(principal)) {
            return give_way(*holding.largest, "its principal's loads hold beyond its share");
        }
    }
    if (survey.running) {
        return RoomStep::kWait;  // they end, or free room, or wait too
    }
    // Every load waits: the principal that holds the most makes room with
    // its largest load; between equals, the last to wait.
    const LoadSurvey::Holding* most = nullptr;
    for (const auto& [principal, holding] : survey.holdings) {
        if (most == nullptr || holding.bytes > most->bytes ||
            (holding.bytes == most->bytes &&
             holding.largest->wait_serial > most->largest->wait_serial)) {
            most = &holding;
        }
    }
    assert(most != nullptr);
    return give_way(*most->largest, "every load waits for room");
}

bool OpenDocumentTable::GrowLoad(Entry& entry, int64_t bytes, bool now_only) {
    bytes = std::max<int64_t>(bytes, 0);
    // As TakeSlot: the token goes back while the load waits for room.
    std::optional<HandlerWait> waits;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        assert(entry.state == Entry::State::kLoading);
        if (entry.give_way) {
            StopWaiting(entry, false);
            return false;
        }
        if (MayGrant(entry, bytes)) {
            entry.bytes += bytes;
            open_bytes_ += bytes;
            entry.peak = std::max(entry.peak, entry.bytes);
            StopWaiting(entry, true);
            return true;
        }
        if (now_only) {
            return false;
        }
        if (Entry* idle = PickIdle(std::numeric_limits<int64_t>::max(), &entry.principal)) {
            lock.unlock();
            QB_HANDOFF("document load closes idle");
            CloseHeld(*idle);
            lock.lock();
            continue;
        }
        StartWaiting(entry, bytes);
        if (MakeRoom(entry) == RoomStep::kRefuse) {
            StopWaiting(entry, false);
            return false;
        }
        if (!waits) {
            waits.emplace();
        }
        room_.wait(lock);
    }
}

void OpenDocumentTable::ShrinkLoad(Entry& entry, int64_t bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    assert(entry.state == Entry::State::kLoading);
    bytes = std::clamp<int64_t>(bytes, 0, entry.bytes);
    if (bytes > 0) {
        entry.bytes -= bytes;
        open_bytes_ -= bytes;
        room_.notify_all();
    }
}

bool OpenDocumentTable::Measure(Entry& entry, int64_t bytes) {
    bytes = std::max<int64_t>(bytes, 0);
    for (;;) {
        Entry* idle = nullptr;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            assert(entry.state != Entry::State::kClosed);
            if (bytes < entry.bytes) {
                room_.notify_all();
            }
            open_bytes_ += bytes - entry.bytes;
            entry.bytes = bytes;
            if (open_bytes_ <= max_bytes_) {
                return true;
            }
            idle = PickIdle(std::numeric_limits<int64_t>::max(), &entry.principal);
            if (idle == nullptr) {
                return false;
            }
        }
        CloseHeld(*idle);
    }
}

int OpenDocumentTable::CloseIdle() {
    int closed = 0;
    for (;;) {
        Entry* idle = nullptr;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            idle = PickIdle(Now() - idle_ms_);
        }
        if (idle == nullptr) {
            return closed;
        }
        CloseHeld(*idle);
        ++closed;
    }
}

void OpenDocumentTable::CloseAll() {
    std::vector<int32_t> ids;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& [id, entry] : entries_) {
            if (entry->state != Entry::State::kClosed) {
                ids.push_back(id);
            }
        }
    }
    for (int32_t id : ids) {
        DocumentLease lease(*this, id);
        lease.Close();
    }
}

DocumentLease::DocumentLease(OpenDocumentTable& table, int32_t id, RequestPark* park)
    : table_(table),
      entry_(table.Acquire(id, park, parked_)),
      principal_(park != nullptr ? park->Principal() : std::string()) {}

DocumentLease::~DocumentLease() {
    if (parked_) {
        return;  // the wait is the ticket's
    }
    if (entry_.state == OpenDocumentTable::Entry::State::kLoading) {
        Close();  // a load that neither installed nor closed
    }
    {
        std::lock_guard<std::mutex> lock(table_.mutex_);
        entry_.last_used = table_.Now();
        if (!principal_.empty() && entry_.state == OpenDocumentTable::Entry::State::kOpen) {
            entry_.principal = principal_;  // whose idle document it is now
        }
        if (entry_.fresh) {
            // The load's request is over: loads that wait look again.
            entry_.fresh = false;
            table_.room_.notify_all();
        }
    }
    table_.Unlock(entry_);
}

int32_t DocumentLease::id() const {
    return entry_.id;
}

NoteDocument* DocumentLease::doc() const {
    return parked_ ? nullptr : entry_.doc.get();
}

bool DocumentLease::TakeSlot(int64_t bytes) {
    assert(!parked_);
    return table_.TakeSlot(entry_, bytes, principal_);
}

void DocumentLease::Install(std::unique_ptr<NoteDocument> doc) {
    assert(!parked_ && doc != nullptr && entry_.doc == nullptr);
    // Loaded, still counted as loading.
    QB_HANDOFF("document install");
    entry_.doc = std::move(doc);
    std::lock_guard<std::mutex> lock(table_.mutex_);
    assert(entry_.state == OpenDocumentTable::Entry::State::kLoading);
    entry_.state = OpenDocumentTable::Entry::State::kOpen;
    entry_.fresh = true;
    // No load to give way any more: a load waiting for it looks again.
    entry_.give_way = false;
    table_.room_.notify_all();
}

bool DocumentLease::Measure(int64_t bytes) {
    assert(!parked_);
    return table_.Measure(entry_, bytes);
}

bool DocumentLease::GrowLoad(int64_t bytes) {
    assert(!parked_);
    return table_.GrowLoad(entry_, bytes, false);
}

bool DocumentLease::TryGrowLoad(int64_t bytes) {
    assert(!parked_);
    return table_.GrowLoad(entry_, bytes, true);
}

void DocumentLease::ShrinkLoad(int64_t bytes) {
    assert(!parked_);
    table_.ShrinkLoad(entry_, bytes);
}

int64_t DocumentLease::LoadPeak() const {
    std::lock_guard<std::mutex> lock(table_.mutex_);
    return parked_ ? 0 : entry_.peak;
}

bool DocumentLease::LoadGivesWay() const {
    return !parked_ && entry_.give_way;
}

void DocumentLease::Close() {
    if (parked_) {
        return;
    }
    entry_.doc.reset();
    {
        std::lock_guard<std::mutex> lock(table_.mutex_);
        if (entry_.state == OpenDocumentTable::Entry::State::kClosed) {
            return;  // nothing was open or loading
        }
        table_.CountClosed(entry_);
    }
    table_.Closed();
}
