// One request on a connection of the TLS server: on its loop the handshake,
// the head, the checks made from the head and the body (inflated as it
// arrives: held in memory and checked within the body budget, or written
// into a temporary file for a route that takes it so); on a worker the
// handler and the reply, which the loop finishes when the socket does not
// take it at once.

#include <algorithm>
#include <cassert>
#include <ctime>
#include <exception>
#include <optional>

#include "foundation/debug_log.h"
#include "net/event_loop.h"
#include "net/http_message.h"
#include "net/http_request_reader.h"
#include "net/request_body_file.h"
#include "net/server_connection.h"
#include "net/socket_bio.h"
#include "net/ssl_server.h"

namespace {

constexpr char kInvalidUrlBody[] = "Error, invalid URL";
// Bytes one read asks for.
constexpr int kReadPiece = 16384;
// Reads a loop makes on one connection before it lets others go first.
constexpr int kReadsPerTurn = 16;
// Coded bytes given to the gunzipping of a body at a time, so one piece
// inflates to about a megabyte at most (deflate's ratio stays below 1032).
constexpr size_t kGzipSlice = 1024;
constexpr int64_t kMaxInflation = 1032;
// Margin added to a gzip slice's bound on what it inflates to.
constexpr int64_t kInflateMargin = 65536;
// Room a body's reservation grows by at least.
constexpr int64_t kReserveStep = int64_t{1} << 20;
// Longest time a body's own deadline gives it (about 12 days).
constexpr int64_t kMaxBodySeconds = int64_t{1} << 20;
// A failed request ends its connection unless the previous attempt ended
// less than this many seconds before.
constexpr int64_t kRequestRetrySeconds = 20;

int64_t now_seconds() {
    return static_cast<int64_t>(std::time(nullptr));
}

bool is_gzip_coded(const xHttpHeader& head) {
    std::string encoding;
    return head.GetHeader("Content-Encoding", encoding, false) && encoding == "gzip";
}

// The Content-Length the head declares; -1 without one.
int64_t declared_length(const RequestFraming& framing) {
    return framing.kind == RequestFraming::kLength ? framing.length : -1;
}

// The key of a request's turn in the workers' queue: the user of its
// session (owner, -1 for none), else the peer's address.
std::string queue_key(int64_t owner, const std::string& peer) {
    return owner >= 0 ? "user " + std::to_string(owner) : "peer " + peer;
}

// Logs the start of the connection's next request and times it.
void start_reading(ServerConnection& c) {
    c.request_started = true;
    c.watch.Restart();
    debug_log(5, "-- Start reading new request for socket: %d\n", c.id);
}

// A request head is arriving (its time runs from its first byte: see
// StartHeadClock).
void begin_head(ServerConnection& c) {
    c.phase = ServerConnection::Phase::kHead;
}

// Starts the next request when its head is due (right after the handshake)
// or bytes of it are here already, which a pipelining client sent with the
// previous request: they count as this request's first read.
void start_due_request(ServerConnection& c) {
    if (c.request_started || (c.phase != ServerConnection::Phase::kHead && c.input.empty())) {
        return;
    }
    start_reading(c);
    if (c.input.empty()) {
        return;
    }
    debug_log(3, "Read up to %d bytes, socket: %d\n", kReadPiece, c.id);
    debug_log(4, "Read %zu bytes (%zu total, socket: %d)\n", c.input.size(), c.input.size(), c.id);
    if (c.phase == ServerConnection::Phase::kIdle) {
        begin_head(c);
    }
}

// Keeps decoded bytes of a body read whole, checked first when the route
// takes JSON. After a failed check nothing more is kept: the rest of a plain
// body already here is taken (so the connection may go on), a gzip body is
// inflated no further (false stops it).
bool keep_body_bytes(PendingRequest& r, const char* data, size_t size) {
    if (r.refused != JsonBodyCheck::kNone) {
        return !r.gzip;
    }
    if (r.checker != nullptr) {
        const uint64_t before = r.checker->Offset();
        const JsonChecker::Status status = r.checker->Feed(data, size);
        if (status != JsonChecker::Status::kOk) {
            // Up to the fault: the parser names it from that much.
            r.body.append(data, std::min<size_t>(size, r.checker->Offset() - before + 1));
            r.refused = status == JsonChecker::Status::kTooDeep ? JsonBodyCheck::kTooDeep
                                                                : JsonBodyCheck::kNotJson;
            return !r.gzip;
        }
    }
    r.body.append(data, size);
    return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// On the loop.

int xSSLServer::ReadInput(ServerConnection& c) {
    char buffer[kReadPiece];
    const int n = c.socket.ReadSome(buffer, kReadPiece);
    if (n > 0) {
        c.input.append(buffer, static_cast<size_t>(n));
        return n;
    }
    return c.socket.TimedOut() && c.socket.IsValid() ? 0 : -1;
}

xSSLServer::ReadResult xSSLServer::FailedRead(EventLoop& loop, ServerConnection& c) {
    c.read_announced = false;
    if (c.socket.IsValid() && c.socket.HasSession()) {
        debug_log(3, "Failed to read HTTP data (%d) for socket: %d\n", kReadPiece, c.id);
    } else {
        debug_log(5, "Error reading HTTP data (%d), read=%zu (socket closed)\n", kReadPiece,
                  c.input.size());
    }
    debug_log(5, "Request failed\n");
    // A failing request ends the connection unless the previous one ended
    // less than 20 s before; a read that failed has closed the socket, so it
    // ends either way.
    if (now_seconds() - c.previous_attempt > kRequestRetrySeconds) {
        debug_log(5, "Request handler timeout, close session\n");
    }
    CloseConnection(loop, c, nullptr);
    return ReadResult::kClosed;
}

xSSLServer::ReadResult xSSLServer::Refuse(EventLoop&, ServerConnection& c, int status) {
    xHttpResponse reply;
    reply.header.SetStatusCode(status);
    reply.header.SetHeader("Connection", "close");
    debug_log(4, "%d %s\n", status, reply.header.GetStatusText().c_str());
    c.request.reset();
    c.refusing = true;
    c.close_after_reply = true;
    c.writer.Start(reply.SerializeHead(), std::string(), nullptr);
    c.writer.SetLastReply(true);
    c.phase = ServerConnection::Phase::kSending;
    c.deadline_ms = steady_now_ms() + std::max(timeouts_.body_gap_ms, 1);
    return ReadResult::kContinue;
}

xSSLServer::ReadResult xSSLServer::GoIdle(EventLoop&, ServerConnection& c) {
    if (!c.input.empty() || c.socket.HasBufferedInput()) {
        return ReadResult::kYield;
    }
    std::string().swap(c.input);
    Arm(c, false);
    return ReadResult::kWaiting;
}

bool xSSLServer::PushRequest(ServerConnection& c, bool first) {
    assert(c.with_worker.load(std::memory_order_relaxed) && c.request != nullptr);
    // Once pushed, c is the queue's: its id is taken before for the log.
    const int id = c.id;
    switch (queue_.Push(c.request->queue_key, &c, steady_now_ms(), first)) {
        case RequestQueue::Placed::kWaiting:
            return true;
        case RequestQueue::Placed::kHeld:
            debug_log(5, "Request held: its user has %zu waiting or in work (socket: %d)\n",
                      user_request_cap_, id);
            return true;
        case RequestQueue::Placed::kStopped:
            break;
    }
    return false;
}

xSSLServer::ReadResult xSSLServer::Queue(EventLoop& loop, ServerConnection& c) {
    c.queued_ms = steady_now_ms();
    PendingRequest& r = *c.request;
    if ((r.flags & (kRouteQuick | kRouteLoopFirst)) != 0 && !r.streams &&
        handler_slots_.try_acquire()) {
        // Run here: without a hand-off to a worker and back.
        r.request.SetOnLoop(true);
        RunRequest(c);
        handler_slots_.release();
        if (c.phase == ServerConnection::Phase::kParked) {
            // It waits for a busy document, as a worker's request does.
            c.request->request.SetOnLoop(false);
            c.with_worker.store(true, std::memory_order_relaxed);
            ParkRequest(c);
            return ReadResult::kQueued;
        }
        if (c.phase == ServerConnection::Phase::kQueued) {
            // Passed on: a worker runs it afresh.
            c.request->request.SetOnLoop(false);
            c.request->request.ClearPassed();
            return QueueForWorker(loop, c);
        }
        if (c.phase == ServerConnection::Phase::kIdle) {
            // A next request already here queues behind the connections
            // waiting; else the connection waits for one.
            return GoIdle(loop, c);
        }
        return ReadResult::kContinue;  // on with the reply or the close
    }
    return QueueForWorker(loop, c);
}

xSSLServer::ReadResult xSSLServer::QueueForWorker(EventLoop& loop, ServerConnection& c) {
    c.phase = ServerConnection::Phase::kQueued;
    // The loop's lines of this request come before its handler's.
    debug_log_publish();
    c.with_worker.store(true, std::memory_order_relaxed);
    if (PushRequest(c)) {
        return ReadResult::kQueued;
    }
    c.with_worker.store(false, std::memory_order_relaxed);
    CloseConnection(loop, c, "stopping");
    return ReadResult::kClosed;
}

xSSLServer::ReadResult xSSLServer::ReadRequest(EventLoop& loop, ServerConnection& c) {
    assert(!c.with_worker.load(std::memory_order_relaxed));
    if (c.phase == ServerConnection::Phase::kHandshake) {
        const ReadResult result = ContinueHandshake(loop, c);
        if (result != ReadResult::kContinue) {
            return result;
        }
    }
    if (c.phase == ServerConnection::Phase::kBody) {
        return ReadBody(loop, c);
    }
    return ReadHead(loop, c);
}

xSSLServer::ReadResult xSSLServer::ContinueHandshake(EventLoop& loop, ServerConnection& c) {
    const unsigned id = static_cast<unsigned>(c.id);
    if (!c.announced) {
        c.announced = true;
        debug_log(5, "Connection from %s:%d (socket=%u).\n", c.peer.c_str(), c.peer_port, id);
    }
    if (stopping_) {
        CloseConnection(loop, c, "stopping");
        return ReadResult::kClosed;
    }
    switch (c.socket.HandshakeStep(context_, true)) {
        case xSSLSocket::HandshakeResult::kWaiting:
            Arm(c, c.socket.WantsWrite());
            return ReadResult::kWaiting;
        case xSSLSocket::HandshakeResult::kFailed:
            CloseConnection(loop, c, nullptr);  // logs the failed handshake
            return ReadResult::kClosed;
        case xSSLSocket::HandshakeResult::kDone:
            break;
    }
    debug_log(5, "> SSL Handshake suceeded (socket=%u).\n", id);
    // The first head is due within the same time as the handshake (and its
    // own time once it begins).
    c.phase = ServerConnection::Phase::kHead;
    c.head_deadline_ms = c.deadline_ms;
    c.previous_attempt = 0;
    return ReadResult::kContinue;
}

xSSLServer::ReadResult xSSLServer::ReadHead(EventLoop& loop, ServerConnection& c) {
    for (int reads = 0;; ++reads) {
        start_due_request(c);
        if (c.head_started_ms == 0 && !c.input.empty()) {
            StartHeadClock(c);
        }
        const int64_t head_end = find_head_end(c.input, c.scanned);
        if (head_end >= 0 && head_end <= kMaxRequestHeadSize) {
            return StartRequest(loop, c, head_end);
        }
        c.scanned = c.input.size();
        if (static_cast<int64_t>(c.input.size()) > kMaxRequestHeadSize) {
            debug_log(3, "HTTP head larger than %lld bytes, closing connection (socket: %d)\n",
                      static_cast<long long>(kMaxRequestHeadSize), c.id);
            return Refuse(loop, c, 431);
        }
        if (c.phase == ServerConnection::Phase::kIdle && stopping_) {
            CloseConnection(loop, c, "stopping");
            return ReadResult::kClosed;
        }
        if (reads == kReadsPerTurn) {
            return ReadResult::kYield;
        }
        if (c.request_started && !c.read_announced) {
            c.read_announced = true;
            debug_log(3, "Read up to %d bytes, socket: %d\n", kReadPiece, c.id);
        }
        const int n = ReadInput(c);
        if (n == 0) {
            if (c.input.empty()) {
                std::string().swap(c.input);  // an idle connection holds no buffer
            }
            Arm(c, c.socket.WantsWrite());
            return ReadResult::kWaiting;
        }
        if (n < 0) {
            return FailedRead(loop, c);
        }
        if (!c.request_started) {
            // The first bytes of a kept-alive connection's next request.
            start_reading(c);
            debug_log(3, "Read up to %d bytes, socket: %d\n", kReadPiece, c.id);
            begin_head(c);
        }
        c.read_announced = false;
        debug_log(4, "Read %d bytes (%zu total, socket: %d)\n", n, c.input.size(), c.id);
    }
}

void xSSLServer::StartHeadClock(ServerConnection& c) {
    const int64_t now = steady_now_ms();
    const int64_t own = now + std::max(timeouts_.head_ms, 1);
    c.head_started_ms = now;
    c.head_deadline_ms = c.head_deadline_ms != 0 ? std::min(c.head_deadline_ms, own) : own;
    c.head_pace_ms = now;
    c.head_pace_bytes = 0;
    c.deadline_ms = std::min(c.head_deadline_ms, now + std::max(timeouts_.head_pace_ms, 1));
}

void xSSLServer::ExpireHead(EventLoop& loop, ServerConnection& c, int64_t now) {
    if (c.head_started_ms == 0 || now >= c.head_deadline_ms) {
        debug_log(3, "HTTP head not complete in time, closing connection (socket: %d)\n", c.id);
        CloseConnection(loop, c, nullptr);
        return;
    }
    // The end of a pace window: it must have brought the rate's bytes.
    const int64_t window = std::max(timeouts_.head_pace_ms, 1);
    const int64_t required = std::max<int64_t>(int64_t{timeouts_.min_body_rate} * window / 1000, 1);
    const int64_t arrived = static_cast<int64_t>(c.input.size());
    if (arrived - c.head_pace_bytes < required) {
        debug_log(3, "HTTP head slower than %d bytes/sec, closing connection (socket: %d)\n",
                  timeouts_.min_body_rate, c.id);
        CloseConnection(loop, c, nullptr);
        return;
    }
    c.head_pace_ms = now;
    c.head_pace_bytes = arrived;
    c.deadline_ms = std::min(c.head_deadline_ms, now + window);  // still armed
}

xSSLServer::ReadResult xSSLServer::StartRequest(EventLoop& loop, ServerConnection& c,
                                                int64_t head_end) {
    assert(c.request == nullptr);
    const int handle = c.id;
    debug_log(5, "Read %zu bytes total, got full HTTP header (%lld), socket: %d\n", c.input.size(),
              static_cast<long long>(head_end), handle);
    xHttpRequest parsed;
    parsed.header.ParseRequestHead(c.input.substr(0, static_cast<size_t>(head_end)));
    const RequestFraming framing = get_request_framing(parsed.header);
    const bool chunked = framing.kind == RequestFraming::kChunked;
    const int64_t declared = declared_length(framing);
    const int64_t held = static_cast<int64_t>(c.input.size());
    // Bytes of this message already here; no sum can overflow, lengths have
    // at most 18 digits.
    const int64_t received = std::min(held, head_end + std::max<int64_t>(declared, 0));
    const int64_t to_read = head_end + declared - received;
    debug_log(5, "Detected body size %lld bytes, to read %lld bytes, chunked=%d\n",
              static_cast<long long>(declared), static_cast<long long>(to_read), chunked ? 1 : 0);
    if (framing.status != 0) {
        debug_log(3,
                  framing.status == 501
                      ? "Unsupported transfer coding, closing connection (socket: %d)\n"
                      : "Invalid body length, closing connection (socket: %d)\n",
                  handle);
        return Refuse(loop, c, framing.status);
    }
    if (to_read < 1 && !chunked) {
        debug_log(5, "Done reading HTTP data\n");
    }
    c.input.erase(0, static_cast<size_t>(head_end));
    c.scanned = 0;
    c.head_started_ms = 0;
    c.head_deadline_ms = 0;
    c.read_announced = false;
    return RouteRequest(loop, c, std::move(parsed), framing, head_end, received);
}

xSSLServer::ReadResult xSSLServer::RouteRequest(EventLoop& loop, ServerConnection& c,
                                                xHttpRequest parsed, const RequestFraming& framing,
                                                int64_t head_end, int64_t received) {
    // The route and the session are checked from the head: a body is read
    // only for a request its route will take.
    const xHttpHeader& head = parsed.header;
    int flags = 0;
    RequestHandler handler = dispatcher_ != nullptr
                                 ? dispatcher_->Dispatch(head.GetUrl(), head.GetMethod(), &flags)
                                 : nullptr;
    if (handler != nullptr && (flags & kRouteStreamsBody) != 0 &&
        framing.kind == RequestFraming::kNoBody) {
        // A route that streams its body takes one always: without a length
        // or a coding, an empty body is more likely a client's mistake than
        // what it meant to send.
        debug_log(3, "Body without length or coding, closing connection (socket: %d)\n", c.id);
        return Refuse(loop, c, 411);
    }
    const bool needs_session = handler != nullptr && (flags & kRouteNeedsSession) != 0;
    const bool takes_body = !needs_session || HasSession(parsed);
    const bool streams = handler != nullptr && takes_body && (flags & kRouteStreamsBody) != 0;
    const int64_t limit = needs_session ? max_body_size_.load() : kMaxSessionlessBodySize;
    const bool gzip = is_gzip_coded(head);
    // The user whose share of the body budgets the body takes.
    int64_t owner = -1;
    std::string session_id;
    if (needs_session && takes_body && get_request_session_id(parsed, session_id)) {
        owner = sessions_.GetUserId(session_id);
    }
    if (needs_session && takes_body != c.has_session) {
        // A connection that carries a live session gives up its place to a
        // newcomer last (see ConnectionTable).
        c.has_session = takes_body;
        table_.SetSession(c.peer, c.serial, takes_body);
    }
    auto request = std::make_unique<PendingRequest>(framing, limit, gzip && takes_body, owner);
    request->request = std::move(parsed);
    request->handler = handler;
    request->flags = flags;
    request->streams = streams;
    request->gzip = gzip;
    request->chunked = framing.kind == RequestFraming::kChunked;
    request->limit = limit;
    request->head_end = head_end;
    request->received = received;
    request->queue_key = queue_key(owner, c.peer);
    if (request->decoder.GetStatus() == HttpBodyDecoder::Status::kTooLarge && takes_body) {
        debug_log(3, "Refusing HTTP body of %lld bytes (limit %lld), socket: %d\n",
                  static_cast<long long>(declared_length(framing)), static_cast<long long>(limit),
                  c.id);
        return Refuse(loop, c, 413);
    }
    c.request = std::move(request);
    if (!takes_body) {
        return Queue(loop, c);
    }
    PendingRequest& r = *c.request;
    if (streams) {
        // The body goes into a file of its own, which the handler takes once
        // the body is whole.
        r.file = std::make_unique<RequestBodyFile>();
        if (!r.file->Open(temp_dir_)) {
            return Refuse(loop, c, 500);
        }
    } else if (handler != nullptr && (flags & kRouteJsonBody) != 0) {
        r.checker = std::make_unique<JsonChecker>(kMaxJsonBodyDepth);
    }
    // Anyone may send the body of a route that needs no session: it must be
    // whole within its own time, so slow senders cannot tie up memory. A
    // session's body of known length has the time its length takes at the
    // minimum rate, and one gap more.
    const int64_t now = steady_now_ms();
    const int64_t gap = std::max(timeouts_.body_gap_ms, 1);
    r.needs_session = needs_session;
    if (!needs_session) {
        r.body_deadline_ms = now + std::max(timeouts_.open_body_ms, 1);
    } else if (framing.kind == RequestFraming::kLength) {
        const int64_t rate = std::max(timeouts_.min_body_rate, 1);
        const int64_t seconds = std::min<int64_t>(framing.length / rate + 1, kMaxBodySeconds);
        r.body_deadline_ms = now + gap + seconds * 1000;
    }
    r.last_body_byte_ms = now;
    r.pace_start_ms = now;
    r.pace_start_bytes = r.received;
    c.phase = ServerConnection::Phase::kBody;
    return ReadBody(loop, c);
}

xSSLServer::ReadResult xSSLServer::ReadBody(EventLoop& loop, ServerConnection& c) {
    assert(c.phase == ServerConnection::Phase::kBody && c.request != nullptr);
    PendingRequest& r = *c.request;
    for (int reads = 0;; ++reads) {
        if (const std::optional<ReadResult> result = DecodeHeldBody(loop, c)) {
            return *result;
        }
        if (r.decoder.GetStatus() == HttpBodyDecoder::Status::kDone) {
            return FinishBody(loop, c);
        }
        if (r.refused != JsonBodyCheck::kNone) {
            return FinishBody(loop, c);
        }
        if (reads == kReadsPerTurn) {
            return ReadResult::kYield;
        }
        if (!c.read_announced) {
            c.read_announced = true;
            debug_log(3, "Read up to %d bytes, socket: %d\n", kReadPiece, c.id);
        }
        const int n = ReadInput(c);
        const int64_t now = steady_now_ms();
        if (n == 0) {
            c.deadline_ms = BodyDeadline(r);
            Arm(c, c.socket.WantsWrite());
            return ReadResult::kWaiting;
        }
        if (n < 0) {
            return FailedRead(loop, c);
        }
        c.read_announced = false;
        r.last_body_byte_ms = now;
        r.received += n;
        debug_log(4, "Read %d bytes (%lld total, socket: %d)\n", n,
                  static_cast<long long>(r.received), c.id);
        if (r.room_wait_ms == 0 && now >= r.pace_start_ms + std::max(timeouts_.body_gap_ms, 1) &&
            !KeepsPace(r, now)) {
            return CutSlowBody(loop, c);
        }
    }
}

int64_t xSSLServer::BodyDeadline(const PendingRequest& r) const {
    const int64_t gap = std::max(timeouts_.body_gap_ms, 1);
    int64_t deadline = r.last_body_byte_ms + gap;
    if (r.room_wait_ms == 0) {
        deadline = std::min(deadline, r.pace_start_ms + gap);
    }
    if (r.body_deadline_ms != 0) {
        deadline = std::min(deadline, r.body_deadline_ms);
    }
    return deadline;
}

bool xSSLServer::KeepsPace(PendingRequest& r, int64_t now) const {
    const int64_t gap = std::max(timeouts_.body_gap_ms, 1);
    int64_t required = std::max<int64_t>(int64_t{timeouts_.min_body_rate} * gap / 1000, 1);
    if (r.decoder.Missing() >= 0) {
        // No more than what was left of the body when the window began.
        const int64_t left = r.head_end + r.decoder.BodyBytes() + r.decoder.Missing();
        required = std::min(required, left - r.pace_start_bytes);
    }
    if (r.received - r.pace_start_bytes < required) {
        return false;
    }
    r.pace_start_ms = now;
    r.pace_start_bytes = r.received;
    return true;
}

xSSLServer::ReadResult xSSLServer::CutSlowBody(EventLoop& loop, ServerConnection& c) {
    debug_log(3, "HTTP body slower than %d bytes/sec, closing connection (socket: %d)\n",
              timeouts_.min_body_rate, c.id);
    c.awaiting_budget = false;
    return Refuse(loop, c, 408);
}

void xSSLServer::ExpireBody(EventLoop& loop, ServerConnection& c, int64_t now) {
    assert(c.request != nullptr);
    PendingRequest& r = *c.request;
    ReadResult result = ReadResult::kContinue;
    if (r.body_deadline_ms != 0 && now >= r.body_deadline_ms) {
        debug_log(3, "HTTP body not complete in time, closing connection (socket: %d)\n", c.id);
        if (!r.needs_session) {
            CloseConnection(loop, c, nullptr);
            return;
        }
        c.awaiting_budget = false;
        result = Refuse(loop, c, 408);
    } else if (now >= r.last_body_byte_ms + std::max(timeouts_.body_gap_ms, 1)) {
        debug_log(3, "HTTP body stalled for more than %d msec, closing connection (socket: %d)\n",
                  timeouts_.body_gap_ms, c.id);
        c.awaiting_budget = false;
        result = Refuse(loop, c, 408);
    } else if (KeepsPace(r, now)) {
        c.deadline_ms = BodyDeadline(r);  // still armed for the next bytes
        return;
    } else {
        result = CutSlowBody(loop, c);
    }
    if (result == ReadResult::kContinue) {
        Advance(loop, c);
    }
}

std::optional<xSSLServer::ReadResult> xSSLServer::DecodeHeldBody(EventLoop& loop,
                                                                 ServerConnection& c) {
    PendingRequest& r = *c.request;
    const ByteSink sink = [&r](const char* data, size_t size) {
        return r.file != nullptr ? r.file->Write(data, size) : keep_body_bytes(r, data, size);
    };
    while (!c.input.empty() && r.decoder.GetStatus() == HttpBodyDecoder::Status::kNeedMore) {
        const size_t slice = r.gzip ? std::min(c.input.size(), kGzipSlice) : c.input.size();
        if (!ReserveBodyRoom(c, slice)) {
            return ReadResult::kWaiting;
        }
        size_t used = 0;
        const HttpBodyDecoder::Status status = r.decoder.Feed(c.input.data(), slice, used, sink);
        c.input.erase(0, used);
        switch (status) {
            case HttpBodyDecoder::Status::kNeedMore:
                if (r.refused != JsonBodyCheck::kNone && c.input.empty()) {
                    return FinishBody(loop, c);  // the rest of the body stays unread
                }
                continue;
            case HttpBodyDecoder::Status::kDone:
                if (r.chunked) {
                    debug_log(5, "Done reading HTTP data\n");
                }
                return FinishBody(loop, c);
            case HttpBodyDecoder::Status::kTooLarge:
                debug_log(3,
                          "Refusing HTTP body of more than %lld bytes (limit %lld), socket: %d\n",
                          static_cast<long long>(r.limit), static_cast<long long>(r.limit), c.id);
                return Refuse(loop, c, 413);
            case HttpBodyDecoder::Status::kBadFraming:
                debug_log(3, "Chunked encoding: invalid chunk framing, socket: %d\n", c.id);
                return Refuse(loop, c, 400);
            case HttpBodyDecoder::Status::kInflatedTooLarge:
            case HttpBodyDecoder::Status::kBadGzip:
                if (r.file != nullptr) {
                    return RefuseFileBody(loop, c, status);
                }
                r.inflate_failed = true;
                return FinishBody(loop, c);
            case HttpBodyDecoder::Status::kSinkFailed:
                if (r.file != nullptr) {
                    return RefuseFileBody(loop, c, status);
                }
                return FinishBody(loop, c);  // a gzip body refused by the check
        }
    }
    return std::nullopt;
}

xSSLServer::ReadResult xSSLServer::RefuseFileBody(EventLoop& loop, ServerConnection& c,
                                                  HttpBodyDecoder::Status status) {
    // The handler never sees a body file that failed: the loop answers.
    switch (status) {
        case HttpBodyDecoder::Status::kInflatedTooLarge: {
            const long long limit = static_cast<long long>(c.request->limit);
            debug_log(3, "Refusing HTTP body of more than %lld bytes (limit %lld), socket: %d\n",
                      limit, limit, c.id);
            return Refuse(loop, c, 413);
        }
        case HttpBodyDecoder::Status::kBadGzip:
            debug_log(2, "failed decoding the gzip request body\n");
            return Refuse(loop, c, 400);
        default:
            debug_log(2, "Failed to write the request body to a file (socket: %d)\n", c.id);
            return Refuse(loop, c, 500);
    }
}

bool xSSLServer::ReserveBodyRoom(ServerConnection& c, size_t slice) {
    PendingRequest& r = *c.request;
    const int64_t growth = r.gzip ? static_cast<int64_t>(slice) * kMaxInflation + kInflateMargin
                                  : static_cast<int64_t>(slice);
    const int64_t held = r.file != nullptr ? r.file->Size() : static_cast<int64_t>(r.body.size());
    const int64_t needed = held + growth;
    if (r.refused == JsonBodyCheck::kNone && needed > r.reservation.Held()) {
        BodyBudget& budget = r.file != nullptr ? file_budget_ : budget_;
        int64_t step = std::max(needed, r.reservation.Held() + kReserveStep);
        if (!r.gzip && r.decoder.Missing() >= 0) {
            // A plain body of known length takes no more than its length, so
            // a small one counts as small.
            step = std::max(needed, std::min(step, held + r.decoder.Missing()));
        }
        if (!r.reservation.Ensure(budget, step) && !r.reservation.Ensure(budget, needed)) {
            // No room now: the socket is left unread; the sweep tries again,
            // and the gap rule ends the wait.
            if (!c.awaiting_budget) {
                if (r.file != nullptr) {
                    debug_log(4,
                              "HTTP body waits for room in the temporary folder (%lld bytes "
                              "held), socket: %d\n",
                              static_cast<long long>(budget.Used()), c.id);
                } else {
                    debug_log(4, "HTTP body waits for memory (%lld bytes held), socket: %d\n",
                              static_cast<long long>(budget.Used()), c.id);
                }
                r.room_wait_ms = steady_now_ms();
                c.deadline_ms = BodyDeadline(r);
            }
            c.awaiting_budget = true;
            return false;
        }
    }
    if (c.awaiting_budget) {
        // The wait was the server's: it does not count against the body's
        // time, and the rate is measured afresh.
        const int64_t now = steady_now_ms();
        if (r.needs_session && r.body_deadline_ms != 0) {
            r.body_deadline_ms += now - r.room_wait_ms;
        }
        r.pace_start_ms = now;
        r.pace_start_bytes = r.received;
        r.room_wait_ms = 0;
    }
    c.awaiting_budget = false;
    return true;
}

xSSLServer::ReadResult xSSLServer::FinishBody(EventLoop& loop, ServerConnection& c) {
    // The body ends here, whole or not: the handler gets what there is.
    PendingRequest& r = *c.request;
    c.deadline_ms = 0;
    if (r.file != nullptr) {
        r.request.SetBodyFile(r.file.get());
        return Queue(loop, c);
    }
    JsonBodyCheck check = r.refused;
    if (check == JsonBodyCheck::kNone && r.checker != nullptr && !r.inflate_failed &&
        r.decoder.GetStatus() == HttpBodyDecoder::Status::kDone && !r.body.empty()) {
        check = r.checker->Finish() == JsonChecker::Status::kOk ? JsonBodyCheck::kValid
                                                                : JsonBodyCheck::kNotJson;
    }
    if (r.gzip) {
        r.request.SetInflatedBody(std::move(r.body), !r.inflate_failed);
    } else {
        r.request.SetReceivedBody(std::move(r.body));
    }
    r.request.SetJsonCheck(check);
    return Queue(loop, c);
}

// ---------------------------------------------------------------------------
// On a worker.

void xSSLServer::HandleRequest(ServerConnection& c) {
    assert(c.request != nullptr);
    c.phase = ServerConnection::Phase::kHandling;
    if (steady_now_ms() - c.queued_ms > timeouts_.queue_wait_ms) {
        debug_log(4, "> No connection thread free within %d sec, closing (socket=%d)\n",
                  timeouts_.queue_wait_ms / 1000, c.id);
        c.phase = ServerConnection::Phase::kClosing;
        return;
    }
    PendingRequest& r = *c.request;
    xHttpRequest& request = r.request;
    request.SetMaxDecodedBodySize(static_cast<size_t>(r.limit));
    debug_log(5, " -- Received %lld bytes on socket:%d-----\n",
              static_cast<long long>(r.head_end + r.decoder.BodyBytes()), c.id);

    // A handler may park, but for the quick routes, which never wait.
    if (r.park == nullptr && (r.flags & kRouteQuick) == 0) {
        r.park = std::make_unique<RequestPark>([this, &c] { ResumeRequest(c); });
        request.SetPark(r.park.get());
    }
    std::string session_id;
    get_request_session_id(request, session_id);
    xHttpResponse response;
    AnswerRequest(c, response);
    if (r.park != nullptr && r.park->Parking()) {
        // It waits for what another request holds: no reply now; it runs
        // afresh once granted.
        c.phase = ServerConnection::Phase::kParked;
        return;
    }
    if (request.Passed()) {
        // Run on the loop, it passed the request on to the workers; what it
        // answered is dropped.
        assert(request.OnLoop());
        ++r.passes;
        if (r.park != nullptr) {
            r.park->GiveBack();
        }
        c.phase = ServerConnection::Phase::kQueued;
        return;
    }
    if (r.park != nullptr) {
        r.park->GiveBack();  // a grant the handler did not claim
    }
    if (!session_id.empty()) {
        sessions_.CheckSession(session_id, false, false);
    }
    // A body left unread (a refused request, a body refused as it arrived)
    // cannot be told from the next request: the connection ends after the
    // reply.
    const bool body_left = r.decoder.GetStatus() != HttpBodyDecoder::Status::kDone;
    if (r.file != nullptr) {
        // The body's file goes before the reply does (unless the handler
        // kept it): a client that sees the answer finds nothing left of it.
        r.request.SetBodyFile(nullptr);
        r.file.reset();
    }
    StartReply(c, response, body_left);
}

void xSSLServer::AnswerRequest(ServerConnection& c, xHttpResponse& response) {
    PendingRequest& r = *c.request;
    xHttpRequest& request = r.request;
    const std::string& url = request.header.GetUrl();
    const std::string user_name = get_request_user_name(request, sessions_);
    const std::string method = request.header.GetMethodName();
    const bool keep_alive = request.header.IsKeepAlive();
    if (keep_alive) {
        response.header.SetKeepAlive(true);
    }
    if (r.handler == nullptr) {
        debug_log(4, "Unhandled request: [%s %s]\n", method.c_str(), url.c_str());
        response.SetBody(kInvalidUrlBody);
        response.header.SetStatusCode(404);
        return;
    }
    // A request that parked or was passed on is named once, on its first
    // run.
    const bool resumed = (r.park != nullptr && r.park->Parks() > 0) || r.passes > 0;
    if (!resumed && !user_name.empty()) {
        debug_log(4, "%s %s (%s)\n", method.c_str(), url.c_str(), user_name.c_str());
    } else if (!resumed) {
        debug_log(4, "%s %s\n", method.c_str(), url.c_str());
    }
    // A failing handler must not take the worker with it.
    std::string failure;
    if (!run_caught([&] { r.handler(c.socket, request, response); }, failure)) {
        debug_log(2, "Route handler of %s %s failed: %s\n", method.c_str(), url.c_str(),
                  failure.c_str());
        response = xHttpResponse();
        if (keep_alive) {
            response.header.SetKeepAlive(true);
        }
        response.header.SetStatusCode(500);
    }
    if ((r.park != nullptr && r.park->Parking()) || request.Passed()) {
        return;  // no answer yet
    }
    debug_log(4, "%d %s\n", response.header.GetStatusCode(),
              response.header.GetStatusText().c_str());
}

void xSSLServer::StartReply(ServerConnection& c, xHttpResponse& response, bool body_left) {
    PendingRequest& r = *c.request;
    xHttpRequest& request = r.request;
    if (body_left) {
        // Tells the client to send its next request on a new connection.
        response.header.SetHeader("Connection", "close");
    }
    std::string connection;
    request.header.GetHeader("Connection", connection, false);
    const bool client_closes = connection.find("close") != std::string::npos ||
                               connection.find("Close") != std::string::npos;
    c.close_after_reply = body_left || client_closes;
    c.refusing = false;
    c.url = request.header.GetUrl();

    std::string head = response.SerializeHead();
    std::shared_ptr<ReplyBodySource> source = response.TakeBodySource();
    std::string body = response.ReleaseBody();
    const int64_t total = static_cast<int64_t>(head.size()) +
                          (source != nullptr ? source->Size() : static_cast<int64_t>(body.size()));
    debug_log(5, "-- Sending reply of %lld bytes on socket: %d\n", static_cast<long long>(total),
              c.id);
    debug_log_publish();
    c.writer.Start(std::move(head), std::move(body), std::move(source));
    c.writer.SetLastReply(c.close_after_reply);
    const ReplyWriter::Result sent = SendReply(c);
    if (client_closes) {
        debug_log(5, "Closing session (client sent 'close' header)\n");
    }
    const int64_t received = r.head_end + r.decoder.BodyBytes();
    switch (sent) {
        case ReplyWriter::Result::kWaiting:
            c.phase = ServerConnection::Phase::kSending;
            c.deadline_ms = steady_now_ms() + std::max(timeouts_.body_gap_ms, 1);
            OnRequestDone(request, static_cast<size_t>(received + total));
            return;
        case ReplyWriter::Result::kDone:
        case ReplyWriter::Result::kFailed:
            OnRequestDone(request, static_cast<size_t>(received + total));
            EndRequest(c, sent == ReplyWriter::Result::kDone);
            return;
    }
}

ReplyWriter::Result xSSLServer::SendReply(ServerConnection& c) {
    return c.writer.Write(c.socket);
}

void xSSLServer::EndRequest(ServerConnection& c, bool sent_whole) {
    if (!c.refusing) {
        if (!sent_whole) {
            debug_log(3, "SSL error: sent only %lld bytes out of %lld total.\n",
                      static_cast<long long>(c.writer.Sent()),
                      static_cast<long long>(c.writer.Total()));
        }
        debug_log(5, "== Request [%s] done in %lld msec\n", c.url.c_str(),
                  static_cast<long long>(c.watch.GetElapsedMs()));
    }
    c.previous_attempt = now_seconds();
    const int pending = c.socket.GetPendingBytes();
    if (pending > 0) {
        debug_log(5, "SSL has %d pending bytes, handle that (socket=%u).\n", pending,
                  static_cast<unsigned>(c.id));
    }
    const bool close = c.close_after_reply || !sent_whole || stopping_ || !c.socket.IsValid() ||
                       !c.socket.HasSession();
    c.request.reset();
    c.writer.Clear();
    std::string().swap(c.url);
    c.close_after_reply = false;
    c.refusing = false;
    c.request_started = false;
    c.read_announced = false;
    c.scanned = 0;
    c.head_started_ms = 0;
    c.head_deadline_ms = 0;
    if (close) {
        StartClose(c);
        return;
    }
    c.phase = ServerConnection::Phase::kIdle;
    c.deadline_ms = steady_now_ms() + std::max(timeouts_.idle_ms, 1);
    if (c.input.empty()) {
        std::string().swap(c.input);
    }
}
