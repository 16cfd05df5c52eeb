#pragma once

// The table of open documents: one entry per stored document that is open,
// loading or wanted by a request, found by its DOCUMENTS id, each with the
// document's own lock. A request works on a document through a
// DocumentLease, which holds that lock. The locking model and lock order are
// stated in open_documents.h.
//
// A document's lock is handed over a principal at a time (turn_queue.h, a
// hand-off a turn, charged the time the lock was the principal's, from its
// claim to the next hand-off: the wait of a granted request for a worker is
// not its use), each principal's requests in arrival order: a lease that finds it held,
// or finds others waiting, queues behind its principal's. A lease made for a
// request that can park (xHttpRequest::GetPark) does not wait: it parks the
// request (request_park.h) and ends at once; when the lock's turn comes to
// the request it is granted to it, kept for it, and taken by the request's
// next lease on the same document. A lease without a park waits in place.
//
// Memory: each open document counts an estimate of the memory it holds,
// and each load in progress what it has reserved, against a bound on the
// total (SetMemoryLimit) that the sum never passes. A load starts with a
// small reservation and moves it with its reader's count (GrowLoad,
// ShrinkLoad); after the load the document's measured size replaces the
// reservation and is checked again.
//
// Loads take turns by principal (the user or address a request is for, as
// the request queue keys it): loads waiting for room are served a principal
// at a time (turn_keeper.h, a load a turn), each principal's in arrival
// order. A load is granted room that is free and that the load served
// next does not wait for. Otherwise room is made, in order:
// - idle documents (open, no request on them, not loading) are closed:
//   first those of the principal that holds the most beyond its share (an
//   even share of the bound among the principals that hold room and the
//   one that asks; a document is its last user's), least recently used
//   first, then, for a principal within its share, the least recently used
//   of all. A principal beyond its share closes no one else's document: it
//   waits for its own loads and documents, or its load gives way, so one
//   user's loads cannot close another user's document before each of its
//   reads. Whoever keeps a document open pays with a load later, never
//   with a failure; documents in use are never closed;
// - while a load of another principal waits, the principal whose loads
//   hold the most beyond their share (an even share of the bound among the
//   principals with loads, room_shares.h) has its largest load give way
//   (it stops at its next checkpoint and frees what it made);
// - else the load waits for the loads in progress, which end or free room,
//   and for the requests that made them to let their documents go;
// - when every load in progress waits, nothing is idle and no load's
//   request still works on its document, the principal whose loads hold
//   the most gives way with its largest load: if that is the asking load,
//   it is refused.
// While a load of another principal waits, a principal with a load in
// progress starts no other (TakeSlot waits): the waiting load is served
// first. So a document that is open, or whose load fits beside the
// documents in use, is never refused for another principal's loads.
//
// A worker's handler that waits here (a lease in place, a load for room)
// gives its token back meanwhile and takes it again in its turn
// (handler_turn.h): what it waits for may need a token to go on.
//
// Closing: whoever closes a document (a lease, the idle sweep, a load that
// makes room) runs the close hook afterwards, with the table's lock let go;
// the server gives the freed memory back to the system there.
//
// Invariants (checked where cheap):
// - an entry is in the map while it has users or a slot (loading or open);
//   an entry without users is neither held nor waited for, since a lease,
//   a parked wait or a grant counts itself before it waits and stops
//   counting only after it gave the lock up;
// - an entry is held while it has waiters (each release hands it on);
// - open_count_ is the number of entries loading or open, open_bytes_ the
//   sum of their estimates;
// - the table itself closes only documents without users;
// - waiting_loads_ is the number of loading entries with waiting set; a
//   principal is ready in load_turns_ exactly while one of its loads waits.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "document/load_limits.h"
#include "net/turn_keeper.h"

class NoteDocument;
class ParkTicket;
class RequestPark;

// A document no request has used for this long is closed.
constexpr int64_t kIdleCloseMs = 10 * 60 * 1000;
// Documents open at once when no cap is set.
constexpr int kDefaultMaxOpenDocuments = 256;

class OpenDocumentTable {
  public:
    // Milliseconds of a clock that never goes back.
    using Clock = std::function<int64_t()>;
    // Runs after a document was destroyed or a failed load gave its slot
    // back, on the thread that closed it, without the table's lock (the
    // closing lease may still hold the document's).
    using CloseHook = std::function<void()>;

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
    // At most |bytes| of estimated memory held by open documents together
    // (at least 1); no bound until set.
    void SetMemoryLimit(int64_t bytes);
    int64_t GetMemoryLimit() const;
    // Tests set the clock; the default is the steady clock.
    void SetClock(Clock clock);
    // The clock that times the document locks' turns, in microseconds;
    // tests set it, the default is the steady clock.
    void SetTurnClock(Clock clock);
    // None by default. Set before the table is used.
    void SetCloseHook(CloseHook hook);

