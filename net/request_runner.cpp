#include "net/request_runner.h"

#include <algorithm>
#include <cassert>
#include <exception>

#include "foundation/debug_log.h"
#include "foundation/disk_room.h"
#include "foundation/handler_turn.h"
#include "net/http_message.h"
#include "net/reply_room.h"
#include "net/server_connection.h"
#include "net/ssl_socket.h"
#include "net/user_sessions.h"
#include "net/work_pieces.h"

namespace {

constexpr char kInvalidUrlBody[] = "Error, invalid URL";

// The room a handler takes for the reply body it builds: in r's
// reply_room, within the budget of bodies in memory. A handler on a loop
// never waits (it passes the request on instead).
class BuildRoom : public ReplyBuildRoom {
  public:
    BuildRoom(ServerRequest& r, const ReplyRoom& where) : r_(r), where_(where) {}
    bool Take(int64_t bytes, bool wait) override {
        if (where_.building == nullptr || bytes <= kReplyBufferBytes ||
            bytes <= r_.reply_room.Held()) {
            return true;
        }
        RoomWait how;
        if (wait && !r_.request.OnLoop()) {
            how = room_wait(r_, where_);
            how.waits = [this, bytes] {
                debug_log(5, "Reply of %lld bytes waits for memory to be built in (socket: %d)\n",
                          static_cast<long long>(bytes), r_.id);
            };
            how.gives_way = [this] { return r_.reply_room.Squeezed(); };
        }
        if (wait_for_room(how, [&] { return r_.reply_room.Admit(*where_.building, bytes); })) {
            debug_log(5, "Reply of %lld bytes has memory to be built in (socket: %d)\n",
                      static_cast<long long>(bytes), r_.id);
            return true;
        }
        r_.reply_room.Clear();  // out of the line
        return false;
    }
    void Keep(int64_t bytes) override { r_.reply_room.Shrink(bytes); }
    int64_t Largest() const override {
        return where_.building != nullptr ? where_.building->LargestWork() : INT64_MAX;
    }
    // In the temporary folder's budget of files, as a reply placed there.
    bool TakeFileRoom(BodyReservation& room, int64_t bytes, bool wait) override {
        if (where_.disk == nullptr || bytes <= room.Held()) {
            return true;
        }
        if (room.Held() == 0) {
            room = BodyReservation(r_.queue_key);
        }
        if (!wait || r_.request.OnLoop()) {
            return room.Grow(*where_.disk, bytes);
        }
        // A file no wait could give room to is refused at once, as a body
        // of that declared length is.
        RoomWait how;
        if (where_.disk->CouldHold(bytes)) {
            how = room_wait(r_, where_);
            how.waits = [this, bytes] {
                debug_log(5,
                          "Reply file of %lld bytes waits for room in the temporary folder "
                          "(socket: %d)\n",
                          static_cast<long long>(bytes), r_.id);
            };
            how.gives_way = [&room] { return room.Squeezed(); };
        }
        if (wait_for_room(how, [&] { return room.Admit(*where_.disk, bytes); })) {
            return true;
        }
        room.Clear();  // out of the line
        return false;
    }

  private:
    ServerRequest& r_;
    const ReplyRoom& where_;
};

// The whole content of a spilled body into out, read in pieces with a
// checkpoint between them: a body of many MiB is not read in one stretch.
bool read_spill(const ScratchFile& file, std::string& out) {
    const size_t size = static_cast<size_t>(file.Size());
    out.reserve(size);
    while (out.size() < size) {
        if (!out.empty()) {
            handler_checkpoint();
        }
        const size_t at = out.size();
        const size_t piece = std::min(kCopyPieceBytes, size - at);
        out.resize(at + piece);
        for (size_t got = 0; got < piece;) {
            const int64_t n =
                file.ReadAt(static_cast<int64_t>(at + got), out.data() + at + got, piece - got);
            if (n <= 0) {
                debug_log(2, "Reading a spilled body failed (%zu of %zu bytes)\n", at + got, size);
                return false;
            }
            got += static_cast<size_t>(n);
        }
    }
    return true;
}

}  // namespace

RoomWait room_wait(const ServerRequest& r, const ReplyRoom& where) {
    RoomWait wait;
    wait.signal = where.signal;
    wait.deadline_ms = steady_now_ms() + where.wait_ms;
    wait.cancelled = [token = r.token] { return token->Cancelled(); };
    return wait;
}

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
    if (!read_spill(*spill, text)) {
        return false;
    }
    if (spill_inflated) {
        request.SetInflatedBody(std::move(text), true);
    } else {
        request.SetReceivedBody(std::move(text));
    }
    handler_checkpoint();
    spill->Empty();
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

