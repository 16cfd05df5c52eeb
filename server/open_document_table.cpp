#include "server/open_document_table.h"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <chrono>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "document/note_document.h"
#include "foundation/debug_log.h"
#include "foundation/handoff_jitter.h"
#include "net/request_park.h"
#include "server/waiter_turns.h"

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
    int64_t peak = 0;  // while loading: the most it reserved at once
    // The document's lock: held by a lease, by PickIdle, or by a grant that
    // its request has not claimed yet.
    bool held = false;
    WaiterTurns<Waiter> waiters;          // by principal, each in arrival order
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

OpenDocumentTable::Entry* OpenDocumentTable::PickIdle(int64_t used_by) {
    Entry* oldest = nullptr;
    for (auto& [id, entry] : entries_) {
        if (entry->state == Entry::State::kOpen && entry->users == 0 &&
            entry->last_used <= used_by &&
            (oldest == nullptr || entry->last_used < oldest->last_used)) {
            oldest = entry.get();
        }
    }
    if (oldest == nullptr) {
        return nullptr;
    }
    // Without users nobody holds or waits for the lock.
    assert(!oldest->held && oldest->waiters.Empty() && oldest->doc != nullptr);
    oldest->held = true;
    ++oldest->users;
    return oldest;
}

void OpenDocumentTable::CountClosed(Entry& entry) {
    if (entry.state == Entry::State::kClosed) {
        return;
    }
    entry.state = Entry::State::kClosed;
    entry.give_way = false;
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
                return entry;
            }
        }
        park->GiveBack();  // granted for another document: not kept waiting
    }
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
    handed_.wait(lock, [&woken] { return woken; });
    return entry;
}

std::shared_ptr<ParkTicket> OpenDocumentTable::HandOn(Entry& entry) {
    assert(entry.held && entry.granted == nullptr);
    if (entry.waiters.Empty()) {
        entry.held = false;
        return nullptr;
    }
    Entry::Waiter next = entry.waiters.Pop();
    // The lock stays held: it is the waiter's now.
    if (next.woken != nullptr) {
        *next.woken = true;
        handed_.notify_all();
        return nullptr;
    }
    entry.granted = next.ticket.get();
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
        Unpin(entry);  // entry may go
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

bool OpenDocumentTable::TakeSlot(Entry& entry, int64_t bytes) {
    for (;;) {
        Entry* idle = nullptr;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            assert(entry.state == Entry::State::kClosed);
            if (open_count_ >= max_open_) {
                idle = PickIdle(std::numeric_limits<int64_t>::max());
            }
            if (idle == nullptr) {
                // Full with documents in use: this one opens beyond the cap
                // rather than fail; the cap holds again as they go idle.
                entry.state = Entry::State::kLoading;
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

OpenDocumentTable::RoomStep OpenDocumentTable::MakeRoom(Entry& entry, int64_t bytes, Entry*& idle) {
    Entry* largest = nullptr;
    bool others = false;
    bool yielding = false;
    int64_t loads_bytes = entry.bytes + bytes;  // what the loads would hold
    for (auto& [id, other] : entries_) {
        if (other.get() == &entry || other->state != Entry::State::kLoading) {
            continue;
        }
        others = true;
        loads_bytes += other->bytes;
        yielding = yielding || other->give_way;
        if (other->bytes > entry.bytes && (largest == nullptr || other->bytes > largest->bytes)) {
            largest = other.get();
        }
    }
    if (!others || loads_bytes <= max_bytes_ / 2) {
        idle = PickIdle(std::numeric_limits<int64_t>::max());
        if (idle != nullptr) {
            return RoomStep::kClose;
        }
    }
    if (yielding) {
        return RoomStep::kWait;  // its room comes back soon
    }
    if (largest != nullptr) {
        debug_log(5, "Document DbID=%d gives way to the load of DbID=%d\n", largest->id, entry.id);
        largest->give_way = true;
        room_.notify_all();  // it may be waiting for room itself
        return RoomStep::kWait;
    }
    return RoomStep::kRefuse;
}

bool OpenDocumentTable::GrowLoad(Entry& entry, int64_t bytes, bool now_only) {
    bytes = std::max<int64_t>(bytes, 0);
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        assert(entry.state == Entry::State::kLoading);
        if (entry.give_way) {
            return false;
        }
        if (bytes <= max_bytes_ - open_bytes_) {
            entry.bytes += bytes;
            open_bytes_ += bytes;
            entry.peak = std::max(entry.peak, entry.bytes);
            return true;
        }
        if (now_only) {
            return false;
        }
        Entry* idle = nullptr;
        switch (MakeRoom(entry, bytes, idle)) {
            case RoomStep::kWait:
                room_.wait(lock);
                break;
            case RoomStep::kClose:
                lock.unlock();
                CloseHeld(*idle);
                lock.lock();
                break;
            case RoomStep::kRefuse:
                return false;
        }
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
            idle = PickIdle(std::numeric_limits<int64_t>::max());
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
    : table_(table), entry_(table.Acquire(id, park, parked_)) {}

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
    return table_.TakeSlot(entry_, bytes);
}

void DocumentLease::Install(std::unique_ptr<NoteDocument> doc) {
    assert(!parked_ && doc != nullptr && entry_.doc == nullptr);
    // Loaded, still counted as loading.
    QB_HANDOFF("document install");
    entry_.doc = std::move(doc);
    std::lock_guard<std::mutex> lock(table_.mutex_);
    assert(entry_.state == OpenDocumentTable::Entry::State::kLoading);
    entry_.state = OpenDocumentTable::Entry::State::kOpen;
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
