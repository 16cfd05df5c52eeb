#pragma once

// The table of open documents: one entry per stored document that is open,
// loading or wanted by a request, found by its DOCUMENTS id, each with the
// document's own lock. A request works on a document through a
// DocumentLease, which holds that lock. The locking model and lock order are
// stated in open_documents.h.
//
// Invariants (checked where cheap):
// - an entry is in the map while it has users or a slot (loading or open);
//   an entry without users is neither held nor waited for, since a lease
//   counts itself before it waits for the lock and stops counting only after
//   it gave the lock up;
// - open_count_ is the number of entries loading or open;
// - the table itself closes only documents without users.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "document/load_limits.h"

class NoteDocument;

// A document no request has used for this long is closed.
constexpr int64_t kIdleCloseMs = 10 * 60 * 1000;
// Documents open at once when no cap is set.
constexpr int kDefaultMaxOpenDocuments = 256;

class OpenDocumentTable {
  public:
    // Milliseconds of a clock that never goes back.
    using Clock = std::function<int64_t()>;

    OpenDocumentTable();
    // Closes what is still open; no lease may be alive.
    ~OpenDocumentTable();
    OpenDocumentTable(const OpenDocumentTable&) = delete;
    OpenDocumentTable& operator=(const OpenDocumentTable&) = delete;

    // At most |max_open| documents loading or open (at least 1), unless every
    // open one is in use; closed after |idle_ms| without a request.
    void SetLimits(int max_open, int64_t idle_ms);
    int GetMaxOpen() const;
    // What a stored document may inflate to while it loads (the server's
    // settings); every load takes them.
    void SetLoadLimits(const DocumentLoadLimits& limits);
    DocumentLoadLimits GetLoadLimits() const;
    // Tests set the clock; the default is the steady clock.
    void SetClock(Clock clock);

    // Closes the open documents that no request holds or waits for and that
    // were last used the idle time ago or longer. Returns how many.
    int CloseIdle();
    // Closes every open document, each after the request working on it.
    void CloseAll();

    // Documents loading or open.
    int OpenCount() const;
    // Entries in the map: the documents loading or open and those that
    // requests hold or wait for.
    int EntryCount() const;

  private:
    friend class DocumentLease;
    struct Entry;

    int64_t Now() const;
    // Counts a user of the entry of |id|, made when there is none; the lease
    // then waits for the entry's lock.
    Entry& Pin(int32_t id);
    // Counts |entry| (held by its lease, not open) as loading, after
    // closing the least recently used idle documents while the table is full.
    void TakeSlot(Entry& entry);
    // Under mutex_: an open entry without users last used at or before
    // |used_by|, the least recently used of them, with its lock taken and
    // counted as a user; null when there is none.
    Entry* PickIdle(int64_t used_by);
    // Closes the document of |entry|, picked by PickIdle, and lets it go.
    void CloseHeld(Entry& entry);
    // Under mutex_: |entry|'s lease has ended; removes the entry when it has
    // no users and no document.
    void Release(Entry& entry);

    // Guards entries_ and, of every entry, users, state and last_used; also
    // open_count_, max_open_, idle_ms_, load_limits_ and clock_. Held only briefly: never
    // while waiting for a document's lock (it only try-locks one) and never
    // while a document loads, saves or closes.
    mutable std::mutex mutex_;
    std::unordered_map<int32_t, std::unique_ptr<Entry>> entries_;
    int open_count_ = 0;
    int max_open_ = kDefaultMaxOpenDocuments;
    int64_t idle_ms_ = kIdleCloseMs;
    DocumentLoadLimits load_limits_;
    Clock clock_;
};

// One request's hold on the entry of a stored document: made, it counts as a
// user of the entry (made when there is none) and waits for the document's
// lock; it gives both up when it ends. Everything a lease does on its
// document happens under that lock.
class DocumentLease {
  public:
    DocumentLease(OpenDocumentTable& table, int32_t id);
    ~DocumentLease();
    DocumentLease(const DocumentLease&) = delete;
    DocumentLease& operator=(const DocumentLease&) = delete;

    int32_t id() const;
    // The open document; null when it is not open (yet).
    NoteDocument* doc() const;

    // Before a load: room for one more open document (the least recently
    // used idle ones closed while the table is full) and a slot counted for
    // this one. Then Install after a good load, Close (or the lease's end)
    // after a failed one.
    void TakeSlot();
    // The loaded document becomes the open one.
    void Install(std::unique_ptr<NoteDocument> doc);
    // Destroys the open document (a database format ends its transaction, as
    // a close does), or gives back the slot of a load that failed. The next
    // lease loads the stored file afresh.
    void Close();

  private:
    OpenDocumentTable& table_;
    OpenDocumentTable::Entry& entry_;
};
