#pragma once

// One accepted connection of the TLS server and the state of the request on
// it, kept between the threads that serve it in turn: a connection thread
// while it works on it, the server's poll loop while it waits for its peer
// (parked), and the ready queue in between. Exactly one of them holds it at a
// time, so its fields need no lock.

#include <cstdint>
#include <string>

#include "foundation/stopwatch.h"
#include "net/ssl_socket.h"

struct ServerConnection {
    enum class Phase {
        kHandshake,  // TLS handshake not finished
        kIdle,       // between requests: nothing of the next one yet
        kHead,       // the head of a request is arriving
    };

    xSSLSocket socket;
    SocketHandle id = kInvalidSocket;  // the accepted handle, as log lines name it
    std::string peer;                  // dotted address of the peer
    int peerPort = -1;

    Phase phase = Phase::kHandshake;
    bool announced = false;  // "Connection from" logged
    // The handle left to drain after a close that waits for the peer's.
    SocketHandle lingering = kInvalidSocket;
    int64_t acceptedMs = 0;  // steady_now_ms of the accept
    int64_t queuedMs = 0;    // when it last entered the ready queue
    // Until when the current phase may wait for the peer: the handshake and
    // the first head end 30 s after the accept, a later head 30 s after its
    // first byte, an idle connection 1200 s after its last reply.
    int64_t deadlineMs = 0;
    // Whole seconds of the last request attempt (the 20-second rule).
    int64_t previousAttempt = 0;

    // Bytes read and not yet taken by a request: the head arriving, and what
    // a pipelining client sent beyond the previous request.
    std::string input;
    size_t scanned = 0;           // input searched for the head's end so far
    bool requestStarted = false;  // "Start reading" logged for this request
    bool readAnnounced = false;   // "Read up to" logged for the pending read
    Stopwatch watch;              // the request's time
};
