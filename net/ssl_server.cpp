#include "net/ssl_server.h"

#include <ctime>
#include <exception>
#include <thread>
#include <vector>

#include "foundation/debug_log.h"
#include "foundation/text_helpers.h"
#include "net/http_message.h"
#include "net/server_connection.h"
#include "net/socket_bio.h"
#include "net/socket_poller.h"

namespace {

// Kernel queue of connections not yet accepted: a burst of clients waits
// there instead of retrying its SYN a second later.
constexpr int kListenBacklog = 511;
// A failed request ends its connection unless the previous attempt ended
// less than this many seconds before.
constexpr int64_t kRequestRetrySeconds = 20;
// How long a lingering close waits for the peer's close.
constexpr int kCloseLingerMs = 2000;
// The poll loop looks at deadlines this often.
constexpr int kSweepMs = 200;

int64_t now_seconds() {
    return static_cast<int64_t>(std::time(nullptr));
}

bool HeadArriving(const ServerConnection& connection) {
    return connection.phase == ServerConnection::Phase::kHead && !connection.input.empty();
}

}  // namespace

// A connection thread: one of the server's places.
class xSSLServer::Worker : public Thread {
  public:
    explicit Worker(xSSLServer* server) : Thread(false), server_(server) {}
    void Run() override { server_->WorkerLoop(*this); }

    // Guards handle and waitingIdle, through which Stop reaches the
    // connection this thread holds; the thread clears handle (under the
    // lock) before the handle is closed, so Stop never touches a reused one.
    std::mutex mutex;
    SocketHandle handle = kInvalidSocket;
    bool waitingIdle = false;  // waiting for the first byte of a request

  private:
    xSSLServer* server_;
};

xSSLServer::xSSLServer(xServerUrlDispatcher* dispatcher) : dispatcher_(dispatcher) {}

xSSLServer::~xSSLServer() {
    xSSLServer::Stop();
}

bool xSSLServer::InitContext(const char* certificatePath, const char* password, int minVersion) {
    context_.Create(xSSLContext::kServer, nullptr, nullptr, minVersion);
    if (certificatePath == nullptr) {
        generate_temp_rsa_key(context_);
        return true;
    }
    return context_.LoadCertificate(certificatePath, certificatePath,
                                    password != nullptr ? password : "", SSL_FILETYPE_PEM);
}

void xSSLServer::SetAddress(const std::string& bindAddress, int port) {
    bindAddress_ = bindAddress;
    port_ = port;
}

RequestHandler xSSLServer::FindHandler(const std::string& path, int methodCode) const {
    return dispatcher_ != nullptr ? dispatcher_->Dispatch(path, methodCode) : nullptr;
}

bool xSSLServer::HasSession(const xHttpRequest& request) {
    std::string id;
    return get_request_session_id(request, id) && sessions_.GetUserId(id) >= 0;
}

bool xSSLServer::Serve() {
    if (!listener_.Create(bindAddress_.empty() ? nullptr : bindAddress_.c_str(), port_)) {
        debug_log(2, "Failed to create socket!\n");
        return false;
    }
    // Accepted sockets inherit these, so a connection costs no set-up calls:
    // no Nagle delay, reads that give up after kPlaceWaitMs, sends after
    // the body gap. The poll loop accepts without blocking.
    listener_.SetNoDelay();
    listener_.SetTimeouts(kPlaceWaitMs, timeouts_.bodyGapMs);
    // The kernel hands a connection over only once its first bytes (the
    // TLS hello) are there, so a silent one never takes a place.
    listener_.SetDeferAccept(timeouts_.handshakeMs / 1000);
    auto poller = std::make_unique<SocketPoller>();
    if (!listener_.Listen(kListenBacklog) || !listener_.SetBlocking(false) || !poller->Open() ||
        !poller->Watch(listener_.GetHandle())) {
        debug_log(2, "Failed to create listening socket!\n");
        listener_.Close();
        return false;
    }
    const int port = listener_.GetLocalPort();

    std::string fingerprint;
    context_.GetFingerprint(fingerprint);
    std::string fingerprint256;  // what the admin tool shows for its trust question
    if (SSL_CTX* handle = context_.GetHandle()) {
        certificate_fingerprint_sha256(SSL_CTX_get0_certificate(handle), fingerprint256);
    }
    std::vector<std::string> addresses;
    std::string hostName;
    get_local_addresses(addresses, hostName);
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
    debug_log(4, "> Hostname: %s\n", hostName.c_str());
    std::string title = "QbSyncServer [IP:" + joined + "; port:" + std::to_string(port) + "]";
    set_console_title(title.c_str());

    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        if (stopRequested_) {
            listener_.Close();
            return true;
        }
        poller_ = std::move(poller);
        serving_ = true;
    }
    {
        std::lock_guard<std::mutex> lock(queueMutex_);
        exiting_ = false;
    }
    for (int i = 0; i < kMaxConnectionThreads; ++i) {
        auto worker = std::make_unique<Worker>(this);
        if (worker->Start()) {
            workers_.push_back(std::move(worker));
        }
    }
    if (workers_.empty()) {
        debug_log(2, "> Failed to create a job for a new connection\n");
    }
    boundPort_ = port;
    if (!workers_.empty()) {
        PollLoop();
    }
    DrainAndEnd();
    debug_log(5, "Detected listening socket being closed\n");
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        poller_.reset();
        serving_ = false;
    }
    served_.notify_all();
    return true;
}

