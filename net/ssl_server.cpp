#include "net/ssl_server.h"

#include <sched.h>

#include <algorithm>
#include <cassert>

#include "foundation/debug_log.h"
#include "foundation/disk_room.h"
#include "foundation/handoff_jitter.h"
#include "foundation/stopwatch.h"
#include "foundation/text_helpers.h"
#include "net/event_loop.h"
#include "net/http_message.h"
#include "net/server_acceptor.h"
#include "net/server_core.h"
#include "net/socket_bio.h"

namespace {

// Loops at most, whatever the processors.
constexpr int kMaxLoops = 16;

// The processors the process may run on.
int processor_count() {
    cpu_set_t set;
    CPU_ZERO(&set);
    return std::max(sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1, 1);
}

// The kernel's slice of a loop's thread on a server of one processor: a
// fraction of a loop's turn. There the loop shares its one processor with a
// worker's long handler, and would wait for the kernel's whole slice (some
// milliseconds) to read a request or write a reply; asked for short slices,
// it gets the processor back soon, with the same share of it. On more
// processors the loops keep the kernel's slices: short ones take the
// processor from a loop that holds a document's lock, which others wait for.
constexpr uint64_t kOneProcessorLoopSliceNs = 200 * 1000;

// One loop per processor the process may run on.
int processor_loop_count() {
    return std::clamp(processor_count(), 1, kMaxLoops);
}

}  // namespace

// A loop after the first, on a thread of its own.
class xSSLServer::LoopThread : public Thread {
  public:
    explicit LoopThread(EventLoop* loop) : Thread(false), loop_(loop) {}
    void Run() override {
        SetCurrentName(("qb-loop-" + std::to_string(loop_->index)).c_str());
        loop_->Run();
    }

