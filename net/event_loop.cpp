// The turn of an event loop, its inbox, the admission and eviction of its
// connections, their deadlines, their ends and the loop's stop.

#include "net/event_loop.h"

#include <algorithm>
#include <cassert>
#include <chrono>

#include "foundation/debug_log.h"
#include "foundation/handoff_jitter.h"
#include "foundation/stopwatch.h"
#include "foundation/thread.h"
#include "foundation/thread_slice.h"
#include "net/server_acceptor.h"
#include "net/ssl_server.h"

namespace {

// How long a lingering close waits for the peer's close.
constexpr int kCloseLingerMs = 2000;
// A principal's slice: its ready connections go on until it is used (one
// step at least). Short, since every other principal waits for it.
constexpr auto kSlice = std::chrono::microseconds(500);
// The time a turn goes on with ready connections before it looks for
// events again.
constexpr auto kTurn = kSlice;

// The shares of the loop's classes (EventLoop::TurnClass), by the time each
// took: logged-in work 3 against anonymous work 1, and within anonymous
// work, newcomers 3 against refused connections 1.
constexpr int kAnonymousShare = 3;
const std::vector<TurnShare> kLoopShares = {
    {1, kAnonymousShare},  // kRefused
    {3, kAnonymousShare},  // kNewcomers
    {3, -1},               // kLoggedIn
    {1, -1},               // anonymous work: the two above
};

}  // namespace

EventLoop::EventLoop(int index, ServerCore& core)
    : index(index),
      core_(core),
      ready_(std::chrono::duration_cast<std::chrono::nanoseconds>(kSlice).count(), kLoopShares) {}

EventLoop::~EventLoop() = default;

bool EventLoop::Open() {
    turn_ms_ = steady_now_ms();
    watching_listener_ = poller_.Open() && poller_.AddShared(core_.listener.GetHandle());
    return watching_listener_;
}

void EventLoop::Abandon() {
    WatchListener(false);
    busy_.store(0, std::memory_order_release);
    state_.store(State::kEnded, std::memory_order_release);
}

void EventLoop::WatchListener(bool watch) {
    if (watch == watching_listener_) {
        return;
    }
    watching_listener_ = watch;
    if (watch) {
        poller_.AddShared(core_.listener.GetHandle());
    } else {
        poller_.Remove(core_.listener.GetHandle());
    }
}

// ---------------------------------------------------------------------------
// Any thread.

template <typename Put>
void EventLoop::Deliver(Put put) {
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(inbox_mutex_);
        put();
        // One wake-up for what comes before the loop takes its inbox.
        wake = !std::exchange(woken_, true);
    }
    if (wake) {
        poller_.Wake();
    }
}

void EventLoop::HandOver(Newcomer arrival) {
    held_.fetch_add(1, std::memory_order_relaxed);
    QB_HANDOFF("hand over a newcomer");
    Deliver([&] { arrivals_.push_back(std::move(arrival)); });
}

void EventLoop::Post(std::unique_ptr<ServerReply> reply) {
    QB_HANDOFF("post a reply");
    Deliver([&] { replies_.push_back(std::move(reply)); });
}

void EventLoop::BeginDrain() {
    QB_HANDOFF("ask a loop to drain");
    drain_asked_.store(true, std::memory_order_release);
    poller_.Wake();
}

void EventLoop::Wake() {
    poller_.Wake();
}

// ---------------------------------------------------------------------------
// The turn.

void EventLoop::Run() {
    // Lines are published before every wait.
    DebugLogBatch batch;
    std::vector<uint64_t> events;
    int64_t next_sweep = 0;
    if (core_.loop_thread_slice_ns > 0) {
        set_thread_slice(core_.loop_thread_slice_ns);
    }
    while (GetState() != State::kEnded) {
        Turn(events, next_sweep);
    }
}

