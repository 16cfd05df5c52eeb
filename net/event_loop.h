#pragma once

// One event loop of the TLS server (see ssl_server.h): its poll set, the
// connections it owns, and the list through which other threads hand
// connections back to it.

#include <atomic>
#include <cassert>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

#include "net/server_connection.h"
#include "net/socket_poller.h"

class EventLoop {
  public:
    explicit EventLoop(int index) : index(index) {}
    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

    // A worker, or the queue's sweep, that holds c (withWorker set): the
    // loop takes c up on its next turn. This is the caller's last touch of
    // c; withWorker stays set until the loop takes the list, so nothing of
    // the loop frees c while it waits here.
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
    // To go on with without an event; each has its flag runnable set.
    std::vector<ServerConnection*> runnable;
    bool stop_seen = false;

    // Guards handed.
    std::mutex mutex;
    // Handed back by other threads; each has withWorker set until the loop
    // takes the list.
    std::vector<ServerConnection*> handed;

    // Set by the first loop when a stop ends: close everything and return.
    std::atomic<bool> ended{false};
    // During a stop: connections of this loop still at work (-1 before the
    // loop has seen the stop), for the first loop to tell when all is done.
    std::atomic<int64_t> working{-1};
    // Connections of this loop that could give up their place to a
    // newcomer, as its last sweep counted them (other loops take from it as
    // they ask), and how many other loops asked it to end.
    std::atomic<int> evictable{0};
    std::atomic<int> evictions_asked{0};
};
