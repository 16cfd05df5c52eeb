#pragma once

// The TLS transport over a socket handle: an OpenSSL BIO like the library's
// own socket BIO, except that it sends with MSG_NOSIGNAL, so a peer that has
// gone away yields EPIPE instead of SIGPIPE, and that its reads obey the
// owner's wait rules (SocketWaitState). The BIO does not own the handle.

#include <openssl/bio.h>

#include <cstdint>

#include "net/socket.h"

// How long the transport's reads may wait for the peer. Owned by the socket
// object; the BIO only points at it. Blocking reads are bounded by the
// socket's receive time-out, which the BIO sets only when the wanted bound
// differs from the one in force, so a steady rule costs no system call. On a
// non-blocking handle (the server's connections) a read or send that finds
// nothing to do waits in poll() under the same rule, or, with noWait, not
// at all: it gives up at once (timedOut or sendTimedOut set) and the caller
// waits for the handle's readiness itself.
struct SocketWaitState {
    SocketHandle handle = kInvalidSocket;
    bool non_blocking = false;
    bool no_wait = false;
    // Longest wait for room to send on a non-blocking handle; <= 0: none.
    int send_wait_ms = 0;
    // Longest single wait for data; <= 0: no bound of its own.
    int wait_ms = 0;
    // Steady-clock milliseconds (steady_now_ms) after which reads give up at
    // once; 0: none. A wait never reaches past it.
    int64_t deadline_ms = 0;
    // The receive time-out in force on the socket (0: none); -1 unknown.
    int applied_ms = -1;
    // Set when a read gave up for lack of data (time-out or deadline);
    // cleared by each read that starts.
    bool timed_out = false;
    // Set when a send gave up because the peer did not take data in time.
    bool send_timed_out = false;
};

// A new BIO reading and writing state->handle; null when OpenSSL cannot
// make one.
BIO* new_socket_bio(SocketWaitState* state);

// Milliseconds of the steady clock.
int64_t steady_now_ms();