void EventLoop::Turn(std::vector<uint64_t>& events, int64_t& next_sweep) {
    if (core_.stopping.load() && GetState() == State::kRunning) {
        BeginStop();
    }
    if (drain_asked_.load(std::memory_order_acquire)) {
        Drain();
        return;
    }
    debug_log_publish();
    const bool pending = !ready_.Empty();
    // A newcomer waiting for a place is tried again soon.
    poller_.Wait(pending ? 0 : core_.acceptor->HasWaiting(*this) ? 1 : kSweepMs, events);
    turn_ms_ = steady_now_ms();
    for (uint64_t tag : events) {
        if (tag == SocketPoller::kListenerTag) {
            listener_ready_ = true;
        } else if (ServerConnection* c = Find(tag)) {
            // Only a reset is watched while the request is out, and a
            // hang-up while the body waits for room.
            if (c->phase == ServerConnection::Phase::kOut) {
                WasReset(*c);
            } else if (c->awaiting_room) {
                HungUpWaiting(*c);
            } else {
                Schedule(*c);
            }
        }
    }
    TakeInbox();
    GoOn();
    // After the connections: a newcomer may take the place of one that went
    // on just now.
    if (listener_ready_) {
        listener_ready_ = false;
        core_.acceptor->AcceptWaiting(*this);
    }
    core_.acceptor->PlaceWaiting(*this);
    core_.server.OnLoopTurn(index);
    const int64_t now = steady_now_ms();
    const bool stopping = GetState() == State::kStopping;
    if (now >= next_sweep || stopping) {
        Sweep(now);
        if (index == 0) {
            core_.dispatch->Sweep(now);
            if (stopping) {
                core_.server.WatchStop(core_.grace_end_ms.load());
            }
        }
        next_sweep = now + kSweepMs;
    }
}

void EventLoop::TakeInbox() {
    std::vector<Newcomer> arrived;
    std::vector<std::unique_ptr<ServerReply>> replies;
    {
        std::lock_guard<std::mutex> lock(inbox_mutex_);
        arrived.swap(arrivals_);
        replies.swap(replies_);
        woken_ = false;
    }
    const State state = GetState();
    for (std::unique_ptr<ServerReply>& reply : replies) {
        if (state == State::kRunning || state == State::kStopping) {
            Receive(std::move(reply));
        }
        // Else dropped here, with its request.
    }
    for (Newcomer& arrival : arrived) {
        if (state != State::kRunning) {
            held_.fetch_sub(1, std::memory_order_relaxed);
            core_.acceptor->Drop(std::move(arrival));
        } else {
            Settle(std::move(arrival));
        }
    }
}

void EventLoop::Schedule(ServerConnection& c) {
    if (c.scheduled) {
        return;
    }
    c.scheduled = true;
    c.ready_since_ms = turn_ms_;
    if (c.user >= 0) {
        ready_.Push("u" + std::to_string(c.user), c.serial, kLoggedIn);
    } else if (c.refused) {
        ready_.Push("r" + c.peer, c.serial, kRefused);
    } else {
        ready_.Push("a" + c.peer, c.serial, kNewcomers);
    }
}

ServerConnection* EventLoop::Find(uint64_t serial) {
    auto it = by_serial_.find(serial);
    return it != by_serial_.end() ? it->second : nullptr;
}

void EventLoop::GoOn() {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point turn_end = Clock::now() + kTurn;
    std::string principal;
    while (ready_.StartTurn(principal)) {
        const Clock::time_point start = Clock::now();
        slice_end_ = start + kSlice;
        uint64_t serial = 0;
        while (ready_.PopOf(principal, serial)) {
            if (ServerConnection* c = Find(serial)) {
                c->scheduled = false;
                Advance(*c);
            }
            if (Clock::now() >= slice_end_) {
                break;
            }
        }
        const Clock::time_point end = Clock::now();
        ready_.EndTurn(principal,
                       std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count());
        slice_end_ = Clock::time_point();
        if (end >= turn_end) {
            break;
        }
    }
}

