#pragma once

// A connection one of the TLS server's loops accepted, on its way to the
// loop that is to hold it (see ssl_server.h). It owns its socket: moved,
// never copied, and closed when it is dropped before a loop admits it.

#include <cstdint>
#include <string>
#include <type_traits>

#include "net/unique_socket.h"

struct Newcomer {
    UniqueSocket socket;
    std::string peer;  // dotted address
    int peer_port = -1;
    uint64_t serial = 0;  // the server's count of connections at its accept
    // The serial of the holding loop's connection whose place it takes (the
    // table was full), which that loop ends as it admits the newcomer; 0
    // none.
    uint64_t evict = 0;
};

static_assert(!std::is_copy_constructible_v<Newcomer> && std::is_move_constructible_v<Newcomer>);