  private:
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

size_t xSSLServer::UserRequestCap() {
    // One user's handlers beyond the processors gain it nothing in a busy
    // server and take the others' share.
    return std::clamp<size_t>(static_cast<size_t>(processor_loop_count()), 2, kMaxRequestsPerUser);
}

size_t xSSLServer::UserPlaces(int64_t user) const {
    std::lock_guard<std::mutex> lock(state_mutex_);
    return core_ != nullptr ? core_->table.UserPlaces(user) : 0;
}

size_t xSSLServer::AddressPlaces(const std::string& address) const {
    std::lock_guard<std::mutex> lock(state_mutex_);
    return core_ != nullptr ? core_->table.AddressPlaces(address) : 0;
}

size_t xSSLServer::RequestsWaiting() const {
    std::lock_guard<std::mutex> lock(state_mutex_);
    return core_ != nullptr ? core_->dispatch->Waiting() : 0;
}

int64_t xSSLServer::ReplyCopyBytesHeld() const {
    std::lock_guard<std::mutex> lock(state_mutex_);
    return core_ != nullptr ? core_->reply_copies.Held() : 0;
}

bool xSSLServer::Serve() {
    if (!OpenListener()) {
        return false;
    }
    const int port = listener_.GetLocalPort();
    Announce(port);
    {
        // Stop wakes the loops: they are published under the same lock.
        std::lock_guard<std::mutex> lock(state_mutex_);
        if (phase_ == Phase::kStopped) {
            listener_.Close();
            return true;
        }
        if (!MakeCore()) {
            listener_.Close();
            return false;
        }
        phase_ = Phase::kServing;
    }
    ServerCore& core = *core_;
    StartThreads();
    bound_port_ = port;
    Thread::SetCurrentName("qb-loop-0");
    core.loops[0]->Run();
    for (std::unique_ptr<LoopThread>& thread : loop_threads_) {
        thread->Wait();
    }
    loop_threads_.clear();
    // Every connection was ended by its loop, and every newcomer placed or
    // dropped.
    assert(core.table.Size() == 0 && core.connection_count.load() == 0);
    // The loops have ended: what the workers still hold finishes, and its
    // replies are dropped with the loops.
    core.dispatch->Stop();
    listener_.Close();
    bound_port_ = 0;
    debug_log(5, "Detected listening socket being closed\n");
    std::unique_ptr<ServerCore> ended;
    {
        std::lock_guard<std::mutex> lock(state_mutex_);
        ended = std::move(core_);
        phase_ = Phase::kStopped;
    }
    ended.reset();
    served_.notify_all();
    return true;
}

bool xSSLServer::OpenListener() {
    if (!listener_.Create(bind_address_.empty() ? nullptr : bind_address_.c_str(), port_)) {
        debug_log(2, "Failed to create socket!\n");
        return false;
    }
    // Accepted sockets inherit no Nagle delay. The kernel hands a connection
    // over only once its first bytes (the TLS hello) are there, so a silent
    // one costs the server nothing.
    listener_.SetNoDelay();
    listener_.SetDeferAccept(timeouts_.handshake_ms / 1000);
    if (!listener_.Listen(listen_backlog()) || !listener_.SetBlocking(false)) {
        debug_log(2, "Failed to create listening socket!\n");
        listener_.Close();
        return false;
    }
    return true;
}

ReplyRoom xSSLServer::MakeReplyRoom() {
    // Replies are built within the budget of request bodies in memory (its
    // bound is the one that counts what handlers hold for a request), and
    // wait for room as long as a body does.
    for (BodyBudget* budget : {&budget_, &file_budget_, &reply_budget_}) {
        budget->SetSignal(&room_signal_);
    }
    ReplyRoom room{&reply_budget_, &file_budget_, temp_dir_};
    room.building = &budget_;
    room.signal = &room_signal_;
    room.wait_ms = timeouts_.body_gap_ms;
    return room;
}

bool xSSLServer::MakeCore() {
    const int count = loop_count_ > 0 ? std::min(loop_count_, kMaxLoops) : processor_loop_count();
    core_ = std::make_unique<ServerCore>(*this, timeouts_, dispatcher_, sessions_, context_,
                                         listener_, temp_dir_, max_body_size_, budget_,
                                         file_budget_, max_connections_);
    ServerCore& core = *core_;
    // Bodies and replies in files leave the margin of their file system to
    // the saves of documents.
    file_budget_.SetRoomProbe([dir = temp_dir_] { return disk_room(dir); });
    core.dispatch = std::make_unique<RequestDispatch>(
        user_request_cap_, static_cast<size_t>(count), timeouts_.queue_wait_ms,
        timeouts_.park_wait_ms, sessions_,
        [&core](std::unique_ptr<ServerReply> reply) {
            const size_t loop = static_cast<size_t>(reply->request->loop);
            core.loops[loop]->Post(std::move(reply));
        },
        [this](xHttpRequest& request, size_t bytes) { OnRequestDone(request, bytes); },
        // As many handlers at once as processors: each runs at full speed
        // in its turn, and a long one yields at its checkpoints. More would
        // share the processors with the loops, which then answer the
        // short requests of every other user late.
        handler_tokens_ > 0 ? std::min(handler_tokens_, kMaxConnectionThreads)
                            : std::clamp(processor_count(), 1, kMaxConnectionThreads));
    if (handler_clock_) {
        core.dispatch->SetTurnClock(handler_clock_);
    }
    core.dispatch->Runner().SetReplyRoom(MakeReplyRoom());
    core.loop_thread_slice_ns = processor_count() == 1 ? kOneProcessorLoopSliceNs : 0;
    core.acceptor = std::make_unique<ServerAcceptor>(core, static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        core.loops.push_back(std::make_unique<EventLoop>(i, core));
        if (!core.loops.back()->Open()) {
            debug_log(2, "Failed to create listening socket!\n");
            core_.reset();
            return false;
        }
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
    ServerCore& core = *core_;
    if (!core.dispatch->Start()) {
        debug_log(2, "> Failed to create a job for a new connection\n");
        core.stopping = true;
    }
    core.loops[0]->MarkStarted();
    for (size_t i = 1; i < core.loops.size(); ++i) {
        EventLoop& loop = *core.loops[i];
        auto thread = std::make_unique<LoopThread>(&loop);
        if (!LoopMayStart(loop.index) || !thread->Start()) {
            // Its share of connections goes to the others: the listener
            // wakes only loops that wait on it, and newcomers go only to
            // loops that run.
            loop.Abandon();
            continue;
        }
        loop.MarkStarted();
        loop_threads_.push_back(std::move(thread));
    }
}

void xSSLServer::WatchStop(int64_t grace_end) {
    ServerCore& core = *core_;
    // Loops that run or stop (not yet draining or ended), and whether they
    // are quiet: a loop still running has not counted its work yet.
    auto live = [](const EventLoop& loop) {
        const EventLoop::State state = loop.GetState();
        return state == EventLoop::State::kRunning || state == EventLoop::State::kStopping;
    };
    bool quiet = true;
    for (std::unique_ptr<EventLoop>& loop : core.loops) {
        if (live(*loop) && loop->Busy() != 0) {
            quiet = false;
        }
    }
    if (!quiet && steady_now_ms() < grace_end) {
        return;
    }
    for (std::unique_ptr<EventLoop>& loop : core.loops) {
        if (live(*loop)) {
            loop->BeginDrain();
        }
    }
}

void xSSLServer::Stop() {
    std::unique_lock<std::mutex> lock(state_mutex_);
    if (phase_ == Phase::kServing) {
        QB_HANDOFF("stop begins");
        core_->grace_end_ms = steady_now_ms() + timeouts_.stop_grace_ms;
        core_->stopping = true;
        for (std::unique_ptr<EventLoop>& loop : core_->loops) {
            loop->Wake();
        }
        served_.wait(lock, [this] { return phase_ != Phase::kServing; });
    }
    phase_ = Phase::kStopped;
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
