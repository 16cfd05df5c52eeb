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

#include "foundation/scratch_file.h"
#include "foundation/stopwatch.h"
#include "net/http_request_reader.h"
#include "net/json_checker.h"
#include "net/pace.h"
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

// A request from its head to its hand-over: what the loop reads. The
// request value (and with it the room its body holds) leaves when the body
// is whole.
//
// Where the body goes as it arrives: a route that streams its body writes
// it into its file (file); other bodies are held in memory up to
// kBodyBufferBytes (body) and go on into a scratch file beyond (spill), so
// a body arriving slowly holds disk, not memory. Room is taken as the bytes
// arrive, in steps: memory for the buffer (request->room), disk for the file
// (request->disk). A body that finds no room waits for it unread, holding
// what it has, until room comes free, its principal must yield, or its wait
// is over (503). A spilled body, once whole, waits for memory room for all
// of it (its handler reads it from the file then, on a worker).
// Bytes of a body held in memory as it arrives, at most.
constexpr int64_t kBodyBufferBytes = 64 * 1024;

struct IncomingRequest {
    IncomingRequest(const RequestFraming& framing, int64_t limit, bool gunzip)
        : decoder(framing, limit, gunzip) {}

    // The request being built; it goes out once its body is whole.
    RequestPtr request;
    bool streams = false;  // the body goes into a file the handler takes
    bool gzip = false;     // Content-Encoding "gzip": inflated as it arrives
    bool chunked = false;
    int64_t limit = 0;  // largest body (and what it inflates to)
    int64_t head_end = 0;
    int64_t received = 0;                 // bytes of the message read so far
    bool needs_session = false;           // the route needs one (else anyone may send)
    bool whole = false;                   // read whole; it waits for its memory
    int64_t room_wait_ms = 0;             // since when it waits for room; 0 not
    bool last_try = false;                // its wait for room is over: no room, 503
    BodyReservation* waits_in = nullptr;  // its request's room that waits in line
    int64_t body_deadline_ms = 0;         // the body ends by then; 0 none
    int64_t last_body_byte_ms = 0;        // for the gap rule
    Pace pace;                            // over the message's bytes read
    bool squeezed = false;                // its pace is the squeeze's
    HttpBodyDecoder decoder;
    // A gzip body's inflater, held in the memory budget from its first
    // coded byte on.
    BodyReservation inflater;
    // The body of a JSON route is checked as it arrives (null otherwise).
    std::unique_ptr<JsonChecker> checker;
    std::string body;                              // de-chunked and inflated
    std::unique_ptr<ScratchFile> spill;            // the body beyond the buffer
    std::unique_ptr<RequestBodyFile> file;         // the body of a route that streams it
    JsonBodyCheck refused = JsonBodyCheck::kNone;  // set once the check failed
    bool inflate_failed = false;                   // the gzip body did not inflate
    bool no_room = false;    // its room in the temporary folder could not grow
    bool too_large = false;  // its work could never have its room in memory
    int disk_error = 0;      // errno of its file's failed making or write; 0 none
};

struct ServerConnection {
    enum class Phase {
        kHandshake,  // TLS handshake not finished
        kIdle,       // between requests: nothing of the next one yet
        kHead,       // the head of a request is arriving
        kBody,       // a body is arriving (read whole), or waits for room
        kOut,        // its request is with the workers: only a reset is watched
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
    // The user whose session its last request named (-1 none): its place
    // and its turns on the loop count for that user.
    int64_t user = -1;
    bool announced = false;          // "Connection from" logged
    bool scheduled = false;          // on its loop's list of connections to go on with
    int64_t ready_since_ms = 0;      // ... since then (its wait for its turn)
    bool awaiting_room = false;      // its body waits for room in the budget
    bool close_after_reply = false;  // the connection ends once the reply is out
    bool refusing = false;           // the reply is the server's own refusal
    int reply_status = 0;            // of the reply being sent
    // Its last request, without a session, was refused (4xx): its turns come
    // after those of newcomers (EventLoop::kRefused).
    bool refused = false;

    // What its deadline is computed from (EventLoop::Deadline), by phase:
    // the handshake and the first head end the handshake time after the
    // accept; a head the head time after its first byte, or at the end of
    // its pace window if sooner; an idle connection the idle time after its
    // last reply; a body by its own rules (IncomingRequest); a reply at the
    // end of its pace window (one body gap); a lingering close 2 s after
    // ours; none while its request is out.
    int64_t accepted_ms = 0;
    int64_t idle_since_ms = 0;
    // A request head: when its first byte came (0: none yet), when it must
    // be whole (0: no limit of its own yet), and its pace window's start and
    // the head's bytes by then.
    int64_t head_started_ms = 0;
    int64_t head_deadline_ms = 0;
    Pace head_pace;  // over the head's bytes
    // A reply's pace, over the bytes the peer has taken (sent, less those
    // still waiting to go), and whether it is the squeeze's.
    Pace send_pace;
    bool send_squeezed = false;
    int64_t linger_since_ms = 0;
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
    // While its request is held elsewhere (phase kOut): the request's number
    // and its cancel token; the loop holds no reference to the request.
    uint64_t out_number = 0;
    std::shared_ptr<CancelToken> out_token;
    ReplyWriter writer;
    std::string url;  // of the reply being sent, for its log line
};
