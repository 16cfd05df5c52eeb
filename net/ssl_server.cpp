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
    void Run() override { server_->WorkerLoop(*this); }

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
    void Run() override { server_->RunLoop(*loop_); }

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
        loop.poller.Wait(loop.runnable.empty() ? kSweepMs : 0, events);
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
        TakeEvictions(loop);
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
    std::vector<EventLoop::Arrival> arrived;
    {
        std::lock_guard<std::mutex> lock(loop.mutex);
        loop.handed.clear();
        arrived.swap(loop.arrivals);
    }
    for (EventLoop::Arrival& arrival : arrived) {
        close_socket_handle(arrival.handle);
        loop.held.fetch_sub(1, std::memory_order_relaxed);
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
    for (int i = 0; i < kAcceptsPerTurn && !stopping_; ++i) {
        std::string peer;
        int peer_port = -1;
        bool would_block = false;
        SocketHandle handle = listener_.AcceptWaiting(peer, peer_port, would_block, true);
        if (handle == kInvalidSocket) {
            if (!would_block) {
                debug_log(5, "Socket not connected\n");
                // Out of handles, for instance: do not spin.
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            return;
        }
        debug_log(5, "Socket connected: %d\n", handle);
        // The newcomer goes to the loop that holds the fewest connections
        // (the first of those), so every loop serves its share whichever
        // loop the listener woke.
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
        if (fewest == &loop) {
            loop.held.fetch_add(1, std::memory_order_relaxed);
            Admit(loop, handle, peer, peer_port);
        } else {
            fewest->HandOver({handle, peer, peer_port});
        }
    }
}

void xSSLServer::TakeArrivals(EventLoop& loop) {
    std::vector<EventLoop::Arrival> arrived;
    {
        std::lock_guard<std::mutex> lock(loop.mutex);
        if (loop.arrivals.empty()) {
            return;
        }
        arrived.swap(loop.arrivals);
    }
    for (EventLoop::Arrival& arrival : arrived) {
        if (stopping_) {
            close_socket_handle(arrival.handle);
            loop.held.fetch_sub(1, std::memory_order_relaxed);
            continue;
        }
        Admit(loop, arrival.handle, arrival.peer, arrival.peer_port);
    }
}

void xSSLServer::Admit(EventLoop& loop, SocketHandle handle, const std::string& peer,
                       int peer_port) {
    if (connection_count_ >= max_connections_.load() && !MakeRoom(loop)) {
        debug_log(4, "> Failed to create a job for a new connection\n");
        close_socket_handle(handle);
        loop.held.fetch_sub(1, std::memory_order_relaxed);
        return;
    }
    auto owned = std::make_unique<ServerConnection>();
    ServerConnection& c = *owned;
    c.socket.Attach(handle);
    c.socket.SetNonBlocking(true, timeouts_.body_gap_ms);
    c.socket.SetHandshakeTimeout(timeouts_.handshake_ms);  // named by its log line
    c.id = handle;
    c.peer = peer;
    c.peer_port = peer_port;
    c.loop = &loop;
    c.deadline_ms = steady_now_ms() + std::max(timeouts_.handshake_ms, 1);
    loop.connections.push_front(std::move(owned));
    c.self = loop.connections.begin();
    ++connection_count_;
    c.serial = next_serial_++;
    c.sent_nothing = true;
    handshakes_.Add(c.peer, c.serial, loop.index);
    if (!loop.poller.Add(handle, &c)) {
        CloseConnection(loop, c, "too many waiting connections");
        return;
    }
    // With deferred accepts the hello is here already.
    Advance(loop, c);
}

bool xSSLServer::MakeRoom(EventLoop& loop) {
    // One closing on our side already costs nobody anything.
    if (ServerConnection* c = FindEvictable(loop, kClosingConnection)) {
        Evict(loop, *c);
        return true;
    }
    // Another loop's connection gives up its place on that loop's next turn;
    // the newcomer takes it at once, within the slack.
    const bool slack = connection_count_ < max_connections_.load() + kEvictionSlack;
    uint64_t serial = 0;
    int holder = -1;
    if (slack && handshakes_.TakeOldest(serial, holder)) {
        if (holder != loop.index) {
            // The loops are fixed while serving, and indexed by their number.
            loops_[static_cast<size_t>(holder)]->AskEviction(serial);
            return true;
        }
        if (ServerConnection* c = FindEvictable(loop, serial)) {
            Evict(loop, *c);
            return true;
        }
    }
    // A request held past its user's share gives up its place before any
    // kept-alive connection does.
    if (slack && GiveUpHeldRequest()) {
        return true;
    }
    for (uint64_t which : {kSentNothingConnection, kIdleConnection}) {
        if (ServerConnection* c = FindEvictable(loop, which)) {
            Evict(loop, *c);
            return true;
        }
    }
    if (!slack) {
        return false;
    }
    EventLoop* most = nullptr;
    int most_count = 0;
    for (std::unique_ptr<EventLoop>& other : loops_) {
        const int count = other->evictable.load(std::memory_order_relaxed);
        if (other.get() != &loop && count > most_count) {
            most = other.get();
            most_count = count;
        }
    }
    if (most == nullptr) {
        return false;
    }
    most->evictable.fetch_sub(1, std::memory_order_relaxed);
    most->AskEviction(kIdleConnection);
    return true;
}

ServerConnection* xSSLServer::FindEvictable(EventLoop& loop, uint64_t which) {
    // The list runs from the newest connection to the oldest.
    ServerConnection* idle = nullptr;
    for (auto it = loop.connections.rbegin(); it != loop.connections.rend(); ++it) {
        ServerConnection& c = **it;
        if (c.with_worker.load(std::memory_order_acquire) || c.runnable) {
            continue;
        }
        switch (which) {
            case kClosingConnection:
                if (c.phase == ServerConnection::Phase::kLingering ||
                    c.phase == ServerConnection::Phase::kClosed) {
                    return &c;
                }
                break;
            case kIdleConnection:
                if (c.phase == ServerConnection::Phase::kIdle &&
                    (idle == nullptr || c.deadline_ms < idle->deadline_ms)) {
                    idle = &c;
                }
                break;
            case kSentNothingConnection:
                if (c.sent_nothing) {
                    return &c;
                }
                break;
            default:
                if (c.serial == which && c.sent_nothing) {
                    return &c;
                }
                break;
        }
    }
    return idle;
}

void xSSLServer::Evict(EventLoop& loop, ServerConnection& c) {
    const char* what = c.phase == ServerConnection::Phase::kIdle ? "idle"
                       : c.sent_nothing                          ? "that sent nothing"
                                                                 : "closing";
    debug_log(5,
              "Connection table full: closing a connection %s for a new one (%s:%d, "
              "socket=%d)\n",
              what, c.peer.c_str(), c.peer_port, c.id);
    if (c.phase != ServerConnection::Phase::kLingering &&
        c.phase != ServerConnection::Phase::kClosed) {
        StartClose(c);
    }
    Discard(loop, c);  // without waiting for the peer's close
}

void xSSLServer::TakeEvictions(EventLoop& loop) {
    std::vector<uint64_t> asked;
    {
        std::lock_guard<std::mutex> lock(loop.mutex);
        if (loop.evictions.empty()) {
            return;
        }
        asked.swap(loop.evictions);
    }
    for (uint64_t which : asked) {
        if (connection_count_ <= max_connections_.load()) {
            return;  // others ended meanwhile
        }
        // The one asked for, else (it sent its first bytes, or ended) the
        // next in line here.
        ServerConnection* c = FindEvictable(loop, which);
        if (c == nullptr) {
            c = FindEvictable(loop, kSentNothingConnection);
        }
        if (c == nullptr) {
            c = FindEvictable(loop, kIdleConnection);
        }
        if (c != nullptr) {
            Evict(loop, *c);
        }
    }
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
    int evictable = 0;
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
        if (c.phase == ServerConnection::Phase::kIdle ||
            c.phase == ServerConnection::Phase::kLingering ||
            c.phase == ServerConnection::Phase::kClosed) {
            ++evictable;  // as it was before its deadline was looked at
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
    loop.evictable.store(evictable, std::memory_order_relaxed);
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
            debug_log(3, "HTTP head not complete in time, closing connection (socket: %d)\n", c.id);
            CloseConnection(loop, c, nullptr);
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

bool xSSLServer::GiveUpHeldRequest() {
    ServerConnection* c = nullptr;
    if (!queue_.TakeBackHeld(c)) {
        return false;
    }
    // The queue gave it back: this thread holds it until its loop does.
    debug_log(4,
              "Connection table full: closing a connection whose request waited for its "
              "user's turn, for a new one (%s:%d, socket=%d)\n",
              c->peer.c_str(), c->peer_port, c->id);
    // As Evict does: the loop frees it on its next turn, without waiting for
    // the peer's close, so that the place comes free at once.
    StartClose(*c);
    c->phase = ServerConnection::Phase::kClosed;
    ReturnToLoop(*c);  // the last touch: the loop's from here
    return true;
}

void xSSLServer::BeginStopping(EventLoop& loop) {
    loop.stop_seen = true;
    loop.poller.Remove(listener_.GetHandle());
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
    if (c.sent_nothing) {
        handshakes_.Remove(c.peer, c.serial);
    }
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
