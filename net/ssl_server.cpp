#include "net/ssl_server.h"

#include <sched.h>

#include <algorithm>
#include <cassert>
#include <exception>
#include <thread>
#include <vector>

#include "foundation/debug_log.h"
#include "foundation/text_helpers.h"
#include "net/event_loop.h"
#include "net/http_message.h"
#include "net/server_connection.h"
#include "net/socket_bio.h"

namespace {

// Kernel queue of connections not yet accepted: a burst of clients waits
// there instead of retrying its SYN a second later.
constexpr int kListenBacklog = 511;
// How long a lingering close waits for the peer's close.
constexpr int kCloseLingerMs = 2000;
// Loops at most, whatever the processors.
constexpr int kMaxLoops = 16;
// Connections one loop accepts per turn; the listener reports again if more
// wait, so others get their turn between.
constexpr int kAcceptsPerTurn = 64;

// One loop per processor the process may run on.
int processor_loop_count() {
    cpu_set_t set;
    CPU_ZERO(&set);
    int count = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
    return std::clamp(count, 1, kMaxLoops);
}

}  // namespace

// A request worker.
class xSSLServer::Worker : public Thread {
  public:
    explicit Worker(xSSLServer* server) : Thread(false), server_(server) {}
    void Run() override {
        SetCurrentName("qb-worker");
        server_->WorkerLoop(*this);
    }

    // Guards handle: the socket of the connection this worker holds, which
    // the end of a stop shuts down so that a wait on it ends at once. The
    // worker clears it before it hands the connection back.
    std::mutex mutex;
    SocketHandle handle = kInvalidSocket;

  private:
    xSSLServer* server_;
};

// A loop after the first, on a thread of its own.
class xSSLServer::LoopThread : public Thread {
  public:
    LoopThread(xSSLServer* server, EventLoop* loop) : Thread(false), server_(server), loop_(loop) {}
    void Run() override {
        SetCurrentName(("qb-loop-" + std::to_string(loop_->index)).c_str());
        server_->RunLoop(*loop_);
    }

  private:
    xSSLServer* server_;
    EventLoop* loop_;
};

xSSLServer::xSSLServer(xServerUrlDispatcher* dispatcher) : dispatcher_(dispatcher) {}

xSSLServer::~xSSLServer() {
    xSSLServer::Stop();
}

bool xSSLServer::InitContext(const char* certificate_path, const char* password, int min_version) {
    context_.Create(xSSLContext::kServer, nullptr, nullptr, min_version);
    if (certificate_path == nullptr) {
        generate_temp_rsa_key(context_);
        return true;
    }
    return context_.LoadCertificate(certificate_path, certificate_path,
                                    password != nullptr ? password : "", SSL_FILETYPE_PEM);
}

void xSSLServer::SetAddress(const std::string& bind_address, int port) {
    bind_address_ = bind_address;
    port_ = port;
}

RequestHandler xSSLServer::FindHandler(const std::string& path, int method_code) const {
    return dispatcher_ != nullptr ? dispatcher_->Dispatch(path, method_code) : nullptr;
}

bool xSSLServer::HasSession(const xHttpRequest& request) {
    std::string id;
    return get_request_session_id(request, id) && sessions_.GetUserId(id) >= 0;
}

void xSSLServer::OnRequestDone(xHttpRequest&, size_t) {}

bool xSSLServer::Serve() {
    std::vector<std::unique_ptr<EventLoop>> loops;
    if (!OpenListener(loops)) {
        return false;
    }
    const int port = listener_.GetLocalPort();
    Announce(port);
    {
        // Stop wakes the loops: they are published under the same lock.
        std::lock_guard<std::mutex> lock(state_mutex_);
        if (stop_requested_) {
            listener_.Close();
            return true;
        }
        serving_ = true;
        loops_ = std::move(loops);
    }
    StartThreads();
    bound_port_ = port;
    RunLoop(*loops_[0]);
    debug_log(5, "Detected listening socket being closed\n");
    {
        std::lock_guard<std::mutex> lock(state_mutex_);
        loops_.clear();
        serving_ = false;
    }
    served_.notify_all();
    return true;
}

