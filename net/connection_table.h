#pragma once

// ConnectionTable: every connection of the server over all its loops, by
// principal, and the choice of the connection whose place a newcomer takes
// when the server's table of connections is full.
//
// A principal is whoever a connection counts for:
//   - a logged-in user, while the last request on the connection named one
//     of the user's live sessions: all of the user's connections count
//     together, whatever address they come from;
//   - else the address the connection comes from (its anonymous ones).
// A principal's places are its connections that are not closing, those
// already chosen for a newcomer (taken) and those on their way to their
// loop (arriving) included: a taken one holds its place until its loop ends
// it, and a newcomer counts for its address from the moment its place is
// given, though it may not go before its loop holds it. So a burst of
// newcomers that took every place of the principal holding the most, or
// that its loops have yet to take in, does not make a smaller one the
// biggest meanwhile.
// The choice:
//   - a connection closing on our side (its lingering close) first, the
//     oldest: it costs nobody anything;
//   - else a connection of a principal holding the most places, whatever
//     its state (handshake, partial head or body, idle, waiting for a
//     worker, reply); of principals holding as many, the one whose oldest
//     connection that may go is the oldest, and that connection. A flood
//     pushes out its own connections, logged in or not, and a newcomer still
//     in its handshake or its first request (counted for its address until
//     a session names it) goes only when no bigger principal has a place to
//     give up;
//   - none when every principal holding the most has no connection that may
//     go: its places are about to come free (taken) or to be held (arriving),
//     or it holds only connections accepted after the newcomer. A smaller principal never
//     gives up a place for it, so a user's connection is not pushed out by
//     a flood from its own address while the flood holds more places.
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
    // A newcomer from address given a place on the loop with index loop, on
    // its way there: it counts for its address, and may not go yet.
    void Arrive(uint64_t serial, const std::string& address, int loop);
    // A new connection from address, held by the loop with index loop:
    // anonymous, and it may go. One that arrived is now held.
    void Add(uint64_t serial, const std::string& address, int loop);
    // It ended, or was dropped on its way; one Remove after each Arrive or
    // Add.
    void Remove(uint64_t serial);
    // A request on it named a live session of user (user >= 0): it counts
    // for the user from now on; or it named none (user < 0): it counts for
    // its address again.
    void SetUser(uint64_t serial, int64_t user);
    // It is closing on our side: it gives up its place first.
    void SetClosing(uint64_t serial);

    // Chooses and takes the connection whose place a newcomer takes (see the
    // file comment) among those with serials below before (older than the
    // newcomer). False when none may go; then |soon| tells whether a place
    // is about to come free (a connection is taken or arriving), as the
    // table stood at that moment: read apart, a taken connection whose loop
    // ends it meanwhile would hide the place it frees.
    bool Choose(uint64_t before, uint64_t& serial, int& loop, bool& soon);
    // The taken connection stays after all: it may be chosen again.
    void Release(uint64_t serial);

    // Connections taken and not yet ended or released, and newcomers not
    // yet held by their loops: places about to come free, or to become
    // ones that may go.
    size_t Taken() const;
    size_t Arriving() const;
    // Connections held, and the places of a principal (for tests): a
    // user's, or an address's anonymous ones.
    size_t Size() const;
    size_t UserPlaces(int64_t user) const;
    size_t AddressPlaces(const std::string& address) const;

  private:
    // Connections that may be chosen: serial -> loop, oldest first.
    using Available = std::map<uint64_t, int>;
    struct Entry {
        std::string address;
        std::string principal;  // its key in principals_
        int loop = 0;
        bool taken = false;
        bool arriving = false;  // on its way to its loop
        bool closing = false;
    };
    struct Principal {
        size_t places = 0;  // its entries that are not closing
        Available available;
    };
    // The order of principals: by places, then by the age of the oldest
    // that may go (serials complemented: older is greater; 0 when none may
    // go), greatest last.
    using Ranking = std::tuple<size_t, uint64_t, std::string>;

    // All under mutex_.
    static std::string AddressKey(const std::string& address);
    static std::string UserKey(int64_t user);
    static Ranking RankOf(const std::string& key, const Principal& principal);
    // Puts an entry into what counts and what may be chosen, as its state
    // says, or takes it out: every change of an entry is Leave, the change,
    // Enter.
    void Enter(uint64_t serial, const Entry& entry);
    void Leave(uint64_t serial, const Entry& entry);
    // The serial of the oldest connection that may go of the principals
    // holding the most places, when it came before `before`; 0 otherwise.
    uint64_t Candidate(uint64_t before) const;
    size_t PlacesOf(const std::string& key) const;

    mutable std::mutex mutex_;  // guards everything below
    std::unordered_map<uint64_t, Entry> entries_;
    std::unordered_map<std::string, Principal> principals_;  // those with places
    std::set<Ranking> ranks_;                                // one for each principal
    Available closing_;  // closing connections that may be chosen
    size_t taken_ = 0;
    size_t arriving_ = 0;
};
