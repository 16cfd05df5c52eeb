#pragma once

// The TLS transport over a socket handle: an OpenSSL BIO like the library's
// own socket BIO, except that it sends with MSG_NOSIGNAL, so a peer that has
// gone away yields EPIPE instead of SIGPIPE, that its reads obey the owner's
// wait rules (SocketWaitState), and that it can gather what the TLS layer
// writes. The BIO does not own the handle.
//
// Gathering (gather_writes, the server's connections): records the TLS layer
// writes are kept and go out together in one send, so a session ticket, the
// reply after it and the close_notify after that cost one system call
// instead of one each. The TLS layer's own flushes send nothing. Gathered
// bytes go out (flush_gathered_output) whenever the connection would wait:
// a read that finds no data sends them before it reports or waits, the owner
// flushes at the end of a reply and before a close, and bytes that would
// pass kGatherLimit push out what is gathered first. Until they are out the
// owner waits for room to send, not for data (pending_gathered_output).

#include <openssl/bio.h>

#include <cstdint>
#include <string>

#include "net/socket.h"

// How long the transport's reads may wait for the peer. Owned by the socket
// object; the BIO only points at it. Blocking reads are bounded by the
// socket's receive time-out, which the BIO sets only when the wanted bound
// differs from the one in force, so a steady rule costs no system call. On a
// non-blocking handle (the server's connections) a read or send that finds
// nothing to do waits in poll() under the same rule, or, with no_wait, not
// at all: it gives up at once (timed_out or send_timed_out set) and the caller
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
    // Whether writes are gathered (see the file comment).
    bool gather_writes = false;
    // Gathered bytes; those before output_sent are sent already. Empty (and
    // holding no memory) once all are out.
    std::string output;
    size_t output_sent = 0;
};

// Most bytes gathered before they are sent: about one full TLS record, so
// small records travel together and a large reply costs no more memory
// than one record.
constexpr size_t kGatherLimit = 16 * 1024 + 512;

// A new BIO reading and writing state->handle; null when OpenSSL cannot
// make one.
BIO* new_socket_bio(SocketWaitState* state);

// Sends the gathered bytes: 1 when all are out (or none were gathered), 0
// when the socket takes no more now (the rest waits for room; with
// send_timed_out set when a wait the rules allow ran out), -1 with errno set
// when the connection failed. Waits for room as a send does: never with
// no_wait or on a blocking handle, else within send_wait_ms.
int flush_gathered_output(SocketWaitState& state);

// Gathered bytes not yet sent.
inline size_t pending_gathered_output(const SocketWaitState& state) {
    return state.output.size() - state.output_sent;
}

// Memory the gathered bytes hold (kGatherLimit at most, or one record the
// socket did not take whole).
inline size_t gathered_output_memory(const SocketWaitState& state) {
    return state.output.capacity() > std::string().capacity() ? state.output.capacity() : 0;
}

// Milliseconds of the steady clock.
int64_t steady_now_ms();