bool xSSLServer::OpenListener(std::vector<std::unique_ptr<EventLoop>>& loops) {
    if (!listener_.Create(bind_address_.empty() ? nullptr : bind_address_.c_str(), port_)) {
        debug_log(2, "Failed to create socket!\n");
        return false;
    }
    // Accepted sockets inherit no Nagle delay. The kernel hands a connection
    // over only once its first bytes (the TLS hello) are there, so a silent
    // one costs the server nothing.
    listener_.SetNoDelay();
    listener_.SetDeferAccept(timeouts_.handshake_ms / 1000);
    bool polled = listener_.Listen(kListenBacklog) && listener_.SetBlocking(false);
    const int count = loop_count_ > 0 ? std::min(loop_count_, kMaxLoops) : processor_loop_count();
    for (int i = 0; polled && i < count; ++i) {
        auto loop = std::make_unique<EventLoop>(i);
        polled = loop->poller.Open() && loop->poller.AddShared(listener_.GetHandle(), &listener_);
        loops.push_back(std::move(loop));
    }
    if (!polled) {
        debug_log(2, "Failed to create listening socket!\n");
        listener_.Close();
        return false;
    }
    return true;
}

void xSSLServer::Announce(int port) {
    std::string fingerprint;
    context_.GetFingerprint(fingerprint);
    std::string fingerprint256;  // what the admin tool shows for its trust question
    if (SSL_CTX* handle = context_.GetHandle()) {
        certificate_fingerprint_sha256(SSL_CTX_get0_certificate(handle), fingerprint256);
    }
    std::vector<std::string> addresses;
    std::string host_name;
    get_local_addresses(addresses, host_name);
    debug_log(4, "> QbSyncServer (SSL) started on port: %d (API v%s)\n", port, kSyncApiVersion);
    debug_log(4, "> Certificate fingerprint (SHA1):\n                %s\n", fingerprint.c_str());
    debug_log(4, "> Certificate fingerprint (SHA-256):\n                %s\n",
              fingerprint256.c_str());
    debug_log(4, "> Start serving on following network interfaces:\n");
    std::string joined;
    for (const std::string& address : addresses) {
        debug_log(4, "   %s\n", address.c_str());
        joined += (joined.empty() ? "" : ", ") + address;
    }
    debug_log(4, "> Hostname: %s\n", host_name.c_str());
    std::string title = "QbSyncServer [IP:" + joined + "; port:" + std::to_string(port) + "]";
    set_console_title(title.c_str());
}

void xSSLServer::StartThreads() {
    for (int i = 0; i < kMaxConnectionThreads; ++i) {
        auto worker = std::make_unique<Worker>(this);
        if (worker->Start()) {
            workers_.push_back(std::move(worker));
        }
    }
    if (workers_.empty()) {
        debug_log(2, "> Failed to create a job for a new connection\n");
        stopping_ = true;
    }
    loops_[0]->running = true;
    for (size_t i = 1; i < loops_.size(); ++i) {
        auto thread = std::make_unique<LoopThread>(this, loops_[i].get());
        if (!thread->Start()) {
            // The loop's share of connections goes to the others: the
            // listener wakes only loops that wait on it, and newcomers go
            // only to loops that run.
            loops_[i]->poller.Remove(listener_.GetHandle());
            loops_[i]->working = 0;
            continue;
        }
        loops_[i]->running = true;
        loop_threads_.push_back(std::move(thread));
    }
}

void xSSLServer::Stop() {
    std::unique_lock<std::mutex> lock(state_mutex_);
    stop_requested_ = true;
    stopping_ = true;
    for (std::unique_ptr<EventLoop>& loop : loops_) {
        loop->poller.Wake();
    }
    served_.wait(lock, [this] { return !serving_; });
}

// ---------------------------------------------------------------------------
// The loops.

