#pragma once

// One event loop of the TLS server (see ssl_server.h): its poll set, the
// connections it owns, the list through which other threads hand
// connections back to it, and the one through which the accepting loop
// hands it new connections.

#include <atomic>
#include <cassert>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "net/newcomer.h"
#include "net/server_connection.h"
#include "net/socket_poller.h"

class EventLoop {
  public:
    explicit EventLoop(int index) : index(index) {}
    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

    // The server's one hand-back (xSSLServer::ReturnToLoop) of c, which the
    // caller holds (with_worker set): the loop takes c up on its next turn.
    // This is the caller's last touch of c; with_worker stays set until the
    // loop takes the list, so nothing of the loop frees c while it waits
    // here.
    void HandBack(ServerConnection& c) {
        assert(c.with_worker.load(std::memory_order_relaxed));
        {
            std::lock_guard<std::mutex> lock(mutex);
            handed.push_back(&c);
        }
        poller.Wake();
    }

    const int index;  // 0: the first loop, which runs on Serve's thread
    // Only the loop's thread waits on it and adds or removes handles (Serve
    // sets it up before the thread runs); any thread arms a connection in it
    // or wakes it.
    SocketPoller poller;

    // Used by the loop's thread only.
    std::list<std::unique_ptr<ServerConnection>> connections;
    // The same by serial, for the newcomers that take a place.
    std::unordered_map<uint64_t, ServerConnection*> by_serial;
    // To go on with without an event; each has its flag runnable set.
    std::vector<ServerConnection*> runnable;
    // A newcomer accepted when every place that may go was on its way to
    // free: it waits for one, and the loop does not watch the listener
    // meanwhile.
    std::optional<Newcomer> unplaced;
    bool stop_seen = false;

    // Any thread (the accepting loop): the loop admits the connection on its
    // next turn. held counts it from now on.
    void HandOver(Newcomer arrival) {
        held.fetch_add(1, std::memory_order_relaxed);
        {
            std::lock_guard<std::mutex> lock(mutex);
            arrivals.push_back(std::move(arrival));
        }
        poller.Wake();
    }

    // Guards handed and arrivals.
    std::mutex mutex;
    std::vector<Newcomer> arrivals;
    // Handed back by other threads; each has with_worker set until the loop
    // takes the list.
    std::vector<ServerConnection*> handed;

    // Set by the first loop when a stop ends: close everything and return.
    std::atomic<bool> ended{false};
    // During a stop: connections of this loop still at work (-1 before the
    // loop has seen the stop), for the first loop to tell when all is done.
    std::atomic<int64_t> working{-1};
    // Connections the loop holds, and those handed over to it and not yet
    // admitted: the accepting loop gives each newcomer to the loop that
    // holds the fewest.
    std::atomic<int> held{0};
    // Whether the loop runs (its thread started): only such a loop is given
    // newcomers.
    std::atomic<bool> running{true};
};
