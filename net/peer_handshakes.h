#pragma once

// PeerHandshakes: the connections of the server that have sent nothing yet
// (their TLS handshake, or the first request after it, is still to come),
// by peer address, over all the server's loops. When the connection table
// is full, a newcomer takes the place of the oldest such connection of the
// address that holds the most: a flood from one address pushes out its own.

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>

class PeerHandshakes {
  public:
    // A connection with the server-wide number serial, held by the loop
    // with the index loop, has sent nothing yet. Serials grow with time.
    void Add(const std::string& address, uint64_t serial, int loop);
    // It sent its first bytes, or ended; one Remove after each Add.
    void Remove(const std::string& address, uint64_t serial);
    // Takes the oldest connection not taken before of the address that
    // holds the most (counting those taken, which stay until removed): its
    // serial and its loop. False when there is none.
    bool TakeOldest(uint64_t& serial, int& loop);

  private:
    struct Entry {
        int loop;
        bool taken;
    };
    mutable std::mutex mutex_;  // guards the two maps below
    // By address: serial -> entry, oldest first.
    std::unordered_map<std::string, std::map<uint64_t, Entry>> by_address_;
    // (count, address) of every address in by_address_, fewest first.
    std::set<std::pair<size_t, std::string>> by_count_;
};
