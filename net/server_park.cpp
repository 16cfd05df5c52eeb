// Parked requests of the TLS server (see ssl_server.h and request_park.h):
// a worker lets go of a request whose handler parked, a grant queues it
// again, and the first loop's sweep ends the waits of peers that left and
// of waits that lasted too long.

#include <algorithm>
#include <cassert>

#include "foundation/debug_log.h"
#include "net/event_loop.h"
#include "net/server_connection.h"
#include "net/ssl_server.h"

void xSSLServer::ParkRequest(ServerConnection& c) {
    assert(c.phase == ServerConnection::Phase::kParked && c.request != nullptr &&
           c.request->park != nullptr);
    RequestPark& park = *c.request->park;
    {
        // On the list before the worker lets go, so that no wait goes
        // unwatched; the sweep cancels only what was let go.
        std::lock_guard<std::mutex> lock(park_mutex_);
        parked_.push_back({park.Ticket(), &c, c.socket.GetHandle(), steady_now_ms()});
    }
    debug_log(5, "Request parked until what it waits for is free (socket: %d)\n", c.id);
    // The last touch of c unless the ticket was granted meanwhile: from then
    // on a grant may queue it on any thread.
    if (park.LetGo()) {
        ResumeRequest(c);
    }
}

void xSSLServer::ResumeRequest(ServerConnection& c) {
    assert(c.with_worker.load(std::memory_order_relaxed));
    debug_log(5, "Parked request goes on (socket: %d)\n", c.id);
    c.phase = ServerConnection::Phase::kQueued;
    // Before its user's newer requests: it holds what it was granted, which
    // others may wait for. Past the user's cap it is held like any other.
    if (PushRequest(c, true)) {
        return;
    }
    // The server stops: its loop closes it; the request's end gives the
    // grant back.
    debug_log(4, "Parked request ended: the server stops (socket: %d)\n", c.id);
    c.phase = ServerConnection::Phase::kClosing;
    ReturnToLoop(c);
}

void xSSLServer::SweepParked(int64_t now) {
    std::vector<ServerConnection*> gone;
    std::vector<ServerConnection*> late;
    {
        std::lock_guard<std::mutex> lock(park_mutex_);
        if (parked_.empty()) {
            return;
        }
        std::vector<SocketHandle> handles;
        handles.reserve(parked_.size());
        for (const ParkedRequest& p : parked_) {
            handles.push_back(p.handle);
        }
        // A handle may have been closed and reused once its wait ended; the
        // cancel below tells, and only a request that still waits counts.
        std::vector<bool> closed;
        find_closed_peers(handles, closed);
        size_t kept = 0;
        for (size_t i = 0; i < parked_.size(); ++i) {
            ParkedRequest& p = parked_[i];
            const bool too_long = now - p.since_ms >= timeouts_.park_wait_ms;
            if ((closed[i] || too_long) && p.ticket->Cancel()) {
                // Cancelled: the connection is this thread's now.
                (closed[i] ? gone : late).push_back(p.connection);
                continue;
            }
            if (p.ticket->Waiting()) {
                parked_[kept++] = std::move(p);
            }
        }
        parked_.resize(kept);
    }
    for (ServerConnection* c : gone) {
        debug_log(4, "Parked request ended: the peer closed the connection (socket: %d)\n", c->id);
        c->phase = ServerConnection::Phase::kClosing;
        ReturnToLoop(*c);
    }
    for (ServerConnection* c : late) {
        debug_log(3, "Parked request waited more than %d sec, answering 503 (socket: %d)\n",
                  timeouts_.park_wait_ms / 1000, c->id);
        // Nothing of the request was done: the loop tells the client so.
        Refuse(*c->loop, *c, 503);
        ReturnToLoop(*c);
    }
}

void xSSLServer::CancelParked() {
    std::lock_guard<std::mutex> lock(park_mutex_);
    for (ParkedRequest& p : parked_) {
        p.ticket->Cancel();
    }
    parked_.clear();
}