void xSSLServer::Stop() {
    std::unique_lock<std::mutex> lock(stateMutex_);
    stopRequested_ = true;
    stopping_ = true;
    if (poller_ != nullptr) {
        poller_->Wake();
    }
    served_.wait(lock, [this] { return !serving_; });
}

void xSSLServer::OnNewConnection(SocketHandle handle) {
    xSocket probe;
    probe.Attach(handle);
    std::string peer = probe.GetPeerAddress();
    int peerPort = probe.GetPeerPort();
    probe.Detach();
    Admit(handle, peer, peerPort);
}

void xSSLServer::OnRequestDone(xHttpRequest&, size_t) {}

void xSSLServer::Admit(SocketHandle handle, const std::string& peer, int peerPort) {
    auto connection = std::make_unique<ServerConnection>();
    connection->socket.Attach(handle);
    connection->socket.SetInheritedTimeouts(kPlaceWaitMs);
    connection->id = handle;
    connection->peer = peer;
    connection->peerPort = peerPort;
    connection->acceptedMs = steady_now_ms();
    connection->deadlineMs = connection->acceptedMs + std::max(timeouts_.handshakeMs, 1);
    Enqueue(std::move(connection));
}

void xSSLServer::Enqueue(std::unique_ptr<ServerConnection> connection) {
    connection->queuedMs = steady_now_ms();
    {
        std::lock_guard<std::mutex> lock(queueMutex_);
        if (ready_.size() < kMaxQueuedConnections) {
            ready_.push_back(std::move(connection));
        }
    }
    if (connection == nullptr) {
        readyChanged_.notify_one();
        return;
    }
    debug_log(4, "> Failed to create a job for a new connection\n");
    CloseWaiting(*connection);
}

// ---------------------------------------------------------------------------
// The poll loop.

void xSSLServer::PollLoop() {
    DebugLogBatch batch;
    std::vector<SocketHandle> ready;
    int64_t nextSweep = 0;
    while (!stopping_) {
        debug_log_publish();
        poller_->Wait(kSweepMs, ready);
        TakeHandoffs();
        for (SocketHandle handle : ready) {
            if (handle == listener_.GetHandle()) {
                AcceptWaiting();
            } else {
                OnReadable(handle);
            }
        }
        const int64_t now = steady_now_ms();
        if (now >= nextSweep) {
            SweepParked(now, false);
            SweepQueue(now);
            SweepLingering(now, false);
            nextSweep = now + kSweepMs;
        }
    }
}

