#include "net/request_dispatch.h"

#include <cassert>
#include <chrono>

#include "foundation/debug_log.h"
#include "foundation/handler_turn.h"
#include "foundation/handoff_jitter.h"
#include "foundation/stopwatch.h"
#include "net/socket_bio.h"
#include "net/worker_turn.h"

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
                                 RequestRunner::Done done, int handler_tokens)
    : user_cap_(user_cap),
      queue_wait_ms_(queue_wait_ms),
      park_wait_ms_(park_wait_ms),
      post_(std::move(post)),
      runner_(
          sessions, [this](uint64_t number, const ParkTicket& ticket) { Resume(number, ticket); },
          std::move(done)),
      queue_(user_cap, loops, static_cast<size_t>(std::max(handler_tokens, 1)), kHandlerSliceUs),
      turn_clock_([] {
          return std::chrono::duration_cast<std::chrono::microseconds>(
                     std::chrono::steady_clock::now().time_since_epoch())
              .count();
      }),
      draining_(loops, false) {}

RequestDispatch::~RequestDispatch() {
    Stop();
}

bool RequestDispatch::Start() {
    watch_.SetClock(turn_clock_);
    if (!watch_.Start()) {
        return false;
    }
    for (int i = 0; i < kMaxConnectionThreads; ++i) {
        auto worker = std::make_unique<Worker>(this);
        if (worker->Start()) {
            workers_.push_back(std::move(worker));
        }
    }
    return !workers_.empty();
}

void RequestDispatch::Stop() {
    QB_HANDOFF("dispatch stops");
    std::vector<RequestPtr> left = queue_.Stop();
    for (std::unique_ptr<Worker>& worker : workers_) {
        worker->Wait();
    }
    const bool ran = !workers_.empty();
    workers_.clear();
    watch_.Stop();
    if (ran) {
        watch_.LogLongestRuns();
    }
    std::unordered_map<uint64_t, Parked> parked;
    {
        std::lock_guard<std::mutex> lock(park_mutex_);
        parked.swap(parked_);
    }
    // Dropped here, with no lock held: each request's end cancels its wait.
}

// ---------------------------------------------------------------------------
// The workers.

void RequestDispatch::WorkerLoop() {
    // Lines are published before every wait for a request.
    DebugLogBatch batch;
    FairQueue<RequestPtr>::Taken taken;
    for (;;) {
        debug_log_publish();
        // With a token: requests run in the order the queue gives them out.
        if (!queue_.Take(taken)) {
            return;
        }
        QB_HANDOFF("worker took a request");
        Run(std::move(taken.item), taken.key, taken.since_ms);
    }
}

namespace {

// A route's name in the watch's count: its method and path.
std::string route_of(const xHttpRequest& request) {
    const std::string& url = request.header.GetUrl();
    return request.header.GetMethodName() + " " + url.substr(0, url.find('?'));
}

}  // namespace

void RequestDispatch::Run(RequestPtr r, const std::string& key, int64_t since_ms) {
    // Dropped unrun, it used nothing of its turn.
    if (r->token->Cancelled()) {
        queue_.Done(key, steady_now_ms(), true, 0);
        return;  // its connection went: dropped here
    }
    if (steady_now_ms() - since_ms > queue_wait_ms_) {
        queue_.Done(key, steady_now_ms(), true, 0);
        Expired(std::move(r));
        return;
    }
    r->queued_ms = since_ms;
    r->ran_on_loop = false;
    auto reply = std::make_unique<ServerReply>();
    RequestRunner::Outcome outcome;
    {
        WorkerTurn turn(queue_, key, turn_clock_, kHandlerSliceUs);
        watch_.Add(&turn);
        HandlerTurn::SetCurrent(&turn);
        QB_HANDOFF("handler starts");
        outcome = runner_.Run(*r, *reply);
        QB_HANDOFF("handler ended");
        HandlerTurn::SetCurrent(nullptr);
        watch_.Remove(&turn);
        // A parked request counts again only once resumed.
        turn.End();
        if (r->handler != nullptr) {
            watch_.Note(route_of(r->request), turn.LongestRun());
        }
    }
    // The handler's lines come before its reply's, whoever logs them.
    debug_log_publish();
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
            PostClose(std::move(r));
            return;
    }
}

