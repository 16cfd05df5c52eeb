#pragma once

// ConnectionTable: every connection of the server by peer address, over all
// its loops, and whether the connection carries a live session (a request
// on it named one). When the server's table of connections is full, a
// newcomer takes the place of one of them, chosen here:
//   - an anonymous connection (no session), whatever its state, of the
//     address that holds the most of them (of addresses holding as many,
//     the one with the oldest), its oldest first: a flood from one address
//     pushes out its own connections, not others';
//   - only when the table holds no anonymous connection at all, a connection
//     with a session, by the same rule: a newcomer (anonymous until it logs
//     in) never takes the place of a logged-in user while an anonymous one
//     could give up its place later.
// A chosen connection is taken: it is not chosen again while its loop ends
// it, and its loop may give it back (Release) when it cannot go after all.
// The loops and the serials are the server's; serials grow with time.

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>

class ConnectionTable {
  public:
    // A new connection (anonymous), held by the loop with index loop.
    void Add(const std::string& address, uint64_t serial, int loop);
    // It ended; one Remove after each Add.
    void Remove(const std::string& address, uint64_t serial);
    // A request on it named a live session (session), or one without a
    // session came after (!session).
    void SetSession(const std::string& address, uint64_t serial, bool session);

    // Chooses and takes the connection whose place a newcomer takes (see the
    // file comment) among those with serials below before (older than the
    // newcomer); with only_loop >= 0, the first by the same order that the
    // loop only_loop holds. False when none may go.
    bool Choose(int only_loop, uint64_t before, uint64_t& serial, int& loop);
    // The taken connection stays after all: it may be chosen again.
    void Release(const std::string& address, uint64_t serial);

    // Connections taken and not yet ended or released: places that are
    // about to come free.
    size_t Taken() const;
    // Connections held, for tests.
    size_t Size() const;

  private:
    enum Kind { kAnonymous = 0, kSession = 1, kKinds = 2 };
    struct TakenEntry {
        int loop;
        Kind kind;
    };
    struct Peer {
        // Connections not taken, by kind: serial -> loop, oldest first.
        std::map<uint64_t, int> available[kKinds];
        std::map<uint64_t, TakenEntry> taken;
    };

    // The order of addresses: by connections available, then by the age of
    // the oldest (serials complemented: older is greater), greatest last.
    using Ranking = std::tuple<size_t, uint64_t, std::string>;

    // All under mutex_. Unrank before an address's available connections of
    // a kind change, Rank after.
    void Unrank(const std::string& address, const Peer& peer, Kind kind);
    void Rank(const std::string& address, const Peer& peer, Kind kind);
    bool ChooseOf(Kind kind, int only_loop, uint64_t before, uint64_t& serial, int& loop);

    mutable std::mutex mutex_;  // guards everything below
    std::unordered_map<std::string, Peer> peers_;
    // Every address with connections available, by kind.
    std::set<Ranking> ranks_[kKinds];
    size_t anonymous_ = 0;  // anonymous connections, taken or not
    size_t taken_ = 0;
    size_t size_ = 0;
};
