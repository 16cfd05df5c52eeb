/*
 * Builds the process's shared state on first call; C++ makes that thread-safe.
 */
#include "server/server_state.h"

ServerState& server_state() {
    static ServerState state;
    return state;
}
