#pragma once

// ConnectionTable: every connection of the server over all its loops, by
// principal, and the choice of the connection whose place a newcomer takes
// when the server's table of connections is full.
//
// A principal is whoever a connection counts for:
//   - a logged-in user, from the moment a request on the connection names
//     one of the user's live sessions: all of the user's connections count
//     together, whatever address they come from;
//   - else the address the connection comes from (its anonymous ones).
// The choice:
//   - a connection closing on our side (its lingering close) first, the
//     oldest: it costs nobody anything;
//   - else a connection of the principal holding the most places (of
//     principals holding as many, the one with the oldest), its oldest
//     first, whatever its state (handshake, partial head or body, idle,
//     waiting for a worker, reply). A flood pushes out its own connections,
//     logged in or not, and a newcomer still in its handshake or its first
//     request (counted for its address until a session names it) goes only
//     when no bigger principal has a place to give up.
// A chosen connection is taken: it is not chosen again while its loop ends
// it, and it may be given back (Release) when it stays after all. Never a
// connection accepted after the newcomer (serials grow with time).
//
// Any thread; one lock guards everything.

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>

class ConnectionTable {
  public:
    // A new connection from address, held by the loop with index loop:
    // anonymous.
    void Add(uint64_t serial, const std::string& address, int loop);
    // It ended; one Remove after each Add.
    void Remove(uint64_t serial);
    // Its latest request named a live session of user: it counts for the
    // user from now on; -1: it named none, and counts for its address again.
    void SetUser(uint64_t serial, int64_t user);
    // It is closing on our side: it gives up its place first.
    void SetClosing(uint64_t serial);

    // Chooses and takes the connection whose place a newcomer takes (see the
    // file comment) among those with serials below before (older than the
    // newcomer). False when none may go.
    bool Choose(uint64_t before, uint64_t& serial, int& loop);
    // The taken connection stays after all: it may be chosen again.
    void Release(uint64_t serial);

    // Connections taken and not yet ended or released: places that are
    // about to come free.
    size_t Taken() const;
    // Connections held, and those of a principal (for tests): a user's, or
    // an address's anonymous ones.
    size_t Size() const;
    size_t UserPlaces(int64_t user) const;
    size_t AddressPlaces(const std::string& address) const;

  private:
    // A principal's connections that may be chosen: serial -> loop, oldest
    // first.
    using Available = std::map<uint64_t, int>;
    struct Entry {
        std::string principal;  // its key in principals_
        std::string address;
        int loop = 0;
        bool taken = false;
        bool closing = false;
    };
    // The order of principals: by places available, then by the age of the
    // oldest (serials complemented: older is greater), greatest last.
    using Ranking = std::tuple<size_t, uint64_t, std::string>;

    // All under mutex_.
    static std::string AddressKey(const std::string& address) { return "a" + address; }
    static std::string UserKey(int64_t user) { return "u" + std::to_string(user); }
    // Takes serial out of what may be chosen (its principal's or the
    // closing ones), or puts it back.
    void Withdraw(uint64_t serial, const Entry& entry);
    void Offer(uint64_t serial, const Entry& entry);
    void Unrank(const std::string& principal, const Available& available);
    void Rank(const std::string& principal, const Available& available);
    size_t PlacesOf(const std::string& principal) const;

    mutable std::mutex mutex_;  // guards everything below
    std::unordered_map<uint64_t, Entry> entries_;
    std::unordered_map<std::string, Available> principals_;
    std::set<Ranking> ranks_;  // every principal with connections available
    Available closing_;        // closing connections available
    size_t taken_ = 0;
};