void xSSLServer::RunLoop(EventLoop& loop) {
    if (loop.index == 0) {
        // Serve's thread (the others are named as they start).
        Thread::SetCurrentName("qb-loop-0");
    }
    // Lines are published before every wait.
    DebugLogBatch batch;
    const bool first = loop.index == 0;
    std::vector<void*> events;
    std::vector<ServerConnection*> runnable;
    int64_t next_sweep = 0;
    int64_t grace_end = 0;
    while (!loop.ended) {
        if (stopping_ && !loop.stop_seen) {
            BeginStopping(loop);
            grace_end = steady_now_ms() + kStopGraceMs;
        }
        debug_log_publish();
        // A newcomer waiting for a place is tried again soon.
        loop.poller.Wait(!loop.runnable.empty() ? 0 : loop.unplaced ? 1 : kSweepMs, events);
        bool arrivals = false;
        for (void* tag : events) {
            if (tag == &listener_) {
                arrivals = true;
            } else {
                Advance(loop, *static_cast<ServerConnection*>(tag));
            }
        }
        // After the events: a newcomer may take the place of a connection
        // whose event is in the same batch.
        if (arrivals) {
            AcceptWaiting(loop);
        }
        TakeArrivals(loop);
        TakeHandedBack(loop);
        PlaceWaiting(loop);
        runnable.swap(loop.runnable);
        for (ServerConnection* c : runnable) {
            c->runnable = false;
            Advance(loop, *c);
        }
        runnable.clear();
        OnLoopTurn(loop);
        const int64_t now = steady_now_ms();
        if (now >= next_sweep || loop.stop_seen) {
            Sweep(loop, now);
            if (first) {
                SweepQueue(now);
                SweepParked(now);
            }
            next_sweep = now + kSweepMs;
        }
        if (first && loop.stop_seen && StopDone(grace_end)) {
            EndLoops();
            break;
        }
    }
    // What is left is cut. Every other thread that could hold one of them
    // has ended and the queue is empty, so the lists give theirs back.
    std::vector<Newcomer> arrived;
    {
        std::lock_guard<std::mutex> lock(loop.mutex);
        loop.handed.clear();
        arrived.swap(loop.arrivals);
    }
    for (Newcomer& arrival : arrived) {
        DropArrival(loop, arrival);
    }
    loop.runnable.clear();
    for (std::unique_ptr<ServerConnection>& c : loop.connections) {
        c->with_worker.store(false, std::memory_order_relaxed);
        c->runnable = false;
    }
    while (!loop.connections.empty()) {
        ServerConnection& c = *loop.connections.front();
        if (c.phase == ServerConnection::Phase::kLingering ||
            c.phase == ServerConnection::Phase::kClosed) {
            Discard(loop, c);
        } else {
            CloseConnection(loop, c, "stopping");
        }
    }
}

