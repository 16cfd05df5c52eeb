#pragma once

// SocketPoller: one poll set (epoll) of the server's event loops, with a
// wake-up handle. A connection is watched one-shot: once it reports, it stays
// silent until it is armed again. Each handle carries a tag, which Wait
// reports (the server's connection serials; kListenerTag for a listener).
// This and socket_poller.cpp are the only place that calls the system's
// polling interface.

#include <cstdint>
#include <vector>

#include "net/socket.h"

class SocketPoller {
  public:
    // The tag of a listening socket; connection tags are never 0.
    static constexpr uint64_t kListenerTag = 0;

    SocketPoller() = default;
    ~SocketPoller();
    SocketPoller(const SocketPoller&) = delete;
    SocketPoller& operator=(const SocketPoller&) = delete;

    // Makes the poll set and the wake-up handle; false when either fails.
    bool Open();
    // A listening socket shared by several poll sets: level-triggered, and
    // one waiting set woken per arrival.
    bool AddShared(SocketHandle handle);
    // A connection, not armed yet.
    bool Add(SocketHandle handle, uint64_t tag);
    // The connection reports once more, when readable (and when writable
    // with write), or when the peer hangs up or the socket fails. False when
    // the handle is no longer watched.
    bool Arm(SocketHandle handle, uint64_t tag, bool write);
    // The connection reports once more only when writable, or when the
    // socket fails or is reset: what the peer sends (or its half-close)
    // waits meanwhile.
    bool ArmWrite(SocketHandle handle, uint64_t tag);
    // The connection reports once more only when the peer closes its side
    // (it sends no more), or the socket fails or is reset: it is not read
    // meanwhile.
    bool ArmHangUp(SocketHandle handle, uint64_t tag);
    // The connection reports once more only when the socket fails or is
    // reset: it is not read meanwhile, and a peer's half-close (it sent all
    // it will send) does not report.
    bool ArmReset(SocketHandle handle, uint64_t tag);
    void Remove(SocketHandle handle);
    // Waits at most ms (negative: no limit); the tags of the handles that
    // reported replace the content of tags. A Wake returns it early, possibly
    // with none. False when the wait failed.
    bool Wait(int ms, std::vector<uint64_t>& tags);
    // Any thread: the current or next Wait returns.
    void Wake();

  private:
    int epoll_ = -1;
    int wake_ = -1;  // eventfd
};