    // Closes the open documents that no request holds or waits for and that
    // were last used the idle time ago or longer. Returns how many.
    int CloseIdle();
    // Closes every open document, each after the request working on it.
    void CloseAll();

    // Documents loading or open.
    int OpenCount() const;
    // Their estimated memory.
    int64_t OpenBytes() const;
    // Entries in the map: the documents loading or open and those that
    // requests hold or wait for.
    int EntryCount() const;

  private:
    friend class DocumentLease;
    struct Entry;

    int64_t Now() const;
    // Under mutex_: the turn clock's time.
    int64_t TurnNow() const;
    // Under mutex_: the turn holding the lock of |entry|, if any, ends.
    void EndTurn(Entry& entry);
    // The lease's side of the document's lock (see the file comment): the
    // entry of |id|, counted as used, with its lock held; or, with |park|
    // and the lock busy, with |parked| set and the request parked in its
    // queue.
    Entry& Acquire(int32_t id, RequestPark* park, bool& parked);
    // Under mutex_: the lock of |entry| goes to its next waiter, or is free;
    // a parked request that gets it is returned, to be granted outside the
    // lock (GrantOn).
    std::shared_ptr<ParkTicket> HandOn(Entry& entry);
    // Under mutex_: one user of |entry| is done; the entry goes when it has
    // no users and no document.
    void Unpin(Entry& entry);
    // Without mutex_: grants the lock of document |id| to |ticket|, and on
    // to the next waiter while tickets turn out cancelled.
    void GrantOn(int32_t id, std::shared_ptr<ParkTicket> ticket);
    // A grant that its request never claimed comes back.
    void TakeBack(int32_t id, const ParkTicket* ticket);
    // Gives up the lock of |entry| that this thread holds, and its use.
    void Unlock(Entry& entry);
    // Counts |entry| (held by its lease, not open) as the load of
    // |principal|'s with |bytes| of estimated memory, after waiting while
    // another principal's load waits and this one has a load in progress,
    // and after closing the least recently used idle documents while the
    // table is full. False (nothing counted) when the memory does not fit
    // even then; past the count cap with every document in use it opens
    // beyond the cap rather than fail.
    bool TakeSlot(Entry& entry, int64_t bytes, const std::string& principal);
    // |bytes| more for the load of |entry| (held by its lease, loading), room
    // made as the file comment orders; with |now_only|, only room that is
    // free now and that no waiting load is owed. False (nothing counted)
    // when the load gives way or no room can be made.
    bool GrowLoad(Entry& entry, int64_t bytes, bool now_only);
    // The load of |entry| holds |bytes| less (at most what it holds).
    void ShrinkLoad(Entry& entry, int64_t bytes);
    // Under mutex_: whether |bytes| more for |entry| may be granted now:
    // they are free, and the load served next (when another) still finds
    // what it waits for.
    bool MayGrant(const Entry& entry, int64_t bytes) const;
    // Under mutex_, for GrowLoad: the waiting load served next; null when
    // none waits.
    const Entry* NextServed() const;
    // Under mutex_: |entry| waits for |bytes| of room, or waits no more
    // (|served|: it was granted them, and its principal's turn goes to the
    // others).
    void StartWaiting(Entry& entry, int64_t bytes);
    void StopWaiting(Entry& entry, bool served);
    // Under mutex_, for GrowLoad once nothing idle is left: the step towards
    // room for the waiting |entry| (see the file comment): kWait after
    // asking a load to give way (or while one does) or while other loads
    // run, kRefuse when |entry| itself is to give way.
    enum class RoomStep { kWait, kRefuse };
    RoomStep MakeRoom(Entry& entry);
    // Under mutex_: what MakeRoom decides by.
    struct LoadSurvey {
        struct Holding {  // a principal's loads
            int64_t bytes = 0;
            Entry* largest = nullptr;
        };
        std::unordered_map<std::string, Holding> holdings;
        bool running = false;   // a load runs, or a fresh document may fall idle
        bool yielding = false;  // a load gives way
    };
    LoadSurvey SurveyLoads();
    // Under mutex_: whether a load of another principal than |principal|
    // waits for room.
    bool OtherPrincipalWaits(const std::string& principal) const;
    // Under mutex_: whether |principal| may start a load: no other
    // principal's load waits, or it has none in progress.
    bool MayStartLoad(const std::string& principal) const;
    // The loaded document of |entry| measures |bytes|: its estimate becomes
    // that, and idle documents are closed while the total is over the bound.
    // False when it still is.
    bool Measure(Entry& entry, int64_t bytes);
    // Under mutex_: an open entry without users last used at or before
    // |used_by|, to be closed for |asker|'s room (none: the idle sweep), with
    // its lock taken and counted as a user; null when there is none it may
    // close (see the file comment).
    Entry* PickIdle(int64_t used_by, const std::string* asker = nullptr);
    // Closes the document of |entry|, picked by PickIdle, and lets it go.
    void CloseHeld(Entry& entry);
    // Under mutex_: |entry| is closed now.
    void CountClosed(Entry& entry);
    // Without mutex_: runs the close hook.
    void Closed() const;