void xSSLServer::AcceptWaiting(EventLoop& loop) {
    for (int i = 0; i < kAcceptsPerTurn && !stopping_ && !loop.unplaced; ++i) {
        Newcomer arrival;
        bool would_block = false;
        arrival.handle =
            listener_.AcceptWaiting(arrival.peer, arrival.peer_port, would_block, true);
        if (arrival.handle == kInvalidSocket) {
            if (!would_block) {
                debug_log(5, "Socket not connected\n");
                // Out of handles, for instance: do not spin.
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            return;
        }
        debug_log(5, "Socket connected: %d\n", arrival.handle);
        arrival.serial = next_serial_++;
        Place(loop, std::move(arrival));
    }
}

void xSSLServer::Place(EventLoop& loop, Newcomer arrival) {
    bool wait = false;
    EventLoop* target = PlaceNewcomer(loop, arrival, wait);
    if (target == &loop) {
        loop.held.fetch_add(1, std::memory_order_relaxed);
        Admit(loop, std::move(arrival));
    } else if (target != nullptr) {
        target->HandOver(std::move(arrival));
    } else if (wait && !stopping_) {
        // Every place that may go is on its way to free already (the
        // newcomers that take them are on their way to their loops): this
        // one waits for the next, and the loop accepts no more meanwhile.
        if (!loop.unplaced) {
            loop.poller.Remove(listener_.GetHandle());
        }
        loop.unplaced = std::move(arrival);
        return;
    } else {
        debug_log(4, "> Failed to create a job for a new connection\n");
        close_socket_handle(arrival.handle);
    }
    if (loop.unplaced && !stopping_) {
        // Placed at last: the loop accepts again.
        loop.unplaced.reset();
        loop.poller.AddShared(listener_.GetHandle(), &listener_);
    }
}

void xSSLServer::PlaceWaiting(EventLoop& loop) {
    if (loop.unplaced) {
        Newcomer waiting = *loop.unplaced;
        Place(loop, std::move(waiting));
    }
}

EventLoop* xSSLServer::PlaceNewcomer(EventLoop& loop, Newcomer& arrival, bool& wait) {
    if (++connection_count_ <= max_connections_.load()) {
        // The loop that holds the fewest connections (the first of those),
        // so every loop serves its share whichever loop the listener woke.
        EventLoop* fewest = &loop;
        int fewest_held = loop.held.load(std::memory_order_relaxed);
        for (std::unique_ptr<EventLoop>& other : loops_) {
            if (!other->running.load(std::memory_order_relaxed)) {
                continue;
            }
            const int held = other->held.load(std::memory_order_relaxed);
            if (held < fewest_held || (held == fewest_held && other->index < fewest->index)) {
                fewest = other.get();
                fewest_held = held;
            }
        }
        return fewest;
    }
    // The table is full. One closing on our side already costs nobody
    // anything.
    if (ServerConnection* c = FindClosing(loop)) {
        Evict(loop, *c);
        return &loop;
    }
    // Else the table chooses whose place it is, and the newcomer goes to the
    // loop that holds that connection, which ends it as it admits the
    // newcomer: no loop waits on another.
    uint64_t serial = 0;
    int holder = -1;
    // Never a connection accepted after the newcomer (it came in first on
    // a quicker loop): that one would go before its elders.
    if (table_.Choose(-1, arrival.serial, serial, holder)) {
        arrival.evict = serial;
        // The loops are fixed while serving, and indexed by their number.
        return loops_[static_cast<size_t>(holder)].get();
    }
    --connection_count_;
    wait = table_.Taken() > 0;
    return nullptr;
}

void xSSLServer::TakeArrivals(EventLoop& loop) {
    std::vector<Newcomer> arrived;
    {
        std::lock_guard<std::mutex> lock(loop.mutex);
        if (loop.arrivals.empty()) {
            return;
        }
        arrived.swap(loop.arrivals);
    }
    for (Newcomer& arrival : arrived) {
        if (stopping_) {
            DropArrival(loop, arrival);
            continue;
        }
        Admit(loop, std::move(arrival));
    }
}

void xSSLServer::DropArrival(EventLoop& loop, const Newcomer& arrival) {
    if (arrival.evict != 0) {
        if (auto it = loop.by_serial.find(arrival.evict); it != loop.by_serial.end()) {
            table_.Release(it->second->peer, arrival.evict);
        }
    }
    close_socket_handle(arrival.handle);
    --connection_count_;
    loop.held.fetch_sub(1, std::memory_order_relaxed);
}

void xSSLServer::Admit(EventLoop& loop, Newcomer arrival) {
    if (arrival.evict != 0 && !MakeRoomFor(loop, arrival.evict)) {
        debug_log(4, "> Failed to create a job for a new connection\n");
        arrival.evict = 0;  // given back already
        DropArrival(loop, arrival);
        return;
    }
    auto owned = std::make_unique<ServerConnection>();
    ServerConnection& c = *owned;
    const SocketHandle handle = arrival.handle;
    c.socket.Attach(handle);
    c.socket.SetNonBlocking(true, timeouts_.body_gap_ms);
    c.socket.SetHandshakeTimeout(timeouts_.handshake_ms);  // named by its log line
    c.id = handle;
    c.peer = std::move(arrival.peer);
    c.peer_port = arrival.peer_port;
    c.loop = &loop;
    c.deadline_ms = steady_now_ms() + std::max(timeouts_.handshake_ms, 1);
    loop.connections.push_front(std::move(owned));
    c.self = loop.connections.begin();
    c.serial = arrival.serial;
    loop.by_serial.emplace(c.serial, &c);
    table_.Add(c.peer, c.serial, loop.index);
    if (!loop.poller.Add(handle, &c)) {
        CloseConnection(loop, c, "too many waiting connections");
        return;
    }
    // With deferred accepts the hello is here already.
    Advance(loop, c);
}

bool xSSLServer::MakeRoomFor(EventLoop& loop, uint64_t serial) {
    auto it = loop.by_serial.find(serial);
    if (it == loop.by_serial.end()) {
        return true;  // it ended meanwhile: its place is free
    }
    ServerConnection& c = *it->second;
    if (MayEvict(c)) {
        Evict(loop, c);
        return true;
    }
    // A worker, the queue or the park holds it now: it stays, and the next
    // of this loop's connections in line goes, or the newcomer comes in over
    // the table within the slack.
    table_.Release(c.peer, serial);
    return EvictOwn(loop) || connection_count_ <= max_connections_.load() + kEvictionSlack;
}

bool xSSLServer::EvictOwn(EventLoop& loop) {
    std::vector<ServerConnection*> busy;
    bool evicted = false;
    uint64_t serial = 0;
    int holder = -1;
    while (!evicted && busy.size() < kEvictionTries &&
           table_.Choose(loop.index, next_serial_.load(), serial, holder)) {
        ServerConnection& c = *loop.by_serial.at(serial);
        if (!MayEvict(c)) {
            busy.push_back(&c);  // chosen again once given back below
        } else {
            Evict(loop, c);
            evicted = true;
        }
    }
    for (ServerConnection* c : busy) {
        table_.Release(c->peer, c->serial);
    }
    return evicted;
}

ServerConnection* xSSLServer::FindClosing(EventLoop& loop) {
    for (auto it = loop.connections.rbegin(); it != loop.connections.rend(); ++it) {
        ServerConnection& c = **it;
        if (!c.with_worker.load(std::memory_order_acquire) && !c.runnable &&
            (c.phase == ServerConnection::Phase::kLingering ||
             c.phase == ServerConnection::Phase::kClosed)) {
            return &c;
        }
    }
    return nullptr;
}

void xSSLServer::Evict(EventLoop& loop, ServerConnection& c) {
    const char* what = "closing";
    switch (c.phase) {
        case ServerConnection::Phase::kHandshake:
            what = "in its handshake";
            break;
        case ServerConnection::Phase::kIdle:
            what = "idle";
            break;
        case ServerConnection::Phase::kHead:
        case ServerConnection::Phase::kBody:
            what = "with a request arriving";
            break;
        case ServerConnection::Phase::kSending:
            what = "sending a reply";
            break;
        case ServerConnection::Phase::kQueued:
            what = "whose request waited for its user's turn";
            break;
        default:
            break;
    }
    debug_log(5,
              "Connection table full: closing a connection %s%s for a new one (%s:%d, "
              "socket=%d)\n",
              what, c.has_session ? " of a logged-in user" : "", c.peer.c_str(), c.peer_port, c.id);
    if (c.phase != ServerConnection::Phase::kLingering &&
        c.phase != ServerConnection::Phase::kClosed) {
        StartClose(c);
    }
    Discard(loop, c);  // without waiting for the peer's close
}

void xSSLServer::TakeHandedBack(EventLoop& loop) {
    std::vector<ServerConnection*> handed;
    {
        std::lock_guard<std::mutex> lock(loop.mutex);
        handed.swap(loop.handed);
    }
    for (ServerConnection* c : handed) {
        // Set until here (see ReturnToLoop): the list owned it. The thread
        // that handed it back wrote its state before the list took it (the
        // lock orders the two).
        assert(c->with_worker.load(std::memory_order_relaxed));
        c->with_worker.store(false, std::memory_order_relaxed);
        Advance(loop, *c);
    }
}

void xSSLServer::Arm(ServerConnection& c, bool write) {
    if (!c.loop->poller.Arm(c.socket.GetHandle(), &c, write)) {
        // The handle is gone: the loop ends the connection on its next turn.
        c.phase = c.phase == ServerConnection::Phase::kLingering
                      ? ServerConnection::Phase::kClosed
                      : ServerConnection::Phase::kClosing;
        if (!c.runnable) {
            c.runnable = true;
            c.loop->runnable.push_back(&c);
        }
    }
}

void xSSLServer::Advance(EventLoop& loop, ServerConnection& c) {
    if (c.with_worker.load(std::memory_order_acquire)) {
        // Its worker is handing it back this very moment: next turn.
        if (!c.runnable) {
            c.runnable = true;
            loop.runnable.push_back(&c);
        }
        return;
    }
    if (c.runnable) {
        return;  // on the list already
    }
    for (;;) {
        switch (c.phase) {
            case ServerConnection::Phase::kSending:
                switch (SendReply(c)) {
                    case ReplyWriter::Result::kWaiting:
                        c.deadline_ms = steady_now_ms() + std::max(timeouts_.body_gap_ms, 1);
                        Arm(c, c.socket.WantsWrite());
                        return;
                    case ReplyWriter::Result::kFailed:
                        EndRequest(c, false);
                        continue;
                    case ReplyWriter::Result::kDone:
                        EndRequest(c, true);
                        if (c.phase == ServerConnection::Phase::kIdle &&
                            GoIdle(loop, c) == ReadResult::kYield) {
                            c.runnable = true;
                            loop.runnable.push_back(&c);
                            return;
                        }
                        if (c.phase == ServerConnection::Phase::kIdle) {
                            return;  // armed
                        }
                        continue;
                }
                return;
            case ServerConnection::Phase::kLingering:
                if (c.socket.DiscardArrived()) {
                    Discard(loop, c);  // the peer closed too
                } else {
                    Arm(c, false);
                }
                return;
            case ServerConnection::Phase::kClosing:
                CloseConnection(loop, c, nullptr);
                return;
            case ServerConnection::Phase::kClosed:
                Discard(loop, c);
                return;
            case ServerConnection::Phase::kQueued:
            case ServerConnection::Phase::kHandling:
            case ServerConnection::Phase::kParked:
                // Not the loop's: with_worker is set in these phases.
                assert(!"a loop went on with a worker's connection");
                return;
            default:
                break;
        }
        switch (ReadRequest(loop, c)) {
            case ReadResult::kContinue:
                continue;
            case ReadResult::kYield:
                c.runnable = true;
                loop.runnable.push_back(&c);
                return;
            case ReadResult::kWaiting:
            case ReadResult::kQueued:
            case ReadResult::kClosed:
                return;
        }
    }
}

void xSSLServer::Sweep(EventLoop& loop, int64_t now) {
    int64_t working = 0;
    for (auto it = loop.connections.begin(); it != loop.connections.end();) {
        ServerConnection& c = **it;
        ++it;  // c may go
        if (c.with_worker.load(std::memory_order_acquire)) {
            ++working;
            continue;
        }
        if (c.runnable) {
            ++working;
            continue;
        }
        if (c.awaiting_budget && now < c.deadline_ms) {
            Advance(loop, c);  // room may have come free; c may go
            continue;
        }
        if (now >= c.deadline_ms) {
            Expire(loop, c, now);  // c may go
            continue;
        }
        if (loop.stop_seen && c.phase != ServerConnection::Phase::kLingering &&
            c.phase != ServerConnection::Phase::kClosed) {
            ++working;
        }
    }
    if (loop.stop_seen) {
        loop.working = working;
    }
}

void xSSLServer::Expire(EventLoop& loop, ServerConnection& c, int64_t now) {
    switch (c.phase) {
        case ServerConnection::Phase::kHandshake:
            debug_log(4, "SSL handshake timed out after %d msec (socket=%d)\n",
                      timeouts_.handshake_ms, c.id);
            CloseConnection(loop, c, nullptr);
            break;
        case ServerConnection::Phase::kIdle:
            debug_log(4, "Connection idle for more than %d sec, closing (socket=%d)\n",
                      timeouts_.idle_ms / 1000, c.id);
            CloseConnection(loop, c, nullptr);
            break;
        case ServerConnection::Phase::kHead:
            ExpireHead(loop, c, now);
            break;
        case ServerConnection::Phase::kBody:
            ExpireBody(loop, c, now);
            break;
        case ServerConnection::Phase::kSending:
            debug_log(3, "SSL write error (sent so far %lld): %s\n",
                      static_cast<long long>(c.writer.Sent()), "peer stopped reading");
            EndRequest(c, false);
            Advance(loop, c);
            break;
        case ServerConnection::Phase::kLingering:
        case ServerConnection::Phase::kClosed:
            Discard(loop, c);
            break;
        default:
            CloseConnection(loop, c, nullptr);
            break;
    }
}

void xSSLServer::SweepQueue(int64_t now) {
    // Only requests waiting for a worker are timed; held ones wait for
    // their user's own.
    for (ServerConnection* c : queue_.Expire(now, timeouts_.queue_wait_ms)) {
        debug_log(4, "> No connection thread free within %d sec, closing (socket=%d)\n",
                  timeouts_.queue_wait_ms / 1000, c->id);
        c->phase = ServerConnection::Phase::kClosing;
        ReturnToLoop(*c);  // the last touch: the loop's from here
    }
}

bool xSSLServer::MayEvict(ServerConnection& c) {
    return (!c.with_worker.load(std::memory_order_acquire) && !c.runnable) || TakeBackHeld(c);
}

bool xSSLServer::TakeBackHeld(ServerConnection& c) {
    // Nothing of c is read before the queue gives it back: until then
    // another thread may hold it.
    if (c.runnable || !queue_.TakeBack(&c)) {
        return false;
    }
    // Its loop holds it again; the thread that pushed it wrote its state
    // before (the queue's lock orders the two).
    assert(c.phase == ServerConnection::Phase::kQueued);
    c.with_worker.store(false, std::memory_order_relaxed);
    return true;
}

void xSSLServer::BeginStopping(EventLoop& loop) {
    loop.stop_seen = true;
    loop.poller.Remove(listener_.GetHandle());
    if (loop.unplaced) {
        close_socket_handle(loop.unplaced->handle);
        loop.unplaced.reset();
    }
    for (auto it = loop.connections.begin(); it != loop.connections.end();) {
        ServerConnection& c = **it;
        ++it;
        if (c.with_worker.load(std::memory_order_acquire) || c.runnable) {
            continue;
        }
        switch (c.phase) {
            case ServerConnection::Phase::kHandshake:
            case ServerConnection::Phase::kIdle:
                CloseConnection(loop, c, "stopping");
                break;
            case ServerConnection::Phase::kHead:
                // Only a request that has begun to arrive may go on.
                if (c.input.empty()) {
                    CloseConnection(loop, c, "stopping");
                }
                break;
            case ServerConnection::Phase::kLingering:
            case ServerConnection::Phase::kClosed:
                Discard(loop, c);
                break;
            default:
                break;
        }
    }
    loop.working = -1;  // counted by the next sweep
}

bool xSSLServer::StopDone(int64_t grace_end) {
    bool quiet = true;
    for (std::unique_ptr<EventLoop>& loop : loops_) {
        if (loop->working.load() != 0) {
            quiet = false;
        }
    }
    return quiet || steady_now_ms() >= grace_end;
}

void xSSLServer::EndLoops() {
    // Requests still at work are cut: waits on their sockets end at once.
    // The requests still queued are left to their loops, which close them
    // with the rest.
    queue_.Stop();
    CutWorkerSockets();
    for (std::unique_ptr<Worker>& worker : workers_) {
        worker->Wait();
    }
    workers_.clear();
    // No grant may resume a parked request from here on.
    CancelParked();
    for (std::unique_ptr<EventLoop>& loop : loops_) {
        loop->ended = true;
        loop->poller.Wake();
    }
    for (std::unique_ptr<LoopThread>& thread : loop_threads_) {
        thread->Wait();
    }
    loop_threads_.clear();
    listener_.Close();
    bound_port_ = 0;
}

void xSSLServer::LogConnectionEnd(ServerConnection& c) {
    const unsigned id = static_cast<unsigned>(c.id);
    if (c.socket.IsValid() && !c.socket.GetPeerAddress().empty()) {
        debug_log(5, "Closing connection from %s:%d (socket=%u).\n", c.peer.c_str(), c.peer_port,
                  id);
    } else {
        debug_log(5, "Connection closed by client (socket=%u).\n", id);
    }
}

void xSSLServer::CloseConnection(EventLoop& loop, ServerConnection& c, const char* reason) {
    if (c.phase == ServerConnection::Phase::kHandshake) {
        debug_log(2, "SSL handshake failed from %s:%d (socket=%u).\n", c.peer.c_str(), c.peer_port,
                  static_cast<unsigned>(c.id));
    }
    if (reason != nullptr) {
        debug_log(4, "Closing a waiting connection: %s (socket=%d)\n", reason, c.id);
    }
    StartClose(c);
    if (c.phase == ServerConnection::Phase::kLingering && !loop.ended) {
        Arm(c, false);
    } else {
        Discard(loop, c);
    }
}

void xSSLServer::StartClose(ServerConnection& c) {
    LogConnectionEnd(c);
    c.request.reset();
    c.writer.Clear();
    std::string().swap(c.input);
    const SocketHandle lingering = c.socket.CloseForLinger();
    if (lingering == kInvalidSocket) {
        c.phase = ServerConnection::Phase::kClosed;
        return;
    }
    // Our close_notify is out; the peer's close is awaited, so data it still
    // sends cannot turn the close into a reset that destroys the last reply.
    c.socket.Attach(lingering);
    c.phase = ServerConnection::Phase::kLingering;
    c.deadline_ms = steady_now_ms() + kCloseLingerMs;
}

void xSSLServer::Discard(EventLoop& loop, ServerConnection& c) {
    // Never while a list owns it (see ssl_server.h).
    assert(!c.with_worker.load(std::memory_order_relaxed) && !c.runnable);
    table_.Remove(c.peer, c.serial);
    loop.by_serial.erase(c.serial);
    if (c.socket.IsValid()) {
        loop.poller.Remove(c.socket.GetHandle());
    }
    --connection_count_;
    loop.held.fetch_sub(1, std::memory_order_relaxed);
    loop.connections.erase(c.self);  // closes what is left of it
}

// ---------------------------------------------------------------------------
// The workers.

size_t xSSLServer::UserRequestCap() {
    // One user's handlers beyond the processors gain it nothing in a busy
    // server and take the others' share.
    return std::clamp<size_t>(static_cast<size_t>(processor_loop_count()), 2, kMaxRequestsPerUser);
}

void xSSLServer::WorkerLoop(Worker& worker) {
    // Lines are published before every wait for a request.
    DebugLogBatch batch;
    RequestQueue::Taken taken;
    while (TakeRequest(taken)) {
        ServerConnection* c = taken.item;
        c->queued_ms = taken.since_ms;
        {
            std::lock_guard<std::mutex> lock(worker.mutex);
            worker.handle = c->socket.GetHandle();
        }
        handler_slots_.acquire();
        RunRequest(*c);
        handler_slots_.release();
        {
            std::lock_guard<std::mutex> lock(worker.mutex);
            worker.handle = kInvalidSocket;
        }
        // The user's next held request may wait for a worker now; a parked
        // one counts again only once resumed.
        queue_.Done(taken.key, steady_now_ms());
        if (c->phase == ServerConnection::Phase::kParked) {
            ParkRequest(*c);  // neither a reply nor the loop's: it waits
            continue;
        }
        ReturnToLoop(*c);
    }
}

void xSSLServer::RunRequest(ServerConnection& c) {
    // Nothing that fails on this connection may end the thread: it is
    // logged and the connection closed.
    std::string failure;
    if (!run_caught([&] { HandleRequest(c); }, failure)) {
        debug_log(2, "Connection thread failed on socket %d: %s\n", c.id, failure.c_str());
        c.request.reset();
        c.writer.Clear();
        c.phase = ServerConnection::Phase::kClosing;
    }
}

bool xSSLServer::TakeRequest(RequestQueue::Taken& taken) {
    debug_log_publish();
    return queue_.Take(taken);
}

void xSSLServer::ReturnToLoop(ServerConnection& c) {
    assert(c.with_worker.load(std::memory_order_relaxed));
    // Arming or handing back is the last touch: from then on its loop may
    // take it. Armed, the flag, cleared after, tells the loop it may; handed
    // back, the flag stays set until the loop takes its list (and only the
    // loop clears it then), so no sweep, expiry or eviction of the loop
    // frees it while the list holds it.
    switch (c.phase) {
        case ServerConnection::Phase::kIdle:
            if (c.input.empty() && !c.socket.HasBufferedInput() &&
                c.loop->poller.Arm(c.socket.GetHandle(), &c, false)) {
                break;
            }
            // A next request is here already: its loop reads it and queues
            // it behind those waiting.
            c.loop->HandBack(c);
            return;
        case ServerConnection::Phase::kSending:
            // A reply not yet begun (a refusal made for the loop to send)
            // goes through the list: the loop starts it.
            if (c.writer.Sent() == 0) {
                c.loop->HandBack(c);
                return;
            }
            if (!c.loop->poller.Arm(c.socket.GetHandle(), &c, c.socket.WantsWrite())) {
                c.phase = ServerConnection::Phase::kClosing;
                c.loop->HandBack(c);
                return;
            }
            break;
        case ServerConnection::Phase::kLingering:
            if (!c.loop->poller.Arm(c.socket.GetHandle(), &c, false)) {
                c.phase = ServerConnection::Phase::kClosed;
                c.loop->HandBack(c);
                return;
            }
            break;
        default:
            if (c.phase != ServerConnection::Phase::kClosed) {
                c.phase = ServerConnection::Phase::kClosing;
            }
            c.loop->HandBack(c);
            return;
    }
    c.with_worker.store(false, std::memory_order_release);
}

void xSSLServer::CutWorkerSockets() {
    for (std::unique_ptr<Worker>& worker : workers_) {
        std::lock_guard<std::mutex> lock(worker->mutex);
        if (worker->handle != kInvalidSocket) {
            shutdown_socket_handle(worker->handle);
        }
    }
}

// ---------------------------------------------------------------------------

xSSLServerMthreaded::xSSLServerMthreaded(xServerUrlDispatcher* dispatcher)
    : Thread(false), xSSLServer(dispatcher) {}

xSSLServerMthreaded::~xSSLServerMthreaded() {
    Stop();
    Wait();
}

void xSSLServerMthreaded::Run() {
    Serve();
}

void xSSLServerMthreaded::Stop() {
    xSSLServer::Stop();
}