void EventLoop::Arm(ServerConnection& c, bool write) {
    // While it sends, its input waits: a peer that sent more (or closed its
    // side) must not wake the loop again and again.
    const bool armed = c.phase == ServerConnection::Phase::kSending && write
                           ? poller_.ArmWrite(c.socket.GetHandle(), c.serial)
                           : poller_.Arm(c.socket.GetHandle(), c.serial, write);
    if (!armed) {
        // The handle is gone: the connection ends on the loop's next turn.
        if (c.phase != ServerConnection::Phase::kLingering) {
            StartClose(c);
        }
        c.phase = ServerConnection::Phase::kClosed;
        Schedule(c);
    }
}

bool EventLoop::WatchReset(ServerConnection& c) {
    return poller_.ArmReset(c.socket.GetHandle(), c.serial);
}

bool EventLoop::WatchHangUp(ServerConnection& c) {
    return poller_.ArmHangUp(c.socket.GetHandle(), c.serial);
}

void EventLoop::WasReset(ServerConnection& c) {
    assert(c.phase == ServerConnection::Phase::kOut);
    if (CancelOut(c) == RequestDispatch::Found::kPark) {
        debug_log(4, "Parked request ended: the peer closed the connection (socket: %d)\n", c.id);
    }
    CloseConnection(c, nullptr);
}

void EventLoop::HungUpWaiting(ServerConnection& c) {
    // A peer that sent its whole body and then closed its side waits for the
    // reply, as HTTP allows; one whose body can no longer be whole left.
    const IncomingRequest& r = *c.incoming;
    const int64_t missing = r.decoder.Missing();
    const int64_t arrived = c.socket.ArrivedBytes();
    const int64_t buffered = static_cast<int64_t>(c.input.size()) +
                             std::max(c.socket.GetPendingBytes(), 0) +
                             std::max<int64_t>(arrived, 0);
    const bool failed = c.socket.GetSocketError() != 0 || arrived < 0;
    if (!failed && (missing < 0 || buffered >= missing)) {
        if (WatchReset(c)) {
            return;
        }
    }
    c.awaiting_room = false;
    FailedRead(c);
}

void EventLoop::Send(ServerConnection& c) {
    const ReplyWriter::Result result = c.writer.Write(c.socket, slice_end_);
    switch (result) {
        case ReplyWriter::Result::kWaiting:
            Arm(c, c.socket.WantsWrite());
            return;
        case ReplyWriter::Result::kYield:
            debug_log(5, "Reply goes on at its next turn: %lld of %lld bytes sent (socket: %d)\n",
                      static_cast<long long>(c.writer.Sent()),
                      static_cast<long long>(c.writer.Total()), c.id);
            Schedule(c);  // on at its principal's next turn
            return;
        case ReplyWriter::Result::kFailed:
            EndRequest(c, false);
            return;
        case ReplyWriter::Result::kDone:
            EndRequest(c, true);
            return;
    }
}

void EventLoop::Advance(ServerConnection& c) {
    for (;;) {
        switch (c.phase) {
            case ServerConnection::Phase::kSending:
                Send(c);
                if (c.phase == ServerConnection::Phase::kSending) {
                    return;  // armed
                }
                if (c.phase == ServerConnection::Phase::kIdle) {
                    if (GoIdle(c) == ReadResult::kYield) {
                        Schedule(c);
                    }
                    return;
                }
                continue;
            case ServerConnection::Phase::kLingering:
                if (c.socket.DiscardArrived()) {
                    Discard(c);  // the peer closed too
                } else {
                    Arm(c, false);
                }
                return;
            case ServerConnection::Phase::kClosed:
                Discard(c);
                return;
            case ServerConnection::Phase::kOut:
                return;  // the workers' until its reply comes
            default:
                break;
        }
        switch (ReadRequest(c)) {
            case ReadResult::kContinue:
                continue;
            case ReadResult::kYield:
                Schedule(c);
                return;
            case ReadResult::kWaiting:
            case ReadResult::kOut:
            case ReadResult::kClosed:
                return;
        }
    }
}

