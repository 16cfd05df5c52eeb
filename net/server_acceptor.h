#pragma once

// ServerAcceptor: the TLS server's accepting and placing role (see
// ssl_server.h). The loops share the listening socket, which wakes one of
// them per arrival; that loop accepts and places each newcomer:
//   - while the table has room, on the running loop that holds the fewest
//     connections (the first of those), so every loop serves its share
//     whichever the kernel wakes;
//   - when it is full, on the loop that holds the connection whose place it
//     takes (ConnectionTable::Choose), which ends that connection as it
//     admits the newcomer: no loop waits on another;
//   - when every connection that may go is on its way out already (a burst
//     of newcomers took their places), or the biggest principal's are still
//     on their way to their loops, the accepting loop keeps the newcomer
//     until one has gone or arrived, and accepts no more meanwhile (the rest
//     wait in the listener's backlog). A newcomer is refused only when no
//     connection can give up its place.
// A newcomer is in the table (ConnectionTable::Arrive) from the moment its
// loop is chosen.
// Every method runs on the thread of the loop it is given; each loop's
// waiting newcomer is its own.

#include <cstddef>
#include <optional>
#include <vector>

#include "net/newcomer.h"

class EventLoop;
struct ServerCore;

// The kernel's queue of connections not yet accepted: the system's
// maximum (net.core.somaxconn), so that a burst waits there instead of
// retrying its SYN a second later.
int listen_backlog();

class ServerAcceptor {
  public:
    ServerAcceptor(ServerCore& core, size_t loops) : core_(core), unplaced_(loops) {}

    // Accepts what waits (a bounded number a turn) and places each newcomer.
    void AcceptWaiting(EventLoop& loop);
    // Tries the loop's waiting newcomer again.
    void PlaceWaiting(EventLoop& loop);
    bool HasWaiting(const EventLoop& loop) const;
    // The loop stops: its waiting newcomer is closed.
    void DropWaiting(EventLoop& loop);
    // A newcomer handed to a loop that no longer takes any: closed, its
    // count and table entry given back, and the connection whose place it
    // was to take keeps it.
    void Drop(Newcomer arrival);

  private:
    // Places arrival: true once it is on a loop or dropped, false when the
    // loop keeps it as its waiting newcomer.
    bool Place(EventLoop& loop, Newcomer& arrival);
    // Counts the newcomer's place and chooses its loop (see the file
    // comment); null when none may go (the count is given back), with wait
    // set when a place is about to come free or a newcomer to be held.
    EventLoop* Target(EventLoop& loop, Newcomer& arrival, bool& wait);

    ServerCore& core_;
    std::vector<std::optional<Newcomer>> unplaced_;  // by loop
};