void xSSLServer::AcceptWaiting() {
    // Every connection waiting in the kernel's queue is taken at once.
    for (;;) {
        std::string peer;
        int peerPort = -1;
        bool wouldBlock = false;
        SocketHandle handle = listener_.AcceptWaiting(peer, peerPort, wouldBlock);
        if (handle == kInvalidSocket) {
            if (!wouldBlock) {
                debug_log(5, "Socket not connected\n");
                // Out of handles, for instance: do not spin.
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            return;
        }
        debug_log(5, "Socket connected: %d\n", handle);
        Admit(handle, peer, peerPort);
    }
}

void xSSLServer::OnReadable(SocketHandle handle) {
    auto parked = parked_.find(handle);
    if (parked != parked_.end()) {
        poller_->Forget(handle);
        std::unique_ptr<ServerConnection> connection = std::move(parked->second);
        parked_.erase(parked);
        Enqueue(std::move(connection));
        return;
    }
    auto lingering = lingering_.find(handle);
    if (lingering != lingering_.end()) {
        xSocket socket;
        socket.Attach(handle);
        if (socket.DiscardArrived()) {
            poller_->Forget(handle);
            lingering_.erase(lingering);
            return;  // the peer closed: socket closes the handle
        }
        socket.Detach();
    }
}

void xSSLServer::TakeHandoffs() {
    std::vector<std::unique_ptr<ServerConnection>> park;
    std::vector<SocketHandle> linger;
    {
        std::lock_guard<std::mutex> lock(handoffMutex_);
        park.swap(toPark_);
        linger.swap(toLinger_);
    }
    const int64_t now = steady_now_ms();
    for (SocketHandle handle : linger) {
        if (poller_->Watch(handle)) {
            lingering_[handle] = now + kCloseLingerMs;
        } else {
            close_socket_handle(handle);
        }
    }
    for (std::unique_ptr<ServerConnection>& connection : park) {
        const SocketHandle handle = connection->socket.GetHandle();
        if (parked_.size() >= kMaxParkedConnections || !poller_->Watch(handle)) {
            CloseParked(*connection, "too many waiting connections");
            continue;
        }
        parked_[handle] = std::move(connection);
    }
}

void xSSLServer::SweepParked(int64_t now, bool stopping) {
    for (auto it = parked_.begin(); it != parked_.end();) {
        ServerConnection& connection = *it->second;
        // At a stop only a request head that has begun to arrive may go on.
        const bool end = now >= connection.deadlineMs || (stopping && !HeadArriving(connection));
        if (!end) {
            ++it;
            continue;
        }
        poller_->Forget(it->first);
        std::unique_ptr<ServerConnection> owned = std::move(it->second);
        it = parked_.erase(it);
        CloseParked(*owned, stopping && now < owned->deadlineMs ? "stopping" : nullptr);
    }
}

void xSSLServer::SweepQueue(int64_t now) {
    std::vector<std::unique_ptr<ServerConnection>> expired;
    {
        std::lock_guard<std::mutex> lock(queueMutex_);
        for (auto it = ready_.begin(); it != ready_.end();) {
            if (now - (*it)->queuedMs > timeouts_.queueWaitMs) {
                expired.push_back(std::move(*it));
                it = ready_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (std::unique_ptr<ServerConnection>& connection : expired) {
        debug_log(4, "> No connection thread free within %d sec, closing (socket=%d)\n",
                  timeouts_.queueWaitMs / 1000, connection->id);
        CloseWaiting(*connection);
    }
}

void xSSLServer::SweepLingering(int64_t now, bool all) {
    for (auto it = lingering_.begin(); it != lingering_.end();) {
        if (all || now >= it->second) {
            poller_->Forget(it->first);
            close_socket_handle(it->first);
            it = lingering_.erase(it);
        } else {
            ++it;
        }
    }
}

void xSSLServer::CloseParked(ServerConnection& connection, const char* reason) {
    switch (connection.phase) {
        case ServerConnection::Phase::kHandshake:
            if (reason == nullptr) {
                debug_log(4, "SSL handshake timed out after %d msec (socket=%d)\n",
                          timeouts_.handshakeMs, connection.id);
            }
            debug_log(2, "SSL handshake failed from %s:%d (socket=%u).\n", connection.peer.c_str(),
                      connection.peerPort, static_cast<unsigned>(connection.id));
            break;
        case ServerConnection::Phase::kIdle:
            if (reason == nullptr) {
                debug_log(4, "Connection idle for more than %d sec, closing (socket=%d)\n",
                          timeouts_.idleMs / 1000, connection.id);
            }
            break;
        case ServerConnection::Phase::kHead:
            if (reason == nullptr) {
                debug_log(3, "HTTP head not complete in time, closing connection (socket: %d)\n",
                          connection.id);
            }
            break;
    }
    if (reason != nullptr) {
        debug_log(4, "Closing a waiting connection: %s (socket=%d)\n", reason, connection.id);
    }
    LogConnectionEnd(connection);
    CloseWaiting(connection);
}

void xSSLServer::CloseWaiting(ServerConnection& connection) {
    SocketHandle lingering = connection.socket.CloseForLinger();
    if (lingering == kInvalidSocket) {
        return;
    }
    // Any thread: the poll loop takes the handle over.
    std::lock_guard<std::mutex> lock(handoffMutex_);
    toLinger_.push_back(lingering);
    if (poller_ != nullptr) {
        poller_->Wake();
    }
}

void xSSLServer::DrainAndEnd() {
    if (poller_ != nullptr) {
        poller_->Forget(listener_.GetHandle());
    }
    listener_.Close();
    boundPort_ = 0;
    TakeHandoffs();
    // New connections and idle ones end now; a request being read or
    // handled may finish within the grace time.
    SweepParked(steady_now_ms(), true);
    std::vector<std::unique_ptr<ServerConnection>> fresh;
    {
        std::lock_guard<std::mutex> lock(queueMutex_);
        for (auto it = ready_.begin(); it != ready_.end();) {
            if ((*it)->phase == ServerConnection::Phase::kHandshake) {
                fresh.push_back(std::move(*it));
                it = ready_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (std::unique_ptr<ServerConnection>& connection : fresh) {
        CloseParked(*connection, "stopping");
    }
    WakeIdleWorkers(false);

    const int64_t graceEnd = steady_now_ms() + kStopGraceMs;
    std::vector<SocketHandle> ready;
    for (;;) {
        bool idle = false;
        {
            std::lock_guard<std::mutex> lock(queueMutex_);
            idle = busy_ == 0 && ready_.empty() && parked_.empty();
        }
        const int64_t now = steady_now_ms();
        if (idle || now >= graceEnd || poller_ == nullptr) {
            break;
        }
        debug_log_publish();
        poller_->Wait(50, ready);
        TakeHandoffs();
        for (SocketHandle handle : ready) {
            OnReadable(handle);
        }
        SweepParked(steady_now_ms(), true);
        SweepLingering(steady_now_ms(), false);
        WakeIdleWorkers(false);
    }
    // What is left is cut: blocked reads and writes fail at once.
    {
        std::lock_guard<std::mutex> lock(queueMutex_);
        exiting_ = true;
    }
    readyChanged_.notify_all();
    WakeIdleWorkers(true);
    for (std::unique_ptr<Worker>& worker : workers_) {
        worker->Wait();
    }
    workers_.clear();
    std::deque<std::unique_ptr<ServerConnection>> left;
    {
        std::lock_guard<std::mutex> lock(queueMutex_);
        left.swap(ready_);
    }
    TakeHandoffs();
    for (std::unique_ptr<ServerConnection>& connection : left) {
        CloseParked(*connection, "stopping");
    }
    for (auto& entry : parked_) {
        if (poller_ != nullptr) {
            poller_->Forget(entry.first);
        }
        CloseParked(*entry.second, "stopping");
    }
    parked_.clear();
    TakeHandoffs();
    SweepLingering(0, true);
}

void xSSLServer::MarkIdleWait(Worker& worker, bool waiting) {
    std::lock_guard<std::mutex> lock(worker.mutex);
    worker.waitingIdle = waiting;
}

void xSSLServer::WakeIdleWorkers(bool all) {
    for (std::unique_ptr<Worker>& worker : workers_) {
        std::lock_guard<std::mutex> lock(worker->mutex);
        if (worker->handle != kInvalidSocket && (all || worker->waitingIdle)) {
            shutdown_socket_handle(worker->handle);
        }
    }
}

// ---------------------------------------------------------------------------
// Connection threads.

void xSSLServer::WorkerLoop(Worker& worker) {
    // Lines are published before every wait for a peer or for work.
    DebugLogBatch batch;
    for (;;) {
        std::unique_ptr<ServerConnection> connection = TakeReady(worker);
        if (connection == nullptr) {
            return;
        }
        Outcome outcome = Outcome::kClose;
        // Nothing that fails on this connection may end the thread: it is
        // logged, the connection is closed and the place freed.
        try {
            outcome = ServeConnection(*connection, worker);
        } catch (const std::exception& e) {
            debug_log(2, "Connection thread failed on socket %d: %s\n", connection->id, e.what());
        } catch (...) {
            debug_log(2, "Connection thread failed on socket %d: unknown exception\n",
                      connection->id);
        }
        {
            std::lock_guard<std::mutex> lock(worker.mutex);
            worker.handle = kInvalidSocket;
            worker.waitingIdle = false;
        }
        try {
            Finish(std::move(connection), outcome);
        } catch (...) {
            // Finish only fails to allocate; the connection goes with it.
            debug_log(2, "Connection thread failed to hand a connection on\n");
        }
        {
            std::lock_guard<std::mutex> lock(queueMutex_);
            --busy_;
        }
    }
}

std::unique_ptr<ServerConnection> xSSLServer::TakeReady(Worker& worker) {
    debug_log_publish();
    std::unique_ptr<ServerConnection> connection;
    {
        std::unique_lock<std::mutex> lock(queueMutex_);
        readyChanged_.wait(lock, [this] { return exiting_ || !ready_.empty(); });
        if (ready_.empty()) {
            return nullptr;
        }
        connection = std::move(ready_.front());
        ready_.pop_front();
        ++busy_;
    }
    std::lock_guard<std::mutex> lock(worker.mutex);
    worker.handle = connection->socket.GetHandle();
    return connection;
}

xSSLServer::Outcome xSSLServer::ServeConnection(ServerConnection& c, Worker& worker) {
    const unsigned id = static_cast<unsigned>(c.id);
    if (steady_now_ms() - c.queuedMs > timeouts_.queueWaitMs) {
        debug_log(4, "> No connection thread free within %d sec, closing (socket=%d)\n",
                  timeouts_.queueWaitMs / 1000, c.id);
        return Outcome::kClose;
    }
    if (c.phase == ServerConnection::Phase::kHandshake) {
        if (!c.announced) {
            c.announced = true;
            debug_log(5, "Connection from %s:%d (socket=%u).\n", c.peer.c_str(), c.peerPort, id);
        }
        if (stopping_) {
            return Outcome::kClose;
        }
        c.socket.SetReadWait(kPlaceWaitMs, c.deadlineMs);
        c.socket.SetHandshakeTimeout(timeouts_.handshakeMs);  // named by its log line
        switch (c.socket.HandshakeStep(context_, true)) {
            case xSSLSocket::HandshakeResult::kWaiting:
                return Outcome::kPark;
            case xSSLSocket::HandshakeResult::kFailed:
                debug_log(2, "SSL handshake failed from %s:%d (socket=%u).\n", c.peer.c_str(),
                          c.peerPort, id);
                return Outcome::kClose;
            case xSSLSocket::HandshakeResult::kDone:
                break;
        }
        debug_log(5, "> SSL Handshake suceeded (socket=%u).\n", id);
        // The first head is due within the same time as the handshake.
        c.phase = ServerConnection::Phase::kHead;
        c.previousAttempt = 0;
    }
    for (;;) {
        RequestResult result = ServeRequest(c, worker);
        if (result == RequestResult::kWaiting) {
            return Outcome::kPark;
        }
        if (result == RequestResult::kFailed) {
            debug_log(5, "Request failed\n");
            if (now_seconds() - c.previousAttempt > kRequestRetrySeconds) {
                debug_log(5, "Request handler timeout, close session\n");
                return Outcome::kClose;
            }
        }
        c.previousAttempt = now_seconds();
        int pending = c.socket.GetPendingBytes();
        if (pending > 0) {
            debug_log(5, "SSL has %d pending bytes, handle that (socket=%u).\n", pending, id);
        }
        if (result == RequestResult::kClose || !c.socket.IsValid() || !c.socket.HasSession() ||
            stopping_) {
            return Outcome::kClose;
        }
    }
}

void xSSLServer::LogConnectionEnd(ServerConnection& c) {
    const unsigned id = static_cast<unsigned>(c.id);
    if (c.socket.IsValid() && !c.socket.GetPeerAddress().empty()) {
        debug_log(5, "Closing connection from %s:%d (socket=%u).\n", c.peer.c_str(), c.peerPort,
                  id);
    } else {
        debug_log(5, "Connection closed by client (socket=%u).\n", id);
    }
}

void xSSLServer::Finish(std::unique_ptr<ServerConnection> connection, Outcome outcome) {
    if (outcome == Outcome::kPark && !stopping_) {
        if (connection->socket.HasBufferedInput()) {
            Enqueue(std::move(connection));
            return;
        }
        std::lock_guard<std::mutex> lock(handoffMutex_);
        toPark_.push_back(std::move(connection));
        poller_->Wake();
        return;
    }
    if (outcome == Outcome::kPark) {
        // Stopping: only a head that has begun to arrive may still finish.
        if (HeadArriving(*connection)) {
            std::lock_guard<std::mutex> lock(handoffMutex_);
            toPark_.push_back(std::move(connection));
            poller_->Wake();
            return;
        }
    }
    LogConnectionEnd(*connection);
    SocketHandle lingering = connection->lingering;
    if (connection->socket.IsValid()) {
        lingering = connection->socket.CloseForLinger();
    }
    if (lingering != kInvalidSocket) {
        // The place is free at once; the poll loop waits for the peer's
        // close.
        std::lock_guard<std::mutex> lock(handoffMutex_);
        toLinger_.push_back(lingering);
        poller_->Wake();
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
