#pragma once

// One accepted connection of the TLS server. Its loop's thread alone
// touches it, from the accept to the close (see event_loop.h): nothing here
// is shared, so nothing is locked or atomic. What goes to other threads is
// a ServerRequest (server_request.h), built from what the connection read.

#include <cstdint>
#include <exception>
#include <list>
#include <memory>
#include <string>

#include "foundation/stopwatch.h"
#include "net/body_budget.h"
#include "net/http_request_reader.h"
#include "net/json_checker.h"
#include "net/reply_writer.h"
#include "net/request_body_file.h"
#include "net/server_request.h"
#include "net/ssl_socket.h"

// Runs body; false, with the text of what it threw in what ("unknown
// exception" for what is no standard exception), when it throws.
template <typename Body>
bool run_caught(Body&& body, std::string& what) {
    try {
        body();
        return true;
    } catch (const std::exception& e) {
        what = e.what();
    } catch (...) {
        what = "unknown exception";
    }
    return false;
}

// A request from its head to the end of its reply: what the loop reads, and
// the room it holds in the body budget until the reply is out.
struct IncomingRequest {
    // owner: the user whose session the request names (-1 none), for the
    // shares of the body budgets.
    IncomingRequest(const RequestFraming& framing, int64_t limit, bool gunzip, int64_t owner)
        : decoder(framing, limit, gunzip), reservation(owner) {}

    // The request being built; it goes out once its body is whole.
    std::shared_ptr<ServerRequest> request;
    bool streams = false;  // the body goes into a file the handler takes
    bool gzip = false;     // Content-Encoding "gzip": inflated as it arrives
    bool chunked = false;
    int64_t limit = 0;  // largest body (and what it inflates to)
    int64_t head_end = 0;
    int64_t received = 0;           // bytes of the message read so far
    bool needs_session = false;     // the route needs one (else anyone may send)
    int64_t body_deadline_ms = 0;   // the body ends by then; 0 none
    int64_t last_body_byte_ms = 0;  // for the gap rule
    // The rate rule's window: when it started and the bytes read by then.
    int64_t pace_start_ms = 0;
    int64_t pace_start_bytes = 0;
    int64_t room_wait_ms = 0;  // since when the body waits for room; 0 not
    HttpBodyDecoder decoder;
    // The body of a JSON route is checked as it arrives (null otherwise).
    std::unique_ptr<JsonChecker> checker;
    std::string body;                              // de-chunked and inflated
    std::unique_ptr<RequestBodyFile> file;         // the body of a route that streams it
    JsonBodyCheck refused = JsonBodyCheck::kNone;  // set once the check failed
    BodyReservation reservation;                   // in the memory budget, or the file one
    bool inflate_failed = false;                   // the gzip body did not inflate
};

struct ServerConnection {
    enum class Phase {
        kHandshake,  // TLS handshake not finished
        kIdle,       // between requests: nothing of the next one yet
        kHead,       // the head of a request is arriving
        kBody,       // a body is arriving (read whole), or waits for room
        kOut,        // its request is with the workers: only a hang-up is watched
        kSending,    // the loop sends a reply
        kLingering,  // closed on our side; the peer's close is awaited
        kClosed,     // its socket is closed: the loop frees it
    };

    xSSLSocket socket;
    SocketHandle id = kInvalidSocket;  // the accepted handle, as log lines name it
    uint64_t serial = 0;               // the server's count of connections at its accept
    std::string peer;                  // dotted address
    int peer_port = -1;
    std::list<std::unique_ptr<ServerConnection>>::iterator self;  // in its loop's list

    Phase phase = Phase::kHandshake;
    // The user whose session a request on it named (-1 none): its place and
    // its turns on the loop count for that user from then on.
    int64_t user = -1;
    bool settled = false;            // its first request has ended
    bool announced = false;          // "Connection from" logged
    bool scheduled = false;          // on its loop's list of connections to go on with
    bool awaiting_room = false;      // its body waits for room in the budget
    bool close_after_reply = false;  // the connection ends once the reply is out
    bool refusing = false;           // the reply is the server's own refusal
    // Until when (steady_now_ms) the current phase may wait for the peer,
    // by the server's time limits: the handshake and the first head end the
    // handshake time after the accept, a head (a first one too) the head
    // time after its first byte or at the end of its pace window, if sooner,
    // an idle connection the idle time after its last reply, a body or a
    // reply one body gap after its last progress (a body at the end of its
    // rate window or at its own deadline, if sooner), a lingering close 2 s
    // after ours; none (0) while its request is out.
    int64_t deadline_ms = 0;
    // A request head: when its first byte came (0: none yet), when it must
    // be whole (0: no limit of its own yet), and its pace window's start and
    // the head's bytes by then.
    int64_t head_started_ms = 0;
    int64_t head_deadline_ms = 0;
    int64_t head_pace_ms = 0;
    int64_t head_pace_bytes = 0;
    // Whole seconds of the last request attempt (the 20-second rule).
    int64_t previous_attempt = 0;

    // Bytes read and not yet taken by a request: the head arriving, body
    // bytes not yet decoded, and what a pipelining client sent beyond.
    std::string input;
    size_t scanned = 0;            // input searched for the head's end so far
    bool request_started = false;  // "Start reading" logged for this request
    bool read_announced = false;   // "Read up to" logged for the pending read
    Stopwatch watch;               // the request's time

    std::unique_ptr<IncomingRequest> incoming;
    // The request while the workers hold it (phase kOut).
    std::shared_ptr<ServerRequest> out;
    ReplyWriter writer;
    std::string url;  // of the reply being sent, for its log line
};
