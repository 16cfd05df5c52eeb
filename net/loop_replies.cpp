// A whole request on its loop: run there (quick and loop-first routes) or
// sent out to the workers; and the reply, which the loop sends, whoever
// made it.

#include <algorithm>
#include <cassert>
#include <ctime>

#include "foundation/debug_log.h"
#include "net/event_loop.h"
#include "net/http_message.h"
#include "net/request_runner.h"

namespace {

// The largest body of a request a loop runs itself (a loop-first route's
// JSON): more would make its handler's parse a long step of the loop's.
constexpr int64_t kLoopBodyBytes = 64 * 1024;

int64_t now_seconds() {
    return static_cast<int64_t>(std::time(nullptr));
}

}  // namespace

EventLoop::ReadResult EventLoop::Refuse(ServerConnection& c, int status, std::string text) {
    xHttpResponse reply;
    reply.header.SetStatusCode(status);
    reply.header.SetHeader("Connection", "close");
    if (!text.empty()) {
        reply.header.SetHeader("Content-Type", "text/plain");
        reply.SetBody(std::move(text));
    }
    debug_log(4, "%d %s\n", status, reply.header.GetStatusText().c_str());
    c.incoming.reset();
    c.awaiting_room = false;
    c.refusing = true;
    c.reply_status = status;
    c.close_after_reply = true;
    std::string head = reply.SerializeHead();
    c.writer.Start(std::move(head), reply.ReleaseBody(), nullptr);
    c.writer.SetLastReply(true);
    c.phase = ServerConnection::Phase::kSending;
    c.send_squeezed = false;
    c.send_pace.Start(steady_now_ms(), 0, core_.timeouts.body_gap_ms);
    return ReadResult::kContinue;
}

EventLoop::ReadResult EventLoop::Dispatch(ServerConnection& c) {
    IncomingRequest& in = *c.incoming;
    RequestPtr r = std::move(in.request);
    r->received = in.head_end + in.decoder.BodyBytes();
    // A body left unread (a refused request, a body refused as it arrived)
    // cannot be told from the next request.
    r->body_left = in.decoder.GetStatus() != HttpBodyDecoder::Status::kDone;
    // A large body (inflated already) would cost the loop its parse: it goes
    // to a worker.
    const bool runs_here = (r->flags & (kRouteQuick | kRouteLoopFirst)) != 0 && !in.streams &&
                           r->spill == nullptr &&
                           static_cast<int64_t>(r->request.GetBody().size()) <= kLoopBodyBytes;
    c.incoming.reset();
    if (!runs_here) {
        return SendOut(c, std::move(r));
    }
    // Run here, in its principal's slice: without a hand-off to a worker and
    // back.
    return RunHere(c, std::move(r));
}

EventLoop::ReadResult EventLoop::RunHere(ServerConnection& c, RequestPtr r) {
    RequestDispatch& dispatch = *core_.dispatch;
    r->ran_on_loop = true;
    r->request.SetOnLoop(true);
    ServerReply reply;
    const RequestRunner::Outcome outcome = dispatch.Runner().Run(*r, reply);
    r->request.SetOnLoop(false);
    switch (outcome) {
        case RequestRunner::Outcome::kAnswered:
            r.reset();  // done here
            StartReply(c, reply);
            return ReadResult::kContinue;  // on with the reply
        case RequestRunner::Outcome::kParked:
            // It waits for a busy document, as a worker's request does.
            MarkOut(c, *r);
            dispatch.Park(std::move(r));
            if (!WatchReset(c)) {
                CloseConnection(c, nullptr);
                return ReadResult::kClosed;
            }
            return ReadResult::kOut;
        case RequestRunner::Outcome::kPassed:
            // Passed on: a worker runs it afresh.
            r->request.ClearPassed();
            return SendOut(c, std::move(r));
        case RequestRunner::Outcome::kFailed:
            break;
    }
    CloseConnection(c, nullptr);
    return ReadResult::kClosed;
}

void EventLoop::MarkOut(ServerConnection& c, const ServerRequest& r) {
    c.phase = ServerConnection::Phase::kOut;
    c.out_number = r.number;
    c.out_token = r.token;
}

EventLoop::ReadResult EventLoop::SendOut(ServerConnection& c, RequestPtr r) {
    MarkOut(c, *r);
    if (!core_.dispatch->Queue(r)) {
        c.out_token.reset();
        c.out_number = 0;
        r.reset();
        CloseConnection(c, "stopping");
        return ReadResult::kClosed;
    }
    // It is not read meanwhile (a user past its cap is held so), but a peer
    // that resets is seen.
    if (!WatchReset(c)) {
        CloseConnection(c, nullptr);
        return ReadResult::kClosed;
    }
    return ReadResult::kOut;
}

void EventLoop::StartReply(ServerConnection& c, ServerReply& reply) {
    assert(reply.kind == ServerReply::Kind::kAnswer);
    // The handler's lines come before the reply's.
    debug_log_publish();
    c.close_after_reply = reply.close;
    c.refusing = false;
    c.reply_status = reply.status;
    c.url = std::move(reply.url);
    c.writer.Start(std::move(reply.head), std::move(reply.body), std::move(reply.source),
                   std::move(reply.room));
    c.writer.SetLastReply(c.close_after_reply);
    c.phase = ServerConnection::Phase::kSending;
    c.send_squeezed = false;
    c.send_pace.Start(steady_now_ms(), 0, core_.timeouts.body_gap_ms);
    if (reply.client_closes) {
        debug_log(5, "Closing session (client sent 'close' header)\n");
    }
}

void EventLoop::EndRequest(ServerConnection& c, bool sent_whole) {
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
    c.refused = c.user < 0 && c.reply_status >= 400 && c.reply_status < 500;
    const int pending = c.socket.GetPendingBytes();
    if (pending > 0) {
        debug_log(5, "SSL has %d pending bytes, handle that (socket=%u).\n", pending,
                  static_cast<unsigned>(c.id));
    }
    const bool close = c.close_after_reply || !sent_whole || core_.stopping.load() ||
                       !c.socket.IsValid() || !c.socket.HasSession();
    c.incoming.reset();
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
    c.idle_since_ms = steady_now_ms();
    if (c.input.empty()) {
        std::string().swap(c.input);
    }
}

EventLoop::ReadResult EventLoop::GoIdle(ServerConnection& c) {
    if (!c.input.empty() || c.socket.HasBufferedInput()) {
        return ReadResult::kYield;
    }
    std::string().swap(c.input);
    Arm(c, false);
    return ReadResult::kWaiting;
}
