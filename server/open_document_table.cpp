#include "server/open_document_table.h"

#include <cassert>
#include <chrono>
#include <limits>
#include <utility>
#include <vector>

#include "document/note_document.h"
#include "foundation/debug_log.h"

struct OpenDocumentTable::Entry {
    enum class State { kClosed, kLoading, kOpen };

    explicit Entry(int32_t entry_id) : id(entry_id) {}

    const int32_t id;
    // The document's lock: held by the one lease working on the document
    // (its load, a route's work on it, its close). Guards doc and everything
    // in the document.
    std::mutex mutex;
    std::unique_ptr<NoteDocument> doc;  // null unless state is kOpen

    // Under the table's mutex_; state changes also need |mutex|, so either
    // lock suffices to read it.
    int users = 0;  // leases holding or waiting for |mutex|, and PickIdle's
    State state = State::kClosed;
    int64_t last_used = 0;  // when the last lease ended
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
    // Without users nobody holds the lock, so this fails only spuriously;
    // the document then stays open for now.
    if (oldest == nullptr || !oldest->mutex.try_lock()) {
        return nullptr;
    }
    assert(oldest->doc != nullptr);
    ++oldest->users;
    return oldest;
}

void OpenDocumentTable::CloseHeld(Entry& entry) {
    debug_log(5, "Closing unused document DbID=%d\n", entry.id);
    // Destroyed under the document's lock alone: a request for it waits, and
    // then loads the stored file afresh once this copy has let the file go.
    entry.doc.reset();
    std::lock_guard<std::mutex> lock(mutex_);
    entry.state = Entry::State::kClosed;
    assert(open_count_ > 0);
    --open_count_;
    entry.mutex.unlock();
    Release(entry);
}

OpenDocumentTable::Entry& OpenDocumentTable::Pin(int32_t id) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::unique_ptr<Entry>& slot = entries_[id];
    if (!slot) {
        slot = std::make_unique<Entry>(id);
    }
    ++slot->users;
    return *slot;
}

void OpenDocumentTable::Release(Entry& entry) {
    assert(entry.users > 0);
    if (--entry.users == 0 && entry.state == Entry::State::kClosed) {
        entries_.erase(entry.id);
    }
}

void OpenDocumentTable::TakeSlot(Entry& entry) {
    for (;;) {
        Entry* idle = nullptr;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            assert(entry.state == Entry::State::kClosed);
            if (open_count_ < max_open_ ||
                (idle = PickIdle(std::numeric_limits<int64_t>::max())) == nullptr) {
                // Full with documents in use: this one opens beyond the cap
                // rather than fail; the cap holds again as they go idle.
                entry.state = Entry::State::kLoading;
                ++open_count_;
                return;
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

DocumentLease::DocumentLease(OpenDocumentTable& table, int32_t id)
    : table_(table), entry_(table.Pin(id)) {
    entry_.mutex.lock();
}

DocumentLease::~DocumentLease() {
    if (entry_.state == OpenDocumentTable::Entry::State::kLoading) {
        Close();  // a load that neither installed nor closed
    }
    entry_.mutex.unlock();
    std::lock_guard<std::mutex> lock(table_.mutex_);
    entry_.last_used = table_.Now();
    table_.Release(entry_);
}

int32_t DocumentLease::id() const {
    return entry_.id;
}

NoteDocument* DocumentLease::doc() const {
    return entry_.doc.get();
}

void DocumentLease::TakeSlot() {
    table_.TakeSlot(entry_);
}

void DocumentLease::Install(std::unique_ptr<NoteDocument> doc) {
    assert(doc != nullptr && entry_.doc == nullptr);
    entry_.doc = std::move(doc);
    std::lock_guard<std::mutex> lock(table_.mutex_);
    assert(entry_.state == OpenDocumentTable::Entry::State::kLoading);
    entry_.state = OpenDocumentTable::Entry::State::kOpen;
}

void DocumentLease::Close() {
    entry_.doc.reset();
    std::lock_guard<std::mutex> lock(table_.mutex_);
    if (entry_.state != OpenDocumentTable::Entry::State::kClosed) {
        entry_.state = OpenDocumentTable::Entry::State::kClosed;
        assert(table_.open_count_ > 0);
        --table_.open_count_;
    }
}
