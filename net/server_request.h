#pragma once

// A request on its way from the loop that read it to a handler, and the
// reply on its way back (see ssl_server.h).
//
// The loop builds the request from the head and the body it read, and
// either runs its handler itself (quick and loop-first routes) or gives it
// to the dispatch (request_dispatch.h). From then on one holder at a time
// works on it: the queue, a worker, the park, the queue again. Each
// holder's hand-over takes a lock (the queue's or the ticket's), which
// orders the writes. The loop keeps its own reference, through which it may
// only set `cancelled` (the peer left, the connection gave up its place,
// the loop drains) and take the request out of the queue or the park.
//
// A request that is not cancelled comes back to its loop exactly once, as
// a ServerReply posted to the loop's inbox.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "net/http_message.h"
#include "net/request_body_file.h"
#include "net/request_park.h"
#include "net/server_url_dispatcher.h"
#include "net/socket.h"

struct ServerRequest : std::enable_shared_from_this<ServerRequest> {
    ServerRequest(int loop, uint64_t serial, SocketHandle id)
        : loop(loop), serial(serial), id(id) {}
    ServerRequest(const ServerRequest&) = delete;
    ServerRequest& operator=(const ServerRequest&) = delete;

    // Where the reply goes: the loop's index and the connection's serial;
    // id is the connection's handle as log lines name it.
    const int loop;
    const uint64_t serial;
    const SocketHandle id;
    // Set by the loop only: the connection no longer waits for the reply.
    // Whoever holds the request drops it at the next step.
    std::atomic<bool> cancelled{false};

    // The holder's.
    xHttpRequest request;
    RequestHandler handler = nullptr;
    int flags = 0;
    // The body of a route that takes it as a file (kRouteStreamsBody).
    std::unique_ptr<RequestBodyFile> file;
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
};

// What a request comes back to its loop with.
struct ServerReply {
    enum class Kind {
        kAnswer,  // the handler's reply: send it
        kRefuse,  // no handler answered (a park that waited too long): the
                  // loop refuses with status
        kClose,   // the connection ends unanswered
    };
    std::shared_ptr<ServerRequest> request;  // the request it ends
    Kind kind = Kind::kClose;
    int status = 0;  // kRefuse
    // kAnswer: the serialized head, and the body as a text or a source.
    std::string head;
    std::string body;
    std::shared_ptr<ReplyBodySource> source;
    bool close = false;          // the connection ends after the reply
    bool client_closes = false;  // ... because the client said so
    std::string url;             // for the request's last log line
};