// ---------------------------------------------------------------------------
// Newcomers and evictions.

void EventLoop::Admit(Newcomer arrival) {
    held_.fetch_add(1, std::memory_order_relaxed);
    Settle(std::move(arrival));
}

void EventLoop::Settle(Newcomer arrival) {
    if (arrival.evict != 0) {
        if (ServerConnection* victim = Find(arrival.evict)) {
            Evict(*victim, arrival);
        }
        // Else it ended meanwhile: its place is free.
    }
    auto owned = std::make_unique<ServerConnection>();
    ServerConnection& c = *owned;
    const SocketHandle handle = arrival.socket.Release();
    c.socket.Attach(handle);
    c.socket.SetNonBlocking(true, core_.timeouts.body_gap_ms);
    c.socket.SetHandshakeTimeout(core_.timeouts.handshake_ms);  // named by its log line
    c.writer.SetCounter(&core_.reply_copies);
    c.id = handle;
    c.peer = std::move(arrival.peer);
    c.peer_port = arrival.peer_port;
    c.serial = arrival.serial;
    c.accepted_ms = steady_now_ms();
    connections_.push_front(std::move(owned));
    c.self = connections_.begin();
    by_serial_.emplace(c.serial, &c);
    core_.table.Add(c.serial, c.peer, index);
    if (!poller_.Add(handle, c.serial)) {
        CloseConnection(c, "too many waiting connections");
        return;
    }
    // With deferred accepts the hello is here already.
    Schedule(c);
}

void EventLoop::Evict(ServerConnection& c, const Newcomer& newcomer) {
    const RequestDispatch::Found found = CancelOut(c);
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
        case ServerConnection::Phase::kOut:
            what = found == RequestDispatch::Found::kQueue
                       ? "whose request waited for its user's turn"
                   : found == RequestDispatch::Found::kPark ? "whose request was parked"
                                                            : "whose request was in work";
            break;
        default:
            break;
    }
    // At the console's level: who gave its place up, and for whom, is what an
    // operator needs to see a flood.
    if (c.user >= 0) {
        debug_log(4,
                  "Connection table full: closing a connection %s of a logged-in user (%s:%d, "
                  "socket=%d, user %lld) for a new one from %s:%d\n",
                  what, c.peer.c_str(), c.peer_port, c.id, static_cast<long long>(c.user),
                  newcomer.peer.c_str(), newcomer.peer_port);
    } else {
        debug_log(4,
                  "Connection table full: closing a connection %s (%s:%d, socket=%d) for a new "
                  "one from %s:%d\n",
                  what, c.peer.c_str(), c.peer_port, c.id, newcomer.peer.c_str(),
                  newcomer.peer_port);
    }
    if (c.phase != ServerConnection::Phase::kLingering &&
        c.phase != ServerConnection::Phase::kClosed) {
        StartClose(c);
    }
    Discard(c);  // without waiting for the peer's close
}

// ---------------------------------------------------------------------------
// Outcomes of requests.