    // Guards entries_ and, of every entry, users, state, last_used, bytes,
    // held, waiters, the turn, granted, fresh and the load's principal, peak, waiting,
    // need and wait order (give_way is set under it, read without); also
    // open_count_, open_bytes_, max_open_, max_bytes_, idle_ms_,
    // load_limits_, clock_, turn_clock_, waiting_loads_, load_turns_ and wait_serial_
    // (close_hook_ is set before any use and read without it). Held only briefly: never while a
    // document loads, saves or closes, and never while granting a parked request (which may queue
    // it); leases that wait in place wait on handed_, loads that wait for a
    // larger one to give way wait on room_.
    mutable std::mutex mutex_;
    std::condition_variable handed_;
    // Signalled when what entries hold goes down, a document falls idle, a
    // load ends, starts waiting or is served.
    std::condition_variable room_;
    std::unordered_map<int32_t, std::unique_ptr<Entry>> entries_;
    int open_count_ = 0;
    int64_t open_bytes_ = 0;
    int max_open_ = kDefaultMaxOpenDocuments;
    int64_t max_bytes_ = INT64_MAX;
    int64_t idle_ms_ = kIdleCloseMs;
    int waiting_loads_ = 0;
    // The principals with waiting loads, a load a turn: the one to be
    // served next first.
    TurnKeeper load_turns_{1};
    uint64_t wait_serial_ = 0;  // the order in which loads started waiting
    DocumentLoadLimits load_limits_;
    Clock clock_;
    Clock turn_clock_;
    CloseHook close_hook_;
};

// One request's hold on the entry of a stored document: made, it counts as a
// user of the entry (made when there is none) and takes the document's lock
// in arrival order; it gives both up when it ends. Everything a lease does on
// its document happens under that lock. Made with the request's park, it
// may instead end up parked(): the request waits without its worker, the
// handler returns at once, and the lease holds nothing.
class DocumentLease {
  public:
    DocumentLease(OpenDocumentTable& table, int32_t id, RequestPark* park = nullptr);
    ~DocumentLease();
    DocumentLease(const DocumentLease&) = delete;
    DocumentLease& operator=(const DocumentLease&) = delete;

    // The request was parked: nothing is held, and the handler returns.
    bool parked() const { return parked_; }
    int32_t id() const;
    // The open document; null when it is not open (yet), or parked.
    NoteDocument* doc() const;

    // Before a load: room for one more open document of |bytes| estimated
    // memory (the least recently used idle ones closed while the table is
    // full) and a slot counted for this one, a load of the request's
    // principal (its park's; the server's own work without one). False when
    // the memory bound leaves no room: nothing is counted. Then Install
    // after a good load, Close (or the lease's end) after a failed one.
    bool TakeSlot(int64_t bytes);
    // The loaded document becomes the open one.
    void Install(std::unique_ptr<NoteDocument> doc);
    // The open document measures |bytes|; false when the memory bound is
    // passed even after closing idle documents (the caller closes it).
    bool Measure(int64_t bytes);
    // During the load (after TakeSlot, before Install): |bytes| more
    // reserved for it, room made as the table's file comment orders. False
    // when the load must stop: none could be made, or it gives way.
    bool GrowLoad(int64_t bytes);
    // |bytes| more only when they are free now and no waiting load is owed
    // them; false (nothing counted) otherwise, and the load goes on.
    bool TryGrowLoad(int64_t bytes);
    // The load gives |bytes| of its reservation back.
    void ShrinkLoad(int64_t bytes);
    // The most the load reserved at once (until the lease closes it).
    int64_t LoadPeak() const;
    // Whether the load should stop to give its room to another; an atomic
    // read, for the reader's checkpoints.
    bool LoadGivesWay() const;
    // Destroys the open document (a database format ends its transaction, as
    // a close does), or gives back the slot of a load that failed. The next
    // lease loads the stored file afresh.
    void Close();

  private:
    OpenDocumentTable& table_;
    bool parked_ = false;
    OpenDocumentTable::Entry& entry_;
    // Whose load this lease makes: its request's principal.
    std::string principal_;
};
