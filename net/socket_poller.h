#pragma once

// SocketPoller: one poll set (epoll) of the server's event loops, with a
// wake-up handle. A connection is watched one-shot: once it reports, it stays
// silent until it is armed again, so the thread that took its event owns it,
// and any thread may hand it back by arming it (no wake-up needed). This and
// socket_poller.cpp are the only place that calls the system's polling
// interface.

#include <cstdint>
#include <vector>

#include "net/socket.h"

class SocketPoller {
  public:
    SocketPoller() = default;
    ~SocketPoller();
    SocketPoller(const SocketPoller&) = delete;
    SocketPoller& operator=(const SocketPoller&) = delete;

    // Makes the poll set and the wake-up handle; false when either fails.
    bool Open();
    // A listening socket shared by several poll sets: level-triggered, and
    // one waiting set woken per arrival.
    bool AddShared(SocketHandle handle, void* tag);
    // A connection, not armed yet.
    bool Add(SocketHandle handle, void* tag);
    // Any thread: the connection reports once more, when readable (and when
    // writable with write). False when the handle is no longer watched.
    bool Arm(SocketHandle handle, void* tag, bool write);
    void Remove(SocketHandle handle);
    // Waits at most ms (negative: no limit); the tags of the handles that
    // reported replace the content of tags. A Wake returns it early, possibly
    // with none. False when the wait failed.
    bool Wait(int ms, std::vector<void*>& tags);
    // Any thread: the current or next Wait returns.
    void Wake();

  private:
    int epoll_ = -1;
    int wake_ = -1;  // eventfd
};
