#include "net/request_dispatch.h"

#include <cassert>

#include "foundation/debug_log.h"
#include "foundation/stopwatch.h"
#include "net/socket_bio.h"

class RequestDispatch::Worker : public Thread {
  public:
    explicit Worker(RequestDispatch* dispatch) : Thread(false), dispatch_(dispatch) {}
    void Run() override {
        SetCurrentName("qb-worker");
        dispatch_->WorkerLoop();
    }

  private:
    RequestDispatch* dispatch_;
};

RequestDispatch::RequestDispatch(size_t user_cap, size_t loops, int64_t queue_wait_ms,
                                 int64_t park_wait_ms, UserSessions& sessions, Post post,
                                 RequestRunner::Done done)
    : user_cap_(user_cap),
      queue_wait_ms_(queue_wait_ms),
      park_wait_ms_(park_wait_ms),
      post_(std::move(post)),
      runner_(
          sessions, [this](ServerRequest& r) { Resume(r); }, std::move(done)),
      queue_(user_cap, loops),
      draining_(loops, false) {}

RequestDispatch::~RequestDispatch() {
    Stop();
}

bool RequestDispatch::Start() {
    for (int i = 0; i < kMaxConnectionThreads; ++i) {
        auto worker = std::make_unique<Worker>(this);
        if (worker->Start()) {
            workers_.push_back(std::move(worker));
        }
    }
    return !workers_.empty();
}

void RequestDispatch::Stop() {
    std::vector<std::shared_ptr<ServerRequest>> left = queue_.Stop();
    for (std::unique_ptr<Worker>& worker : workers_) {
        worker->Wait();
    }
    workers_.clear();
    std::unordered_map<const ServerRequest*, Parked> parked;
    {
        std::lock_guard<std::mutex> lock(park_mutex_);
        for (auto& [key, p] : parked_) {
            p.ticket->Cancel();
        }
        parked.swap(parked_);
    }
    // Dropped here, with no lock held.
}

// ---------------------------------------------------------------------------
// The workers.

void RequestDispatch::WorkerLoop() {
    // Lines are published before every wait for a request.
    DebugLogBatch batch;
    FairQueue<std::shared_ptr<ServerRequest>>::Taken taken;
    for (;;) {
        debug_log_publish();
        if (!queue_.Take(taken)) {
            return;
        }
        Run(std::move(taken.item), taken.key, taken.since_ms);
        taken.item.reset();
    }
}

void RequestDispatch::Run(std::shared_ptr<ServerRequest> r, const std::string& key,
                          int64_t since_ms) {
    if (r->cancelled.load(std::memory_order_acquire)) {
        queue_.Done(key, steady_now_ms());
        return;  // its connection went
    }
    if (steady_now_ms() - since_ms > queue_wait_ms_) {
        debug_log(4, "> No connection thread free within %d sec, closing (socket=%d)\n",
                  static_cast<int>(queue_wait_ms_ / 1000), r->id);
        queue_.Done(key, steady_now_ms());
        PostClose(r);
        return;
    }
    r->queued_ms = since_ms;
    auto reply = std::make_unique<ServerReply>();
    slots_.acquire();
    const RequestRunner::Outcome outcome = runner_.Run(*r, *reply);
    slots_.release();
    // The user's next held request may wait for a worker now; a parked one
    // counts again only once resumed.
    queue_.Done(key, steady_now_ms());
    switch (outcome) {
        case RequestRunner::Outcome::kAnswered:
            reply->request = std::move(r);
            post_(std::move(reply));
            return;
        case RequestRunner::Outcome::kParked:
            LetGo(std::move(r));
            return;
        case RequestRunner::Outcome::kPassed:
            assert(!"a worker's handler passed its request on");
            [[fallthrough]];
        case RequestRunner::Outcome::kFailed:
            PostClose(r);
            return;
    }
}

void RequestDispatch::PostClose(const std::shared_ptr<ServerRequest>& r) {
    auto reply = std::make_unique<ServerReply>();
    reply->request = r;
    reply->kind = ServerReply::Kind::kClose;
    post_(std::move(reply));
}

bool RequestDispatch::Push(std::shared_ptr<ServerRequest> r, bool first) {
    const std::string key = r->queue_key;
    const bool logged_in = r->logged_in;
    const size_t loop = static_cast<size_t>(r->loop);
    const int id = r->id;
    switch (queue_.Push(key, logged_in, loop, std::move(r), steady_now_ms(), first)) {
        case decltype(queue_)::Placed::kWaiting:
            return true;
        case decltype(queue_)::Placed::kHeld:
            debug_log(5, "Request held: its user has %zu waiting or in work (socket: %d)\n",
                      user_cap_, id);
            return true;
        case decltype(queue_)::Placed::kRefused:
            break;
    }
    return false;
}

bool RequestDispatch::Queue(std::shared_ptr<ServerRequest> r) {
    // The loop's lines of this request come before its handler's.
    debug_log_publish();
    return Push(std::move(r), false);
}

// ---------------------------------------------------------------------------
// The park.

void RequestDispatch::Park(std::shared_ptr<ServerRequest> r) {
    debug_log_publish();
    LetGo(std::move(r));
}