void RequestRunner::MakePark(ServerRequest& r) {
    // A handler may park, but for the quick routes, which never wait.
    if (r.park == nullptr && (r.flags & kRouteQuick) == 0) {
        // By number: the request moves between holders, and may be gone
        // when a late grant comes.
        r.park = std::make_unique<RequestPark>(
            [this, number = r.number](const ParkTicket& ticket) { resume_(number, ticket); },
            r.queue_key);
        r.request.SetPark(r.park.get());
    }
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
    MakePark(r);
    std::string session_id;
    get_request_session_id(request, session_id);
    xHttpResponse response;
    BuildRoom build_room(r, reply_room_);
    request.SetReplyBuildRoom(&build_room);
    Answer(r, response);
    request.SetReplyBuildRoom(nullptr);
    if (r.park != nullptr && r.park->Parking()) {
        // It waits for what another request holds: no reply now; it runs
        // afresh once granted, and takes its room again then.
        r.reply_room.Clear();
        return Outcome::kParked;
    }
    if (request.Passed()) {
        r.reply_room.Clear();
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
    return Reply(r, response, reply);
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

RequestRunner::Outcome RequestRunner::Reply(ServerRequest& r, xHttpResponse& response,
                                            ServerReply& reply) {
    xHttpRequest& request = r.request;
    if (!request.OnLoop()) {
        r.ReleaseBody();  // done with: its room is not held while the reply waits for some
    }
    if (!MakeReply(r, response, reply)) {
        // On a loop, its reply found no room at once: a worker makes it
        // again and may wait for room.
        request.PassToWorker();
        ++r.passes;
        r.reply_room.Clear();
        return Outcome::kPassed;
    }
    // The body's file goes before the reply does (unless the handler kept
    // it): a client that sees the answer finds nothing left of it. Its room
    // goes with it.
    r.ReleaseBody();
    return Outcome::kAnswered;
}

void RequestRunner::RefuseUnplaced(ServerRequest& r, ServerReply& reply,
                                   const ReplyPlacement& placement) {
    // Want of room passes once room comes free: the client may try again
    // (503). Another fault of the scratch file does not (500).
    const int status = placement.status == ReplyPlacement::Status::kFault ? 500 : 503;
    if (placement.error == 0) {
        debug_log(3,
                  "Reply of %zu bytes found no room in memory or the temporary folder within "
                  "%lld msec, answering 503 (socket: %d)\n",
                  reply.body.size(), static_cast<long long>(reply_room_.wait_ms), r.id);
    } else {
        debug_log(2,
                  "Failed to write a reply of %zu bytes to a file (errno %d), answering %d "
                  "(socket: %d)\n",
                  reply.body.size(), placement.error, status, r.id);
    }
    xHttpResponse refusal;
    if (r.request.header.IsKeepAlive()) {
        refusal.header.SetKeepAlive(true);
    }
    if (r.body_left) {
        refusal.header.SetHeader("Connection", "close");
    }
    refusal.header.SetStatusCode(status);
    reply.status = status;
    reply.head = refusal.SerializeHead();
    reply.source.reset();
    std::string().swap(reply.body);
}

bool RequestRunner::MakeReply(ServerRequest& r, xHttpResponse& response, ServerReply& reply) {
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
    // The room it was built in goes into its placement.
    RoomWait wait;
    if (!request.OnLoop()) {
        wait = room_wait(r, reply_room_);
        wait.waits = [&r, &reply] {
            debug_log(5, "Reply of %zu bytes waits for room to wait for its reader (socket: %d)\n",
                      reply.body.size(), r.id);
        };
    }
    const ReplyPlacement placement =
        place_reply_body(reply_room_, r.queue_key, reply.body, reply.source, r.reply_room, wait);
    if (placement.Placed()) {
        reply.room = std::move(r.reply_room);
        if (reply.room.Held() > 0) {
            debug_log(5, "Reply of %lld bytes holds room in %s (socket: %d)\n",
                      static_cast<long long>(reply.room.Held()),
                      reply.source != nullptr ? "the temporary folder" : "memory", r.id);
        }
    } else {
        // Only a worker waits for room in the budgets; a scratch file that
        // failed is answered where it failed.
        if (request.OnLoop() && placement.error == 0) {
            return false;
        }
        RefuseUnplaced(r, reply, placement);
        r.reply_room.Clear();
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
    return true;
}
