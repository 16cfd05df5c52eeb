#pragma once

// SocketPoller: waits for any of many sockets to become readable (epoll), and
// can be woken from another thread. Used by the server's poll loop only; this
// and socket_poller.cpp are the only place that calls the system's polling
// interface.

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
    // Reports handle when it is readable (level-triggered) until Forget.
    bool Watch(SocketHandle handle);
    void Forget(SocketHandle handle);
    // Waits at most ms (negative: no limit) for readable handles, which
    // replace the content of ready. A Wake returns it early with ready
    // possibly empty. False when the wait failed.
    bool Wait(int ms, std::vector<SocketHandle>& ready);
    // Any thread: the current or next Wait returns.
    void Wake();

  private:
    int epoll_ = -1;
    int wake_ = -1;  // eventfd
};
