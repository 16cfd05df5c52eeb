#pragma once

// A request on its way from the loop that read it to a handler, and the
// reply on its way back (see ssl_server.h).
//
// A request is a value with one owner at a time, and the type says so
// (RequestPtr, a unique_ptr): the loop builds it from the head and the body
// it read, and then either runs its handler itself (quick and loop-first
// routes) or moves it on: to the queue, a worker, the park, the queue
// again, a worker, and back to its loop inside the reply. Whoever holds it
// may drop it; dropping it frees its body's bytes and gives back their room
// in the body budget, together, on whatever thread that is.
//
// The loop keeps no reference to a request it gave away: only its number
// (to take it out of the queue or the park) and its cancel token, which it
// sets when the connection no longer waits for the reply (the peer reset,
// the connection gave up its place, the loop drains). Whoever holds the
// request sees the token at its next step and drops it there.
//
// A request that is not cancelled comes back to its loop exactly once, as a
// ServerReply posted to the loop's inbox.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "foundation/scratch_file.h"
#include "net/body_budget.h"
#include "net/http_message.h"
#include "net/request_body_file.h"
#include "net/request_park.h"
#include "net/server_url_dispatcher.h"
#include "net/socket.h"

// Shared by a request and its loop: set once by the loop, read by whoever
// holds the request.
class CancelToken {
  public:
    void Cancel() { cancelled_.store(true, std::memory_order_release); }
    bool Cancelled() const { return cancelled_.load(std::memory_order_acquire); }

  private:
    std::atomic<bool> cancelled_{false};
};

struct ServerRequest {
    // number: the request's own, unique in the server (the queue and the
    // park find it by it).
    ServerRequest(int loop, uint64_t serial, SocketHandle id, uint64_t number)
        : loop(loop),
          serial(serial),
          id(id),
          number(number),
          token(std::make_shared<CancelToken>()) {}
    ServerRequest(const ServerRequest&) = delete;
    ServerRequest& operator=(const ServerRequest&) = delete;

    // Frees the body (string or file) and its room at once: the handler is
    // done with it.
    void ReleaseBody();
    // Reads a spilled body into the request (its memory room is held
    // already) and frees the file and its disk room; false when reading
    // failed (logged).
    bool LoadSpill();

    // Where the reply goes: the loop's index and the connection's serial;
    // id is the connection's handle as log lines name it.
    const int loop;
    const uint64_t serial;
    const SocketHandle id;
    const uint64_t number;
    const std::shared_ptr<CancelToken> token;

    xHttpRequest request;
    RequestHandler handler = nullptr;
    int flags = 0;
    // The body of a route that takes it as a file (kRouteStreamsBody).
    std::unique_ptr<RequestBodyFile> file;
    // A body that went on into a scratch file as it arrived (gzip: inflated
    // already): the handler's runner reads it into the request's body first.
    std::unique_ptr<ScratchFile> spill;
    bool spill_inflated = false;  // the spilled body was gzip-coded
    // The room the body holds, in memory and in the temporary folder: it
    // goes with the body's bytes.
    BodyReservation room;
    BodyReservation disk;
    // The room in memory the handler took for the reply body it builds
    // (reply_room.h): it goes with the body into its placement.
    BodyReservation reply_room;
    int64_t limit = 0;     // largest body (and what it inflates to)
    int64_t received = 0;  // bytes of the request on the wire
    // The body was not read whole (refused as it arrived): the connection
    // ends after the reply.
    bool body_left = false;
    // Whose turn it takes in the workers' queue: its session's user, else
    // the peer's address; logged_in tells which.
    std::string queue_key;
    bool logged_in = false;
    int64_t queued_ms = 0;  // since when it waits for a worker
    // Made for the first run of a handler that may park; ends a wait still
    // out when the request ends.
    std::unique_ptr<RequestPark> park;
    int passes = 0;  // runs on its loop that passed it on to the workers
    // Its last run was on its loop (it parked there): once granted what is
    // ready at once, it runs there again (ParkTicket::ReadyAtOnce).
    bool ran_on_loop = false;
};

using RequestPtr = std::unique_ptr<ServerRequest>;

// What a request comes back to its loop with.
struct ServerReply {
    enum class Kind {
        kAnswer,  // the handler's reply: send it
        kRefuse,  // no handler answered (a park that waited too long): the
                  // loop refuses with status
        kClose,   // the connection ends unanswered
        kRun,     // granted, the request runs on its loop again
    };
    RequestPtr request;  // the request it ends, back to its loop
    Kind kind = Kind::kClose;
    int status = 0;  // kRefuse: the loop's answer; kAnswer: the handler's
    // kAnswer: the serialized head, and the body as a text or a source.
    std::string head;
    std::string body;
    std::shared_ptr<ReplyBodySource> source;
    // The room a large body holds (in the reply budget, or the temporary
    // folder's for one in a scratch file) while it waits for its reader.
    BodyReservation room;
    bool close = false;          // the connection ends after the reply
    bool client_closes = false;  // ... because the client said so
    std::string url;             // for the request's last log line
};