void RequestDispatch::Expired(RequestPtr r) {
    // Nothing of it was done: the client hears that the server is busy,
    // whoever found it (a worker, or the sweep).
    debug_log(3, "%s waited more than %d sec for a worker, answering 503 (socket: %d)\n",
              r->park != nullptr && r->park->Parks() > 0 ? "Resumed request" : "Request",
              static_cast<int>(queue_wait_ms_ / 1000), r->id);
    PostRefusal(std::move(r), 503);
}

void RequestDispatch::PostClose(RequestPtr r) {
    auto reply = std::make_unique<ServerReply>();
    reply->request = std::move(r);
    reply->kind = ServerReply::Kind::kClose;
    post_(std::move(reply));
}

void RequestDispatch::PostRefusal(RequestPtr r, int status) {
    auto reply = std::make_unique<ServerReply>();
    reply->request = std::move(r);
    reply->kind = ServerReply::Kind::kRefuse;
    reply->status = status;
    post_(std::move(reply));
}

bool RequestDispatch::Push(RequestPtr& r, bool first) {
    const std::string key = r->queue_key;
    const bool logged_in = r->logged_in;
    const size_t loop = static_cast<size_t>(r->loop);
    const int id = r->id;
    QB_HANDOFF("queue push");
    switch (queue_.Push(key, logged_in, loop, r->number, r, steady_now_ms(), first)) {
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

bool RequestDispatch::Queue(RequestPtr& r) {
    // The loop's lines of this request come before its handler's.
    debug_log_publish();
    return Push(r, false);
}

// ---------------------------------------------------------------------------
// The park.

void RequestDispatch::Park(RequestPtr r) {
    debug_log_publish();
    LetGo(std::move(r));
}

void RequestDispatch::LetGo(RequestPtr r) {
    assert(r->park != nullptr && r->park->Parking());
    const uint64_t number = r->number;
    const int id = r->id;
    bool kept = false;
    bool granted = false;
    {
        // The park holds it once its worker lets it go, so that no wait goes
        // unwatched: its ticket is let go under our lock, so a grant that
        // resumes it finds it here.
        std::lock_guard<std::mutex> lock(park_mutex_);
        if (!draining_[static_cast<size_t>(r->loop)]) {
            granted = r->park->LetGo();
            if (!granted) {
                std::shared_ptr<ParkTicket> ticket = r->park->Ticket();
                auto [it, added] = parked_.try_emplace(
                    number, Parked{std::move(r), std::move(ticket), steady_now_ms()});
                assert(added);  // a request is parked once at a time
                (void)it;
                (void)added;
                kept = true;
            }
        }
    }
    QB_HANDOFF("park let go");
    if (kept) {
        // From here on a grant resumes it on any thread.
        debug_log(5, "Request parked until what it waits for is free (socket: %d)\n", id);
        return;
    }
    if (granted) {
        // Granted before it was let go: it goes on from here.
        Requeue(std::move(r));
        return;
    }
    // Its loop drains: the request ends here, and its end cancels the wait.
    debug_log(4, "Parked request ended: the server stops (socket: %d)\n", id);
}

void RequestDispatch::Resume(uint64_t number, const ParkTicket& ticket) {
    QB_HANDOFF("park resumes");
    RequestPtr r;
    {
        std::lock_guard<std::mutex> lock(park_mutex_);
        auto it = parked_.find(number);
        if (it == parked_.end() || it->second.ticket.get() != &ticket) {
            return;  // its loop drained: dropped already
        }
        r = std::move(it->second.request);
        parked_.erase(it);
    }
    Requeue(std::move(r));
}

void RequestDispatch::Requeue(RequestPtr r) {
    if (r->token->Cancelled()) {
        // Its connection went: its loop drops it, not the granting thread
        // (whose holder may not expect the grant back at once).
        PostClose(std::move(r));
        return;
    }
    debug_log(5, "Parked request goes on (socket: %d)\n", r->id);
    const ParkTicket* granted = r->park->Granted();
    if (r->ran_on_loop && granted != nullptr && granted->ReadyAtOnce() && !queue_.TakenAtOnce()) {
        // Its loop ran it and can again at once, while it would wait for a
        // worker's token, holding what it was granted through. A worker
        // free now takes it sooner than a loop busy with its turn.
        auto reply = std::make_unique<ServerReply>();
        reply->request = std::move(r);
        reply->kind = ServerReply::Kind::kRun;
        post_(std::move(reply));
        return;
    }
    // Before its user's newer requests: it holds what it was granted, which
    // others may wait for. Past the user's cap it is held like any other,
    // but timed. A free token wakes a worker for it.
    if (Push(r, true)) {
        return;
    }
    // Its loop drains: the loop closes the connection; the request's end
    // gives the grant back.
    debug_log(4, "Parked request ended: the server stops (socket: %d)\n", r->id);
    PostClose(std::move(r));
}

RequestPtr RequestDispatch::CancelParked(uint64_t number) {
    std::shared_ptr<ParkTicket> ticket;
    {
        std::lock_guard<std::mutex> lock(park_mutex_);
        auto it = parked_.find(number);
        if (it == parked_.end()) {
            return nullptr;
        }
        ticket = it->second.ticket;
    }
    // Without our lock: a grant that came first resumes it (and takes it out
    // itself); a worker that has not let it go yet leaves it to the sweep.
    if (!ticket->Cancel()) {
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(park_mutex_);
    auto it = parked_.find(number);
    if (it == parked_.end()) {
        return nullptr;  // its loop drained meanwhile
    }
    RequestPtr r = std::move(it->second.request);
    parked_.erase(it);
    return r;
}

RequestDispatch::Found RequestDispatch::Cancel(uint64_t number) {
    QB_HANDOFF("cancel");
    RequestPtr dropped;
    if (queue_.Remove(number, steady_now_ms(), dropped)) {
        return Found::kQueue;  // dropped here, with no lock held
    }
    dropped = CancelParked(number);
    return dropped != nullptr ? Found::kPark : Found::kElsewhere;
}

void RequestDispatch::Sweep(int64_t now) {
    for (RequestPtr& r : queue_.Expire(now, queue_wait_ms_)) {
        if (r->token->Cancelled()) {
            continue;
        }
        Expired(std::move(r));
    }
    // The waits to end: their peers left, or they waited too long.
    std::vector<std::pair<uint64_t, bool>> ending;  // number, cancelled
    {
        std::lock_guard<std::mutex> lock(park_mutex_);
        for (const auto& [number, p] : parked_) {
            const bool cancelled = p.request->token->Cancelled();
            if (cancelled || now - p.since_ms >= park_wait_ms_) {
                ending.emplace_back(number, cancelled);
            }
        }
    }
    for (const auto& [number, cancelled] : ending) {
        RequestPtr r = CancelParked(number);
        if (r == nullptr) {
            continue;  // granted meanwhile, or not let go yet
        }
        if (cancelled) {
            debug_log(4, "Parked request ended: the peer closed the connection (socket: %d)\n",
                      r->id);
            continue;  // dropped here
        }
        debug_log(3, "Parked request waited more than %d sec, answering 503 (socket: %d)\n",
                  static_cast<int>(park_wait_ms_ / 1000), r->id);
        // Nothing of the request was done: its loop tells the client so.
        PostRefusal(std::move(r), 503);
    }
}

void RequestDispatch::Drain(int loop) {
    QB_HANDOFF("dispatch drains a loop");
    std::vector<RequestPtr> queued = queue_.CloseGroup(static_cast<size_t>(loop), steady_now_ms());
    std::vector<RequestPtr> dropped;
    {
        std::lock_guard<std::mutex> lock(park_mutex_);
        draining_[static_cast<size_t>(loop)] = true;
        for (auto it = parked_.begin(); it != parked_.end();) {
            if (it->second.request->loop == loop) {
                // Granted or not, it is dropped: a grant on its way finds
                // it gone.
                dropped.push_back(std::move(it->second.request));
                it = parked_.erase(it);
            } else {
                ++it;
            }
        }
    }
    // queued and dropped go here, with no lock held: each request's end
    // cancels its wait; the loop closes their connections.
}

bool RequestDispatch::Holds(int loop) const {
    if (queue_.GroupCount(static_cast<size_t>(loop)) > 0) {
        return true;
    }
    std::lock_guard<std::mutex> lock(park_mutex_);
    for (const auto& [number, p] : parked_) {
        if (p.request->loop == loop) {
            return true;
        }
    }
    return false;
}
