#pragma once

// RequestRunner: runs a request's route handler and makes its reply, on a
// worker or, for quick and loop-first routes, on the loop that read the
// request. It works on the request alone, never on a connection: the reply
// goes back to the connection's loop (see ssl_server.h).

#include <cstddef>
#include <cstdint>
#include <functional>

#include "net/reply_room.h"
#include "net/server_request.h"

class UserSessions;
class xHttpRequest;
class xHttpResponse;

// How r's handler or reply waits for room (within where.wait_ms).
RoomWait room_wait(const ServerRequest& r, const ReplyRoom& where);

class RequestRunner {
  public:
    enum class Outcome {
        kAnswered,  // reply holds the answer
        kParked,    // the handler waits, parked, for what another request holds
        kPassed,    // run on its loop, the handler passed the request on to the workers
        kFailed,    // something outside the handler failed: the connection ends
    };
    // resume: queues the parked request with this number again once the
    // ticket is granted (RequestPark's resume, on the granting thread). done: after each answer,
    // with the request and the bytes received and sent.
    using Resume = std::function<void(uint64_t number, const ParkTicket& ticket)>;
    using Done = std::function<void(xHttpRequest&, size_t)>;

    RequestRunner(UserSessions& sessions, Resume resume, Done done)
        : sessions_(sessions), resume_(std::move(resume)), done_(std::move(done)) {}

    // Runs r's handler (a 404 when it has none) and, when it answers, fills
    // reply (kind kAnswer) and frees r's body and its room. A handler that
    // throws is answered 500.
    Outcome Run(ServerRequest& r, ServerReply& reply);
    // Where large reply bodies wait for their readers (reply_room.h). Set
    // before the first Run; without it replies are held as they are.
    void SetReplyRoom(ReplyRoom room) { reply_room_ = std::move(room); }

  private:
    Outcome Handle(ServerRequest& r, ServerReply& reply);
    // r's park, made for its first run unless its route never waits.
    void MakePark(ServerRequest& r);
    void Answer(ServerRequest& r, xHttpResponse& response);
    // Fills reply; false, with nothing done, when on a loop its body found
    // no room in the budgets at once (a worker, which may wait for it, is
    // to make it).
    bool MakeReply(ServerRequest& r, xHttpResponse& response, ServerReply& reply);
    // The answer of a handler that answered: reply filled and r's body
    // freed, or passed on to a worker (see MakeReply).
    Outcome Reply(ServerRequest& r, xHttpResponse& response, ServerReply& reply);
    // reply becomes a 503 (its body found no room) or a 500 (its scratch
    // file failed otherwise), as placement says.
    void RefuseUnplaced(ServerRequest& r, ServerReply& reply, const ReplyPlacement& placement);

    UserSessions& sessions_;
    const Resume resume_;
    const Done done_;
    ReplyRoom reply_room_;
};
