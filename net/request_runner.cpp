#include "net/request_runner.h"

#include <cassert>
#include <exception>

#include "foundation/debug_log.h"
#include "foundation/disk_room.h"
#include "net/http_message.h"
#include "net/reply_room.h"
#include "net/server_connection.h"
#include "net/ssl_socket.h"
#include "net/user_sessions.h"

namespace {

constexpr char kInvalidUrlBody[] = "Error, invalid URL";

}  // namespace

void ServerRequest::ReleaseBody() {
    request.SetBodyFile(nullptr);
    file.reset();
    spill.reset();
    request.DropBody();
    room.Clear();
    disk.Clear();
}

bool ServerRequest::LoadSpill() {
    if (spill == nullptr) {
        return true;
    }
    // Its memory room was taken before it left its loop.
    std::string text;
    if (!spill->ReadAll(text)) {
        return false;
    }
    if (spill_inflated) {
        request.SetInflatedBody(std::move(text), true);
    } else {
        request.SetReceivedBody(std::move(text));
    }
    spill.reset();
    disk.Clear();
    return true;
}

RequestRunner::Outcome RequestRunner::Run(ServerRequest& r, ServerReply& reply) {
    // Nothing that fails on this request may end the thread: it is logged
    // and the connection closed.
    Outcome outcome = Outcome::kFailed;
    std::string failure;
    if (!run_caught([&] { outcome = Handle(r, reply); }, failure)) {
        debug_log(2, "Connection thread failed on socket %d: %s\n", r.id, failure.c_str());
        return Outcome::kFailed;
    }
    return outcome;
}

RequestRunner::Outcome RequestRunner::Handle(ServerRequest& r, ServerReply& reply) {
    xHttpRequest& request = r.request;
    request.SetMaxDecodedBodySize(static_cast<size_t>(r.limit));
    debug_log(5, " -- Received %lld bytes on socket:%d-----\n", static_cast<long long>(r.received),
              r.id);

    if (!r.LoadSpill()) {
        // The body cannot be read back: nothing of the request was done.
        xHttpResponse response;
        response.header.SetStatusCode(500);
        MakeReply(r, response, reply);
        r.ReleaseBody();
        return Outcome::kAnswered;
    }
    // A handler may park, but for the quick routes, which never wait.
    if (r.park == nullptr && (r.flags & kRouteQuick) == 0) {
        // By number: the request moves between holders, and may be gone
        // when a late grant comes.
        r.park = std::make_unique<RequestPark>(
            [this, number = r.number](const ParkTicket& ticket) { resume_(number, ticket); },
            r.queue_key);
        request.SetPark(r.park.get());
    }
    std::string session_id;
    get_request_session_id(request, session_id);
    xHttpResponse response;
    Answer(r, response);
    if (r.park != nullptr && r.park->Parking()) {
        // It waits for what another request holds: no reply now; it runs
        // afresh once granted.
        return Outcome::kParked;
    }
    if (request.Passed()) {
        // Run on the loop, it passed the request on to the workers; what it
        // answered is dropped.
        assert(request.OnLoop());
        ++r.passes;
        if (r.park != nullptr) {
            r.park->GiveBack();
        }
        return Outcome::kPassed;
    }
    if (r.park != nullptr) {
        r.park->GiveBack();  // a grant the handler did not claim
    }
    if (!session_id.empty()) {
        sessions_.CheckSession(session_id, false, false);
    }
    MakeReply(r, response, reply);
    // The body's file goes before the reply does (unless the handler kept
    // it): a client that sees the answer finds nothing left of it. Its room
    // goes with it.
    r.ReleaseBody();
    return Outcome::kAnswered;
}

void RequestRunner::Answer(ServerRequest& r, xHttpResponse& response) {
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
    // Handlers are given the request and the reply only; the connection
    // stays its loop's.
    xSSLSocket no_socket;
    // A failing handler must not take the worker with it.
    std::string failure;
    take_write_failure();  // what failed before is not this handler's
    if (!run_caught([&] { r.handler(no_socket, request, response); }, failure)) {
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

void RequestRunner::MakeReply(ServerRequest& r, xHttpResponse& response, ServerReply& reply) {
    xHttpRequest& request = r.request;
    if (r.body_left) {
        // A body left unread cannot be told from the next request: the
        // client is told to send that on a new connection.
        response.header.SetHeader("Connection", "close");
    }
    std::string connection;
    request.header.GetHeader("Connection", connection, false);
    reply.client_closes = connection.find("close") != std::string::npos ||
                          connection.find("Close") != std::string::npos;
    reply.close = r.body_left || reply.client_closes;
    reply.url = request.header.GetUrl();
    reply.kind = ServerReply::Kind::kAnswer;
    reply.status = response.header.GetStatusCode();
    reply.head = response.SerializeHead();
    reply.source = response.TakeBodySource();
    reply.body = response.ReleaseBody();
    if (!place_reply_body(reply_room_, r.queue_key, reply.body, reply.source, reply.room)) {
        debug_log(3,
                  "Reply of %zu bytes found no room in memory or the temporary folder, answering "
                  "503 (socket: %d)\n",
                  reply.body.size(), r.id);
        xHttpResponse refusal;
        if (request.header.IsKeepAlive()) {
            refusal.header.SetKeepAlive(true);
        }
        if (r.body_left) {
            refusal.header.SetHeader("Connection", "close");
        }
        refusal.header.SetStatusCode(503);
        reply.status = 503;
        reply.head = refusal.SerializeHead();
        reply.source.reset();
        std::string().swap(reply.body);
    }
    const int64_t total =
        static_cast<int64_t>(reply.head.size()) +
        (reply.source != nullptr ? reply.source->Size() : static_cast<int64_t>(reply.body.size()));
    debug_log(5, "-- Sending reply of %lld bytes on socket: %d\n", static_cast<long long>(total),
              r.id);
    // What fails after the answer is made ends the connection after it.
    std::string failure;
    if (!run_caught([&] { done_(request, static_cast<size_t>(r.received + total)); }, failure)) {
        debug_log(2, "Connection thread failed on socket %d: %s\n", r.id, failure.c_str());
        reply.close = true;
    }
}