void RequestDispatch::LetGo(std::shared_ptr<ServerRequest> r) {
    assert(r->park != nullptr && r->park->Parking());
    bool kept = false;
    {
        // On the list before the handler's side lets go, so that no wait
        // goes unwatched.
        std::lock_guard<std::mutex> lock(park_mutex_);
        if (!draining_[static_cast<size_t>(r->loop)]) {
            parked_.emplace(r.get(), Parked{r, r->park->Ticket(), steady_now_ms()});
            kept = true;
        }
    }
    if (!kept) {
        // Its loop drains: the request ends here, and its end cancels the
        // wait.
        debug_log(4, "Parked request ended: the server stops (socket: %d)\n", r->id);
        return;
    }
    debug_log(5, "Request parked until what it waits for is free (socket: %d)\n", r->id);
    // The last touch unless the ticket was granted meanwhile: from then on a
    // grant may queue it on any thread.
    ServerRequest& request = *r;
    if (request.park->LetGo()) {
        Resume(request);
    }
}

void RequestDispatch::Resume(ServerRequest& r) {
    // The park's entry holds it until the sweep sees the wait ended.
    std::shared_ptr<ServerRequest> self = r.shared_from_this();
    if (r.cancelled.load(std::memory_order_acquire)) {
        return;  // its connection went: the sweep drops it
    }
    debug_log(5, "Parked request goes on (socket: %d)\n", r.id);
    // Before its user's newer requests: it holds what it was granted, which
    // others may wait for. Past the user's cap it is held like any other.
    if (Push(self, true)) {
        return;
    }
    // Its loop drains: the loop closes the connection; the request's end
    // gives the grant back.
    debug_log(4, "Parked request ended: the server stops (socket: %d)\n", r.id);
    PostClose(self);
}

RequestDispatch::Found RequestDispatch::Cancel(const std::shared_ptr<ServerRequest>& r) {
    assert(r->cancelled.load(std::memory_order_relaxed));
    if (queue_.Remove(r, steady_now_ms())) {
        return Found::kQueue;
    }
    Parked dropped;
    {
        std::lock_guard<std::mutex> lock(park_mutex_);
        auto it = parked_.find(r.get());
        if (it == parked_.end() || !it->second.ticket->Cancel()) {
            // Granted (on its way to the queue, where a worker drops it), or
            // not let go yet (the sweep drops it).
            return Found::kElsewhere;
        }
        dropped = std::move(it->second);
        parked_.erase(it);
    }
    return Found::kPark;  // dropped here, with no lock held
}

void RequestDispatch::Sweep(int64_t now) {
    for (std::shared_ptr<ServerRequest>& r : queue_.Expire(now, queue_wait_ms_)) {
        if (r->cancelled.load(std::memory_order_acquire)) {
            continue;
        }
        debug_log(4, "> No connection thread free within %d sec, closing (socket=%d)\n",
                  static_cast<int>(queue_wait_ms_ / 1000), r->id);
        PostClose(r);
    }
    std::vector<Parked> late;
    std::vector<Parked> ended;
    {
        std::lock_guard<std::mutex> lock(park_mutex_);
        for (auto it = parked_.begin(); it != parked_.end();) {
            Parked& p = it->second;
            const bool cancelled = p.request->cancelled.load(std::memory_order_acquire);
            const bool too_long = now - p.since_ms >= park_wait_ms_;
            if ((cancelled || too_long) && p.ticket->Cancel()) {
                // Cancelled here: the request is this thread's now.
                (cancelled ? ended : late).push_back(std::move(p));
                it = parked_.erase(it);
            } else if (!p.ticket->Waiting()) {
                ended.push_back(std::move(p));  // resumed, or cancelled already
                it = parked_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (Parked& p : late) {
        debug_log(3, "Parked request waited more than %d sec, answering 503 (socket: %d)\n",
                  static_cast<int>(park_wait_ms_ / 1000), p.request->id);
        // Nothing of the request was done: its loop tells the client so.
        auto reply = std::make_unique<ServerReply>();
        reply->request = std::move(p.request);
        reply->kind = ServerReply::Kind::kRefuse;
        reply->status = 503;
        post_(std::move(reply));
    }
    // ended goes here, with no lock held.
}

void RequestDispatch::Drain(int loop) {
    std::vector<std::shared_ptr<ServerRequest>> queued =
        queue_.CloseGroup(static_cast<size_t>(loop), steady_now_ms());
    std::vector<Parked> dropped;
    {
        std::lock_guard<std::mutex> lock(park_mutex_);
        draining_[static_cast<size_t>(loop)] = true;
        for (auto it = parked_.begin(); it != parked_.end();) {
            if (it->second.request->loop == loop) {
                // Granted or not, it is dropped: a grant on its way finds
                // the queue closed to the loop.
                it->second.ticket->Cancel();
                dropped.push_back(std::move(it->second));
                it = parked_.erase(it);
            } else {
                ++it;
            }
        }
    }
    // queued and dropped go here, with no lock held: the loop closes their
    // connections.
}

bool RequestDispatch::Holds(int loop) const {
    if (queue_.GroupCount(static_cast<size_t>(loop)) > 0) {
        return true;
    }
    std::lock_guard<std::mutex> lock(park_mutex_);
    for (const auto& [key, p] : parked_) {
        if (p.request->loop == loop) {
            return true;
        }
    }
    return false;
}