void EventLoop::Receive(std::unique_ptr<ServerReply> reply) {
    // The request ends here (its body and room, if the handler did not free
    // them), whatever became of its connection.
    RequestPtr request = std::move(reply->request);
    ServerConnection* c = Find(request->serial);
    if (c == nullptr || c->out_token == nullptr || c->out_number != request->number) {
        return;  // the connection went meanwhile
    }
    assert(c->phase == ServerConnection::Phase::kOut);
    c->out_token.reset();
    c->out_number = 0;
    if (reply->kind == ServerReply::Kind::kRun) {
        // Granted what it parked for, which it holds till it ends: at once,
        // as short as a run in its slice is.
        if (RunHere(*c, std::move(request)) == ReadResult::kContinue) {
            Schedule(*c);  // its reply goes in its principal's turn
        }
        return;
    }
    request.reset();
    switch (reply->kind) {
        case ServerReply::Kind::kAnswer:
            StartReply(*c, *reply);
            break;
        case ServerReply::Kind::kRefuse:
            Refuse(*c, reply->status);
            break;
        case ServerReply::Kind::kRun:  // run above
        case ServerReply::Kind::kClose:
            CloseConnection(*c, nullptr);
            return;
    }
    Schedule(*c);  // sent in its principal's turn
}

RequestDispatch::Found EventLoop::CancelOut(ServerConnection& c) {
    if (c.out_token == nullptr) {
        return RequestDispatch::Found::kElsewhere;
    }
    c.out_token->Cancel();
    const RequestDispatch::Found found = core_.dispatch->Cancel(c.out_number);
    c.out_token.reset();
    c.out_number = 0;
    return found;
}

// ---------------------------------------------------------------------------
// Deadlines.

int64_t EventLoop::Deadline(const ServerConnection& c) const {
    const ServerTimeouts& t = core_.timeouts;
    switch (c.phase) {
        case ServerConnection::Phase::kHandshake:
            return c.accepted_ms + std::max(t.handshake_ms, 1);
        case ServerConnection::Phase::kIdle:
            return c.idle_since_ms + std::max(t.idle_ms, 1);
        case ServerConnection::Phase::kHead:
            if (c.head_started_ms == 0) {
                return c.head_deadline_ms;  // the first head: the handshake's time
            }
            return std::min(c.head_deadline_ms, c.head_pace.End());
        case ServerConnection::Phase::kBody:
            return BodyDeadline(*c.incoming);
        case ServerConnection::Phase::kOut:
            return INT64_MAX;
        case ServerConnection::Phase::kSending:
            return c.send_pace.End();
        case ServerConnection::Phase::kLingering:
            return c.linger_since_ms + kCloseLingerMs;
        case ServerConnection::Phase::kClosed:
            break;
    }
    return 0;
}

void EventLoop::Sweep(int64_t now) {
    // Bodies waiting for room come last: what the others' deadlines free
    // (a squeezed body cut, say) is theirs in the same sweep.
    for (const bool waiting : {false, true}) {
        for (auto it = connections_.begin(); it != connections_.end();) {
            ServerConnection& c = **it;
            ++it;  // c may go
            if (c.scheduled) {
                if (!waiting && now > TurnDeadline(c)) {
                    ExpireTurn(c, now);
                }
                continue;
            }
            if (c.phase == ServerConnection::Phase::kOut || c.awaiting_room != waiting) {
                continue;
            }
            RefreshSqueeze(c, now);
            const int64_t deadline = Deadline(c);
            if (c.awaiting_room && now < deadline) {
                Schedule(c);  // room may have come free
                continue;
            }
            if (now >= deadline) {
                Expire(c, now);  // c may go
            }
        }
    }
    if (GetState() == State::kStopping) {
        // What is left but closing connections is at work: requests being
        // read (bodies waiting for room too), with the workers, or replying.
        int64_t busy = 0;
        for (const std::unique_ptr<ServerConnection>& c : connections_) {
            busy += c->phase != ServerConnection::Phase::kLingering &&
                            c->phase != ServerConnection::Phase::kClosed
                        ? 1
                        : 0;
        }
        busy_.store(busy, std::memory_order_release);
    }
}

