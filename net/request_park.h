#pragma once

// Parking: how a route handler waits for something that another request
// holds (a document that is loading or in use) without holding its worker
// and its token meanwhile.
//
// A handler that would wait takes a ticket from its request
// (RequestPark::Park), puts it in the queue of the holder of what it waits
// for, and returns at once; its worker sends no reply, does not hand the
// connection back and takes the next request. When the thing is free and
// the ticket's turn has come, the holder grants it (ParkTicket::Grant): the
// server queues the request again, its handler runs afresh on the same
// request, finds the grant (RequestPark::Granted) and claims it
// (RequestPark::Claim). So everything a handler does before it parks must be
// safe to do again (an upload's body is the request's file, taken once).
//
// A ticket leaves its wait exactly once: granted, or cancelled (the
// connection broke, the wait passed its bound, the server stops). A grant
// that the request never claims (it ended first, or its handler went another
// way) is given back through the release that the holder passed with it,
// when the request ends or parks again. Nothing calls into a ticket while
// holding a lock that a release or a resume takes: the holder grants with
// its own locks let go, and a release and a resume run with the ticket's
// lock let go. A cancel and a grant never both act on the request: each
// leaves the waiting state under the ticket's lock, and only a ticket that
// was waiting is resumed or cancelled. The one lock the server holds while
// calling into a ticket is its park's, while a worker lets the ticket go.
//
// Without a park (a handler called outside the server, the server's own
// clean-up) a holder makes its caller wait in place instead.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

class RequestPark;

class ParkTicket {
  public:
    // Queues the request again once granted (see RequestPark).
    using Resume = std::function<void(const ParkTicket&)>;

    ParkTicket(const ParkTicket&) = delete;
    ParkTicket& operator=(const ParkTicket&) = delete;

    // The holder hands over what the request waits for. |release| gives it
    // back when the request never claims it; it is called at most once, on
    // whatever thread ends the request, with no lock of the ticket held.
    // False when the ticket was cancelled: |release| is dropped uncalled and
    // the holder passes the thing on.
    bool Grant(std::function<void()> release);

    // The server ends the wait without a grant (the connection broke, the
    // wait was too long, the server stops). True when the request still
    // waited: from now on the caller holds it. False when it was granted
    // first, was cancelled already, or its worker has not let it go yet.
    bool Cancel();
    // Neither granted nor cancelled yet.
    bool Waiting();

    // What the holder grants is ready to use at once (a document open in
    // memory), so a short run need not wait for a worker. Set by the holder
    // before it grants; read once granted.
    void SetReadyAtOnce(bool ready) { ready_at_once_.store(ready, std::memory_order_relaxed); }
    bool ReadyAtOnce() const { return ready_at_once_.load(std::memory_order_relaxed); }

  private:
    friend class RequestPark;
    enum class State { kWaiting, kGranted, kClaimed, kCancelled };

    explicit ParkTicket(Resume resume) : resume_(std::move(resume)) {}

    // Guards state_, let_go_, release_ and resume_.
    std::mutex mutex_;
    State state_ = State::kWaiting;
    // The worker has let the request go: a grant resumes it at once. Before
    // that a grant only marks the ticket, and the worker resumes it.
    bool let_go_ = false;
    std::function<void()> release_;
    Resume resume_;
    // Ordered by the grant: written before it, read after it.
    std::atomic<bool> ready_at_once_{false};
};

// A request's side of parking: one per request, reached by its handler
// through xHttpRequest::GetPark().
class RequestPark {
  public:
    // |resume| queues the request again once a ticket is granted after its
    // worker let go, given that ticket, on the granting thread with no lock
    // of the ticket held; it must not call back into the park.
    // |principal|: whose request it is (the request queue's key); holders
    // that queue their waiters hand what they hold a principal at a time.
    explicit RequestPark(ParkTicket::Resume resume, std::string principal = std::string())
        : resume_(std::move(resume)), principal_(std::move(principal)) {}
    // Ends a ticket still out: a waiting one is cancelled, an unclaimed
    // grant given back.
    ~RequestPark();
    RequestPark(const RequestPark&) = delete;
    RequestPark& operator=(const RequestPark&) = delete;

    // The handler's side.
    // A ticket for the holder's queue: the handler returns at once after
    // giving it to the holder. A grant of an earlier wait that was not
    // claimed is given back first.
    std::shared_ptr<ParkTicket> Park();
    // The ticket granted to this request and not yet claimed; null when none.
    const ParkTicket* Granted() const;
    // The handler takes what was granted with |ticket|: it is the request's
    // from now on, and no release gives it back. False when |ticket| is not
    // the request's unclaimed grant.
    bool Claim(const ParkTicket* ticket);
    // Gives back an unclaimed grant (the handler went another way).
    void GiveBack();
    const std::string& Principal() const { return principal_; }
    // Runs of the handler that ended parked so far.
    int Parks() const { return parks_; }

    // The server's side.
    // The handler that just returned took a ticket.
    bool Parking() const { return parking_ != nullptr; }
    // The worker lets the request go after a parked run. True when the
    // ticket was granted meanwhile: the worker runs it again itself.
    bool LetGo();
    // The ticket out, for the server's list of parked requests (which
    // cancels through it, since the request may end meanwhile).
    const std::shared_ptr<ParkTicket>& Ticket() const { return ticket_; }

  private:
    // Ends the current ticket: a waiting one is cancelled, an unclaimed grant
    // given back; true when one was given back.
    void EndTicket();

    ParkTicket::Resume resume_;
    const std::string principal_;
    // Used by the one thread that holds the request at a time.
    std::shared_ptr<ParkTicket> ticket_;  // the last ticket taken
    ParkTicket* parking_ = nullptr;       // taken in the handler's current run
    int parks_ = 0;
};
