#include "net/server_acceptor.h"

#include <cassert>
#include <chrono>
#include <fstream>
#include <thread>

#include "foundation/debug_log.h"
#include "foundation/handoff_jitter.h"
#include "net/event_loop.h"
#include "net/server_core.h"
#include "net/ssl_socket.h"

namespace {

// Connections one loop accepts per turn; the listener reports again if more
// wait, so the loop's connections get their turn between.
constexpr int kAcceptsPerTurn = 64;
// The backlog when the system's maximum cannot be read: Linux's default
// maximum since 5.4.
constexpr int kDefaultBacklog = 4096;

}  // namespace

int listen_backlog() {
    std::ifstream file("/proc/sys/net/core/somaxconn");
    int maximum = 0;
    if (file >> maximum && maximum > 0) {
        return maximum;
    }
    return kDefaultBacklog;
}

void ServerAcceptor::AcceptWaiting(EventLoop& loop) {
    for (int i = 0; i < kAcceptsPerTurn && !core_.stopping.load() && !HasWaiting(loop); ++i) {
        Newcomer arrival;
        bool would_block = false;
        arrival.socket = UniqueSocket(
            core_.listener.AcceptWaiting(arrival.peer, arrival.peer_port, would_block, true));
        if (!arrival.socket.IsValid()) {
            if (!would_block) {
                debug_log(5, "Socket not connected\n");
                // Out of handles, for instance: do not spin.
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            return;
        }
        debug_log(5, "Socket connected: %d\n", arrival.socket.Get());
        arrival.serial = core_.next_serial++;
        if (!Place(loop, arrival)) {
            loop.WatchListener(false);
            unplaced_[static_cast<size_t>(loop.index)] = std::move(arrival);
            return;
        }
    }
}

void ServerAcceptor::PlaceWaiting(EventLoop& loop) {
    std::optional<Newcomer>& waiting = unplaced_[static_cast<size_t>(loop.index)];
    if (!waiting) {
        return;
    }
    if (core_.stopping.load()) {
        DropWaiting(loop);
        return;
    }
    if (Place(loop, *waiting)) {
        waiting.reset();  // moved on, or dropped
        loop.WatchListener(true);
    }
}

bool ServerAcceptor::HasWaiting(const EventLoop& loop) const {
    return unplaced_[static_cast<size_t>(loop.index)].has_value();
}

void ServerAcceptor::DropWaiting(EventLoop& loop) {
    std::optional<Newcomer>& waiting = unplaced_[static_cast<size_t>(loop.index)];
    if (waiting) {
        // Not counted while it waits (Target gave its count back), and no
        // place was taken for it: it is only closed.
        assert(waiting->evict == 0);
        waiting.reset();
    }
}

void ServerAcceptor::Drop(Newcomer arrival) {
    if (arrival.evict != 0) {
        core_.table.Release(arrival.evict);
    }
    core_.table.Remove(arrival.serial);
    arrival.socket.Reset();
    --core_.connection_count;
}

bool ServerAcceptor::Place(EventLoop& loop, Newcomer& arrival) {
    bool wait = false;
    EventLoop* target = Target(loop, arrival, wait);
    // Counted and its loop chosen, not yet there: that loop may stop, or the
    // connection whose place it takes may leave, meanwhile.
    QB_HANDOFF("acceptor place");
    if (target != nullptr) {
        // It counts for its address from now: a loop slow to take it in does
        // not make another principal the biggest meanwhile.
        core_.table.Arrive(arrival.serial, arrival.peer, target->index);
    }
    if (target == &loop) {
        loop.Admit(std::move(arrival));
    } else if (target != nullptr) {
        target->HandOver(std::move(arrival));
    } else if (wait && !core_.stopping.load()) {
        return false;  // kept: a place is about to come free
    } else {
        debug_log(4, "> Failed to create a job for a new connection\n");
        arrival.socket.Reset();
    }
    return true;
}

EventLoop* ServerAcceptor::Target(EventLoop& loop, Newcomer& arrival, bool& wait) {
    if (++core_.connection_count <= core_.max_connections.load()) {
        // The running loop that holds the fewest connections (the first of
        // those).
        EventLoop* fewest = &loop;
        int fewest_held = loop.Held();
        for (std::unique_ptr<EventLoop>& other : core_.loops) {
            if (!other->IsRunning()) {
                continue;
            }
            const int held = other->Held();
            if (held < fewest_held || (held == fewest_held && other->index < fewest->index)) {
                fewest = other.get();
                fewest_held = held;
            }
        }
        return fewest;
    }
    // The table is full: the table chooses whose place it is, never one
    // accepted after the newcomer.
    uint64_t serial = 0;
    int holder = -1;
    bool soon = false;
    if (core_.table.Choose(arrival.serial, serial, holder, soon)) {
        arrival.evict = serial;
        return core_.loops[static_cast<size_t>(holder)].get();
    }
    --core_.connection_count;
    wait = soon;
    return nullptr;
}
