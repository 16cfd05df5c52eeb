#pragma once

// PeerHandshakes: how many connections of each peer address have sent
// nothing yet (their TLS handshake, or the first request after it, is still
// to come), over all the server's loops. When the connection table is full,
// a newcomer takes the place of such a connection, preferring the address
// that holds the most: a flood from one address pushes out its own.

#include <mutex>
#include <string>
#include <unordered_map>

class PeerHandshakes {
  public:
    void Add(const std::string& address);
    // One Add before each Remove of the same address.
    void Remove(const std::string& address);
    int Count(const std::string& address) const;

  private:
    mutable std::mutex mutex_;                     // guards counts_
    std::unordered_map<std::string, int> counts_;  // no zero counts
};