void EventLoop::Expire(ServerConnection& c, int64_t now) {
    switch (c.phase) {
        case ServerConnection::Phase::kHandshake:
            debug_log(4, "SSL handshake timed out after %d msec (socket=%d)\n",
                      core_.timeouts.handshake_ms, c.id);
            CloseConnection(c, nullptr);
            break;
        case ServerConnection::Phase::kIdle:
            debug_log(4, "Connection idle for more than %d sec, closing (socket=%d)\n",
                      core_.timeouts.idle_ms / 1000, c.id);
            CloseConnection(c, nullptr);
            break;
        case ServerConnection::Phase::kHead:
            ExpireHead(c, now);
            break;
        case ServerConnection::Phase::kBody:
            ExpireBody(c, now);
            break;
        case ServerConnection::Phase::kSending:
            ExpireReply(c, now);
            break;
        case ServerConnection::Phase::kLingering:
        case ServerConnection::Phase::kClosed:
            Discard(c);
            break;
        case ServerConnection::Phase::kOut:
            break;  // no deadline of the loop's while out
    }
}

int64_t EventLoop::TurnDeadline(const ServerConnection& c) const {
    // A handshake has a deadline of its own, whatever it waits for.
    return c.phase == ServerConnection::Phase::kHandshake
               ? Deadline(c)
               : c.ready_since_ms + std::max(core_.timeouts.queue_wait_ms, 1);
}

void EventLoop::ExpireTurn(ServerConnection& c, int64_t now) {
    switch (c.phase) {
        case ServerConnection::Phase::kHandshake:
            Expire(c, now);
            return;
        case ServerConnection::Phase::kIdle:
        case ServerConnection::Phase::kHead:
        case ServerConnection::Phase::kBody:
            break;
        default:
            return;  // a reply on its way, or a close: not a request that waits
    }
    debug_log(3,
              "Request waited more than %d sec for its turn on the loop, answering 503 "
              "(socket: %d)\n",
              core_.timeouts.queue_wait_ms / 1000, c.id);
    Refuse(c, 503);
    // Out of turn, one step: the answer is small. The rest, and the close,
    // at its turn.
    Send(c);
}

void EventLoop::RefreshSqueeze(ServerConnection& c, int64_t now) {
    if (c.phase == ServerConnection::Phase::kBody && !c.awaiting_room &&
        c.incoming->request != nullptr) {
        RefreshSqueeze(*c.incoming, now);
    } else if (c.phase == ServerConnection::Phase::kSending) {
        // A reply holding room others wait for is read at the squeeze's
        // pace too.
        const bool squeezed = c.writer.Squeezed();
        if (squeezed != c.send_squeezed) {
            c.send_squeezed = squeezed;
            c.send_pace.Start(now, ReplyTaken(c),
                              squeezed ? core_.timeouts.squeeze_ms : core_.timeouts.body_gap_ms);
        }
    }
}

int64_t EventLoop::ReplyTaken(ServerConnection& c) const {
    // What the peer took is what was sent less what still waits to go, so a
    // socket buffer that takes bytes in bursts does not make a steady reader
    // look stalled.
    const int64_t unsent = c.socket.UnsentBytes();
    return std::max(c.send_pace.start_bytes,
                    unsent < 0 ? c.writer.Sent() : c.writer.Sent() - unsent);
}

void EventLoop::ExpireReply(ServerConnection& c, int64_t now) {
    // The end of a pace window: the peer must have taken the rate's bytes in
    // it, or the rest of the reply.
    const int64_t taken = ReplyTaken(c);
    const int64_t before = c.send_pace.start_bytes;
    const int64_t rate =
        int64_t{core_.timeouts.min_body_rate} * (c.send_squeezed ? kSqueezeRateFactor : 1);
    if (c.send_pace.Kept(now, taken, rate, c.writer.Total() - before)) {
        return;  // still armed
    }
    debug_log(3, "SSL write error (sent so far %lld): %s\n",
              static_cast<long long>(c.writer.Sent()),
              taken == before ? "peer stopped reading" : "peer reads too slowly");
    EndRequest(c, false);
    Advance(c);
}

// ---------------------------------------------------------------------------
// The stop.

