// Reading on a loop's connection: the TLS handshake, a request's head, the
// checks made from the head and the body (inflated as it arrives: held in
// memory and checked within the body budget, or written into a temporary
// file for a route that takes it so).

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <ctime>
#include <exception>
#include <optional>

#include "foundation/debug_log.h"
#include "foundation/disk_room.h"
#include "net/connection_memory.h"
#include "net/event_loop.h"
#include "net/http_message.h"
#include "net/http_request_reader.h"
#include "net/request_body_file.h"
#include "net/server_connection.h"
#include "net/socket_bio.h"
#include "net/ssl_server.h"
#include "net/user_sessions.h"

namespace {

// Bytes one read asks for.
constexpr int kReadPiece = static_cast<int>(kReadPieceBytes);
// Reads a loop makes on one connection before it lets others go first.
constexpr int kReadsPerTurn = 16;
// Coded bytes given to the gunzipping of a body at a time, so one piece
// inflates to about 256 KiB at most (deflate's ratio stays below 1032).
constexpr size_t kGzipSlice = 256;
// What a gzip body's inflater holds in memory (zlib's state and window, and
// its chunk of output), counted in the memory budget.
constexpr int64_t kInflaterBytes = 64 * 1024;
// Decoded body bytes (inflated, checked as JSON, written) a loop takes from
// one connection before it lets others go first: a body that inflates far
// costs a bounded slice of each turn.
constexpr size_t kDecodedPerTurn = 256 * 1024;
// Longest time a body's own deadline gives it (about 12 days).
constexpr int64_t kMaxBodySeconds = int64_t{1} << 20;
// A failed request ends its connection unless the previous attempt ended
// less than this many seconds before.
constexpr int64_t kRequestRetrySeconds = 20;

int64_t now_seconds() {
    return static_cast<int64_t>(std::time(nullptr));
}

// Header lines of the head that ends at head_end, as the head's parse
// splits them (its first line and the empty line not counted).
int64_t head_lines(const std::string& input, int64_t head_end) {
    int64_t ends = 0;
    for (size_t at = input.find("\r\n");
         at != std::string::npos && static_cast<int64_t>(at) < head_end;
         at = input.find("\r\n", at + 2)) {
        ++ends;
    }
    return std::max<int64_t>(ends - 2, 0);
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

}  // namespace

int EventLoop::ReadInput(ServerConnection& c) {
    char buffer[kReadPiece];
    const int n = c.socket.ReadSome(buffer, kReadPiece);
    if (n > 0) {
        // The buffer doubles as it grows, but never past a head and one
        // read, the most a connection holds unread (connection_memory.h).
        const size_t needed = c.input.size() + static_cast<size_t>(n);
        if (needed > c.input.capacity()) {
            const auto most = static_cast<size_t>(kMaxRequestHeadSize + kReadPieceBytes);
            c.input.reserve(std::max(needed, std::min(2 * c.input.capacity(), most)));
        }
        c.input.append(buffer, static_cast<size_t>(n));
        return n;
    }
    return c.socket.TimedOut() && c.socket.IsValid() ? 0 : -1;
}

EventLoop::ReadResult EventLoop::FailedRead(ServerConnection& c) {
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
    CloseConnection(c, nullptr);
    return ReadResult::kClosed;
}

EventLoop::ReadResult EventLoop::ReadRequest(ServerConnection& c) {
    assert(c.phase != ServerConnection::Phase::kOut);
    if (c.phase == ServerConnection::Phase::kHandshake) {
        const ReadResult result = ContinueHandshake(c);
        if (result != ReadResult::kContinue) {
            return result;
        }
    }
    if (c.phase == ServerConnection::Phase::kBody) {
        return ReadBody(c);
    }
    return ReadHead(c);
}

EventLoop::ReadResult EventLoop::ContinueHandshake(ServerConnection& c) {
    const unsigned id = static_cast<unsigned>(c.id);
    if (!c.announced) {
        c.announced = true;
        debug_log(5, "Connection from %s:%d (socket=%u).\n", c.peer.c_str(), c.peer_port, id);
    }
    if (core_.stopping.load()) {
        CloseConnection(c, "stopping");
        return ReadResult::kClosed;
    }
    switch (c.socket.HandshakeStep(core_.context, true)) {
        case xSSLSocket::HandshakeResult::kWaiting:
            Arm(c, c.socket.WantsWrite());
            return ReadResult::kWaiting;
        case xSSLSocket::HandshakeResult::kFailed:
            CloseConnection(c, nullptr);  // logs the failed handshake
            return ReadResult::kClosed;
        case xSSLSocket::HandshakeResult::kDone:
            break;
    }
    debug_log(5, "> SSL Handshake suceeded (socket=%u).\n", id);
    // The first head is due within the same time as the handshake (and its
    // own time once it begins).
    c.phase = ServerConnection::Phase::kHead;
    c.head_deadline_ms = c.accepted_ms + std::max(core_.timeouts.handshake_ms, 1);
    c.previous_attempt = 0;
    return ReadResult::kContinue;
}

EventLoop::ReadResult EventLoop::ReadHead(ServerConnection& c) {
    for (int reads = 0;; ++reads) {
        start_due_request(c);
        if (c.head_started_ms == 0 && !c.input.empty()) {
            StartHeadClock(c);
        }
        const int64_t head_end = find_head_end(c.input, c.scanned);
        if (head_end >= 0 && head_end <= kMaxRequestHeadSize) {
            if (head_lines(c.input, head_end) > kMaxRequestHeadLines) {
                // Parsed, each line would cost a string of its own.
                debug_log(3, "HTTP head of more than %lld lines, closing connection (socket: %d)\n",
                          static_cast<long long>(kMaxRequestHeadLines), c.id);
                return Refuse(c, 431);
            }
            return StartRequest(c, head_end);
        }
        c.scanned = c.input.size();
        if (static_cast<int64_t>(c.input.size()) > kMaxRequestHeadSize) {
            debug_log(3, "HTTP head larger than %lld bytes, closing connection (socket: %d)\n",
                      static_cast<long long>(kMaxRequestHeadSize), c.id);
            return Refuse(c, 431);
        }
        if (c.phase == ServerConnection::Phase::kIdle && core_.stopping.load()) {
            CloseConnection(c, "stopping");
            return ReadResult::kClosed;
        }
        if (reads == kReadsPerTurn || (reads > 0 && SliceOver())) {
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
            return FailedRead(c);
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

void EventLoop::StartHeadClock(ServerConnection& c) {
    const int64_t now = steady_now_ms();
    const int64_t own = now + std::max(core_.timeouts.head_ms, 1);
    c.head_started_ms = now;
    c.head_deadline_ms = c.head_deadline_ms != 0 ? std::min(c.head_deadline_ms, own) : own;
    c.head_pace.Start(now, 0, core_.timeouts.head_pace_ms);
}

void EventLoop::ExpireHead(ServerConnection& c, int64_t now) {
    if (c.head_started_ms == 0 || now >= c.head_deadline_ms) {
        debug_log(3, "HTTP head not complete in time, closing connection (socket: %d)\n", c.id);
        CloseConnection(c, nullptr);
        return;
    }
    // The end of a pace window: it must have brought the rate's bytes.
    if (!c.head_pace.Kept(now, static_cast<int64_t>(c.input.size()),
                          core_.timeouts.min_body_rate)) {
        debug_log(3, "HTTP head slower than %d bytes/sec, closing connection (socket: %d)\n",
                  core_.timeouts.min_body_rate, c.id);
        CloseConnection(c, nullptr);
    }
}

EventLoop::ReadResult EventLoop::StartRequest(ServerConnection& c, int64_t head_end) {
    assert(c.incoming == nullptr);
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
        return Refuse(c, framing.status);
    }
    if (to_read < 1 && !chunked) {
        debug_log(5, "Done reading HTTP data\n");
    }
    c.input.erase(0, static_cast<size_t>(head_end));
    if (c.input.capacity() > 2 * static_cast<size_t>(kReadPiece) &&
        c.input.size() <= static_cast<size_t>(kReadPiece)) {
        c.input.shrink_to_fit();  // a long head's room goes with it: it is parsed now
    }
    c.scanned = 0;
    c.head_started_ms = 0;
    c.head_deadline_ms = 0;
    c.read_announced = false;
    return RouteRequest(c, std::move(parsed), framing, head_end, received);
}

EventLoop::ReadResult EventLoop::RouteRequest(ServerConnection& c, xHttpRequest parsed,
                                              const RequestFraming& framing, int64_t head_end,
                                              int64_t received) {
    // The route and the session are checked from the head: a body is read
    // only for a request its route will take.
    const xHttpHeader& head = parsed.header;
    int flags = 0;
    RequestHandler handler =
        core_.dispatcher != nullptr
            ? core_.dispatcher->Dispatch(head.GetUrl(), head.GetMethod(), &flags)
            : nullptr;
    if (handler != nullptr && (flags & kRouteStreamsBody) != 0 &&
        framing.kind == RequestFraming::kNoBody) {
        // A route that streams its body takes one always: without a length
        // or a coding, an empty body is more likely a client's mistake than
        // what it meant to send.
        debug_log(3, "Body without length or coding, closing connection (socket: %d)\n", c.id);
        return Refuse(c, 411);
    }
    const int64_t user = SessionUser(parsed);
    if (user != c.user) {
        // The connection's place and its turns count for whoever its latest
        // request names: the user, or none (its address) (see
        // ConnectionTable).
        c.user = user;
        core_.table.SetUser(c.serial, user);
    }
    const bool needs_session = handler != nullptr && (flags & kRouteNeedsSession) != 0;
    // A live session's user answers the check from the head at once.
    const bool takes_body = !needs_session || user >= 0 || core_.server.HasSession(parsed);
    const bool streams = handler != nullptr && takes_body && (flags & kRouteStreamsBody) != 0;
    const int64_t limit = needs_session ? core_.max_body_size.load() : kMaxSessionlessBodySize;
    const bool gzip = is_gzip_coded(head);
    // The user whose share of the body budgets the body takes, and whose
    // turn in the workers' queue the request takes.
    const int64_t owner = needs_session && takes_body ? user : -1;
    auto incoming = std::make_unique<IncomingRequest>(framing, limit, gzip && takes_body);
    incoming->request = MakeRequest(c, std::move(parsed), handler, flags, queue_key(owner, c.peer));
    incoming->request->logged_in = owner >= 0;
    incoming->inflater = BodyReservation(incoming->request->queue_key);
    incoming->request->limit = limit;
    incoming->streams = streams;
    incoming->gzip = gzip;
    incoming->chunked = framing.kind == RequestFraming::kChunked;
    incoming->limit = limit;
    incoming->head_end = head_end;
    incoming->received = received;
    if (incoming->decoder.GetStatus() == HttpBodyDecoder::Status::kTooLarge && takes_body) {
        debug_log(3, "Refusing HTTP body of %lld bytes (limit %lld), socket: %d\n",
                  static_cast<long long>(declared_length(framing)), static_cast<long long>(limit),
                  c.id);
        return Refuse(c, 413);
    }
    c.incoming = std::move(incoming);
    if (!takes_body) {
        return Dispatch(c);
    }
    c.incoming->needs_session = needs_session;
    return StartBody(c, handler != nullptr && (flags & kRouteJsonBody) != 0);
}

EventLoop::ReadResult EventLoop::StartBody(ServerConnection& c, bool json) {
    IncomingRequest& r = *c.incoming;
    // Its room is taken as its bytes arrive; a declared length is only
    // checked against what it could get (on disk, beyond the buffer).
    const int64_t declared = r.decoder.Missing();
    if (!r.streams && !r.gzip && declared > 0 && !WorkCouldFit(r, declared)) {
        return RefuseTooLarge(c, declared);  // in memory whole, with its work
    }
    if ((r.streams || declared > kBodyBufferBytes) && !core_.file_budget.CouldHold(declared)) {
        debug_log(3,
                  "HTTP body of %lld bytes cannot have room in the temporary folder, "
                  "answering 503 (socket: %d)\n",
                  static_cast<long long>(declared), c.id);
        return Refuse(c, 503);
    }
    if (r.streams) {
        // The body goes into a file of its own, which the handler takes once
        // the body is whole.
        r.file = std::make_unique<RequestBodyFile>();
        if (!r.file->Open(core_.temp_dir)) {
            return RefuseDiskFault(c, r.file->Error());
        }
    } else if (json) {
        r.checker = std::make_unique<JsonChecker>(kMaxJsonBodyDepth);
    }
    StartBodyClock(r, steady_now_ms());
    c.phase = ServerConnection::Phase::kBody;
    return ReadBody(c);
}

void EventLoop::StartBodyClock(IncomingRequest& r, int64_t now) const {
    // Anyone may send the body of a route that needs no session: it must be
    // whole within its own time, so slow senders cannot tie up memory. A
    // session's body of known length has the time its length takes at the
    // minimum rate, and one gap more. The time runs from its last wait for
    // room, which was the server's.
    const int64_t gap = std::max(core_.timeouts.body_gap_ms, 1);
    if (!r.needs_session) {
        r.body_deadline_ms = now + std::max(core_.timeouts.open_body_ms, 1);
    } else if (r.decoder.Missing() >= 0) {
        const int64_t rate = std::max(core_.timeouts.min_body_rate, 1);
        const int64_t seconds = std::min<int64_t>(r.decoder.Missing() / rate + 1, kMaxBodySeconds);
        r.body_deadline_ms = now + gap + seconds * 1000;
    }
    r.last_body_byte_ms = now;
    r.pace.Start(now, r.received, r.squeezed ? core_.timeouts.squeeze_ms : gap);
}

EventLoop::ReadResult EventLoop::ReadBody(ServerConnection& c) {
    assert(c.phase == ServerConnection::Phase::kBody && c.incoming != nullptr);
    IncomingRequest& r = *c.incoming;
    if (r.whole) {
        return AdmitWholeBody(c);
    }
    size_t decoded = 0;
    for (int reads = 0;; ++reads) {
        if (const std::optional<ReadResult> result = DecodeHeldBody(c, decoded)) {
            return *result;
        }
        if (r.decoder.GetStatus() == HttpBodyDecoder::Status::kDone) {
            return FinishBody(c);
        }
        if (r.refused != JsonBodyCheck::kNone) {
            return FinishBody(c);
        }
        if (reads == kReadsPerTurn || decoded >= kDecodedPerTurn || (reads > 0 && SliceOver())) {
            return ReadResult::kYield;
        }
        if (!c.read_announced) {
            c.read_announced = true;
            debug_log(3, "Read up to %d bytes, socket: %d\n", kReadPiece, c.id);
        }
        const int n = ReadInput(c);
        const int64_t now = steady_now_ms();
        if (n == 0) {
            Arm(c, c.socket.WantsWrite());
            return ReadResult::kWaiting;
        }
        if (n < 0) {
            return FailedRead(c);
        }
        c.read_announced = false;
        r.last_body_byte_ms = now;
        r.received += n;
        debug_log(4, "Read %d bytes (%lld total, socket: %d)\n", n,
                  static_cast<long long>(r.received), c.id);
        if (now >= r.pace.End() && !KeepsPace(r, now)) {
            return CutSlowBody(c);
        }
    }
}

int64_t EventLoop::BodyDeadline(const IncomingRequest& r) const {
    const int64_t gap = std::max(core_.timeouts.body_gap_ms, 1);
    if (r.room_wait_ms != 0) {
        return r.room_wait_ms + gap;  // the server's wait, not the peer's
    }
    int64_t deadline = std::min(r.last_body_byte_ms + gap, r.pace.End());
    if (r.body_deadline_ms != 0) {
        deadline = std::min(deadline, r.body_deadline_ms);
    }
    return deadline;
}

int64_t EventLoop::RequiredRate(const IncomingRequest& r) const {
    const int64_t rate = std::max(core_.timeouts.min_body_rate, 1);
    return r.squeezed ? rate * kSqueezeRateFactor : rate;
}

bool EventLoop::KeepsPace(IncomingRequest& r, int64_t now) const {
    // No more than what was left of the message when the window began.
    int64_t left = -1;
    if (r.decoder.Missing() >= 0) {
        left = r.head_end + r.decoder.BodyBytes() + r.decoder.Missing() - r.pace.start_bytes;
    }
    return r.pace.Kept(now, r.received, RequiredRate(r), left);
}

EventLoop::ReadResult EventLoop::CutSlowBody(ServerConnection& c) {
    debug_log(3, "HTTP body slower than %lld bytes/sec, closing connection (socket: %d)\n",
              static_cast<long long>(RequiredRate(*c.incoming)), c.id);
    c.awaiting_room = false;
    return Refuse(c, 408);
}

void EventLoop::ExpireBody(ServerConnection& c, int64_t now) {
    assert(c.incoming != nullptr);
    IncomingRequest& r = *c.incoming;
    ReadResult result = ReadResult::kContinue;
    if (r.room_wait_ms != 0) {
        // A last try in the principal's turn: this sweep may have freed the
        // room; else 503.
        r.last_try = true;
        Schedule(c);
        return;
    }
    if (r.body_deadline_ms != 0 && now >= r.body_deadline_ms) {
        debug_log(3, "HTTP body not complete in time, closing connection (socket: %d)\n", c.id);
        if (!r.needs_session) {
            CloseConnection(c, nullptr);
            return;
        }
        c.awaiting_room = false;
        result = Refuse(c, 408);
    } else if (now >= r.last_body_byte_ms + std::max(core_.timeouts.body_gap_ms, 1)) {
        debug_log(3, "HTTP body stalled for more than %d msec, closing connection (socket: %d)\n",
                  core_.timeouts.body_gap_ms, c.id);
        c.awaiting_room = false;
        result = Refuse(c, 408);
    } else if (KeepsPace(r, now)) {
        return;  // still armed for the next bytes
    } else {
        result = CutSlowBody(c);
    }
    if (result == ReadResult::kContinue) {
        Schedule(c);  // the answer goes in its principal's turn
    }
}

std::optional<EventLoop::ReadResult> EventLoop::DecodeHeldBody(ServerConnection& c,
                                                               size_t& decoded) {
    IncomingRequest& r = *c.incoming;
    const ByteSink sink = [this, &r, &decoded](const char* data, size_t size) {
        decoded += size;
        return KeepBodyBytes(r, data, size);
    };
    while (!c.input.empty() && r.decoder.GetStatus() == HttpBodyDecoder::Status::kNeedMore) {
        if (decoded >= kDecodedPerTurn || (decoded > 0 && SliceOver())) {
            return ReadResult::kYield;
        }
        if (r.gzip && !HoldRoom(c, r.inflater, core_.budget, kInflaterBytes)) {
            return WaitForRoom(c);
        }
        const size_t slice = r.gzip ? std::min(c.input.size(), kGzipSlice) : c.input.size();
        // A plain body's slice decodes to no more than itself: its room is
        // taken before, and it waits for room unread. A gzip body's room
        // grows as it inflates (KeepBodyBytes).
        if (!r.gzip && r.refused == JsonBodyCheck::kNone && !RoomFor(c, slice)) {
            return WaitForRoom(c);
        }
        size_t used = 0;
        const HttpBodyDecoder::Status status = r.decoder.Feed(c.input.data(), slice, used, sink);
        c.input.erase(0, used);
        if (status != HttpBodyDecoder::Status::kNeedMore ||
            (r.refused != JsonBodyCheck::kNone && c.input.empty())) {
            return EndOfFeed(c, status);
        }
    }
    return std::nullopt;
}

EventLoop::ReadResult EventLoop::EndOfFeed(ServerConnection& c, HttpBodyDecoder::Status status) {
    IncomingRequest& r = *c.incoming;
    switch (status) {
        case HttpBodyDecoder::Status::kNeedMore:
            return FinishBody(c);  // refused by the check: the rest stays unread
        case HttpBodyDecoder::Status::kDone:
            if (r.chunked) {
                debug_log(5, "Done reading HTTP data\n");
            }
            return FinishBody(c);
        case HttpBodyDecoder::Status::kTooLarge:
            debug_log(3, "Refusing HTTP body of more than %lld bytes (limit %lld), socket: %d\n",
                      static_cast<long long>(r.limit), static_cast<long long>(r.limit), c.id);
            return Refuse(c, 413);
        case HttpBodyDecoder::Status::kBadFraming:
            debug_log(3, "Chunked encoding: invalid chunk framing, socket: %d\n", c.id);
            return Refuse(c, 400);
        case HttpBodyDecoder::Status::kInflatedTooLarge: {
            // As soon as it passes the limit, as a plain body would.
            const long long limit = static_cast<long long>(r.limit);
            debug_log(3, "Refusing HTTP body inflating past %lld bytes (limit %lld), socket: %d\n",
                      limit, limit, c.id);
            return Refuse(c, 413);
        }
        case HttpBodyDecoder::Status::kBadGzip:
            if (r.file != nullptr) {
                // The handler never sees a body file that failed.
                debug_log(2, "failed decoding the gzip request body\n");
                return Refuse(c, 400);
            }
            r.inflate_failed = true;
            return FinishBody(c);
        case HttpBodyDecoder::Status::kSinkFailed:
            break;
    }
    if (r.too_large) {
        return RefuseTooLarge(c, BodyWork(r, r.decoder.BodyBytes()));
    }
    if (r.no_room) {
        debug_log(3,
                  "HTTP body outgrew the room it could have (%lld bytes held), answering 503 "
                  "(socket: %d)\n",
                  static_cast<long long>(r.request->disk.Held()), c.id);
        return Refuse(c, 503);
    }
    if (r.disk_error != 0) {
        return RefuseDiskFault(c, r.disk_error);
    }
    assert(r.file == nullptr && r.gzip);
    return FinishBody(c);  // a gzip body refused by the check
}

EventLoop::ReadResult EventLoop::RefuseDiskFault(ServerConnection& c, int error) {
    // The handler never sees a body that could not be kept whole: a full
    // disk passes (the client may send it again), another fault does not.
    const int status = is_out_of_room(error) ? 503 : 500;
    debug_log(2,
              "Failed to write the request body to a file (errno %d), answering %d (socket: %d)\n",
              error, status, c.id);
    return Refuse(c, status);
}

EventLoop::ReadResult EventLoop::FinishBody(ServerConnection& c) {
    // The body ends here, whole or not: the handler gets what there is.
    IncomingRequest& r = *c.incoming;
    ServerRequest& request = *r.request;
    if (r.file != nullptr) {
        request.file = std::move(r.file);
        request.request.SetBodyFile(request.file.get());
        return Dispatch(c);
    }
    const bool kept = !r.body.empty() || (r.spill != nullptr && r.spill->Size() > 0);
    JsonBodyCheck check = r.refused;
    if (check == JsonBodyCheck::kNone && r.checker != nullptr && !r.inflate_failed &&
        r.decoder.GetStatus() == HttpBodyDecoder::Status::kDone && kept) {
        check = r.checker->Finish() == JsonChecker::Status::kOk ? JsonBodyCheck::kValid
                                                                : JsonBodyCheck::kNotJson;
    }
    request.request.SetJsonCheck(check);
    if (r.spill != nullptr && !r.inflate_failed) {
        // In a scratch file its handler's runner reads it.
        request.spill_inflated = r.gzip;
    } else {
        r.spill.reset();  // a gzip body that did not inflate is no body at all
        request.disk.Clear();
    }
    // It waits, whole, for memory for itself and its work.
    r.whole = true;
    return AdmitWholeBody(c);
}

RequestPtr EventLoop::MakeRequest(const ServerConnection& c, xHttpRequest parsed,
                                  RequestHandler handler, int flags, std::string key) {
    auto request =
        std::make_unique<ServerRequest>(index, c.serial, c.id, core_.next_request.fetch_add(1));
    request->request = std::move(parsed);
    request->handler = handler;
    request->flags = flags;
    request->room = BodyReservation(key);
    request->disk = BodyReservation(key);
    request->reply_room = BodyReservation(key);
    request->queue_key = std::move(key);
    return request;
}

int64_t EventLoop::SessionUser(const xHttpRequest& parsed) {
    std::string session_id;
    if (!get_request_session_id(parsed, session_id)) {
        return -1;
    }
    return core_.sessions.GetUserId(session_id);
}
