#pragma once

// A connection one of the TLS server's loops accepted, on its way to the
// loop that is to hold it (see ssl_server.h).

#include <cstdint>
#include <string>

#include "net/socket.h"

struct Newcomer {
    SocketHandle handle = kInvalidSocket;
    std::string peer;  // dotted address
    int peer_port = -1;
    uint64_t serial = 0;  // the server's count of connections at its accept
    // The serial of the holding loop's connection whose place it takes (the
    // table was full), which that loop ends as it admits the newcomer; 0
    // none.
    uint64_t evict = 0;
};