void EventLoop::BeginStop() {
    QB_HANDOFF("a loop begins its stop");
    state_.store(State::kStopping, std::memory_order_release);
    debug_log(5, "Event loop %d stops: requests in progress may finish\n", index);
    WatchListener(false);
    core_.acceptor->DropWaiting(*this);
    for (auto it = connections_.begin(); it != connections_.end();) {
        ServerConnection& c = **it;
        ++it;
        switch (c.phase) {
            case ServerConnection::Phase::kHandshake:
            case ServerConnection::Phase::kIdle:
                CloseConnection(c, "stopping");
                break;
            case ServerConnection::Phase::kHead:
                // Only a request that has begun to arrive may go on.
                if (c.input.empty()) {
                    CloseConnection(c, "stopping");
                }
                break;
            case ServerConnection::Phase::kLingering:
            case ServerConnection::Phase::kClosed:
                Discard(c);
                break;
            default:
                break;
        }
    }
    busy_.store(-1, std::memory_order_release);  // counted by the next sweep
}

void EventLoop::Drain() {
    QB_HANDOFF("a loop drains");
    state_.store(State::kDraining, std::memory_order_release);
    // Nothing of this loop enters the queue or the park from here on, and
    // what of it was there is dropped: the connections close below.
    core_.dispatch->Drain(index);
    WatchListener(false);
    core_.acceptor->DropWaiting(*this);
    CloseAll();
    assert(!core_.dispatch->Holds(index));
    state_.store(State::kEnded, std::memory_order_release);
}

void EventLoop::CloseAll() {
    TakeInbox();  // newcomers are dropped, replies find their connections
    ready_.Clear();
    while (!connections_.empty()) {
        ServerConnection& c = *connections_.front();
        if (c.phase == ServerConnection::Phase::kLingering ||
            c.phase == ServerConnection::Phase::kClosed) {
            Discard(c);
        } else {
            CloseConnection(c, "stopping");
        }
    }
}

// ---------------------------------------------------------------------------
// Ends.

void EventLoop::LogConnectionEnd(ServerConnection& c) {
    const unsigned id = static_cast<unsigned>(c.id);
    if (c.socket.IsValid() && !c.socket.GetPeerAddress().empty()) {
        debug_log(5, "Closing connection from %s:%d (socket=%u).\n", c.peer.c_str(), c.peer_port,
                  id);
    } else {
        debug_log(5, "Connection closed by client (socket=%u).\n", id);
    }
}

void EventLoop::CloseConnection(ServerConnection& c, const char* reason) {
    if (c.phase == ServerConnection::Phase::kHandshake) {
        debug_log(2, "SSL handshake failed from %s:%d (socket=%u).\n", c.peer.c_str(), c.peer_port,
                  static_cast<unsigned>(c.id));
    }
    if (reason != nullptr) {
        debug_log(4, "Closing a waiting connection: %s (socket=%d)\n", reason, c.id);
    }
    CancelOut(c);
    StartClose(c);
    const State state = GetState();
    if (c.phase == ServerConnection::Phase::kLingering &&
        (state == State::kRunning || state == State::kStopping)) {
        Arm(c, false);
    } else {
        Discard(c);
    }
}

void EventLoop::StartClose(ServerConnection& c) {
    LogConnectionEnd(c);
    CancelOut(c);
    c.incoming.reset();
    c.writer.Clear();
    c.awaiting_room = false;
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
    c.linger_since_ms = steady_now_ms();
    core_.table.SetClosing(c.serial);
}

void EventLoop::Discard(ServerConnection& c) {
    CancelOut(c);
    core_.table.Remove(c.serial);
    by_serial_.erase(c.serial);
    if (c.socket.IsValid()) {
        poller_.Remove(c.socket.GetHandle());
    }
    --core_.connection_count;
    held_.fetch_sub(1, std::memory_order_relaxed);
    connections_.erase(c.self);  // closes what is left of it
}
