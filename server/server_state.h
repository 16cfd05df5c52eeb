#pragma once

#include <mutex>
#include <string>

#include "server/server_storage.h"

class UserSessions;

// The state the route handlers share across connection threads.
struct ServerState {
    // Guards login_users and keeps it in step with USERS and the session
    // table: the user routes change the three under it, the user list reads
    // USERS under it, and the login route checks its digest and adds the
    // session under it, so that a user deleted or re-keyed meanwhile keeps
    // no session made from its old entry. Handlers take it after the body is
    // parsed and give it up before the reply is coded, so no network I/O
    // happens under it; start-up fills login_users under it too. The session
    // table and storage have locks of their own: session checks and "/ping"
    // never wait for this one. Lock order (the whole of it in
    // open_documents.h): a document's lock, this mutex, then the session
    // table's or storage's lock.
    std::mutex mutex;
    // Locks itself (server_storage.h).
    ServerStorage storage;
    // Who can log in: user name (exact bytes) to id and password hash. Kept
    // in step with USERS by the user routes.
    UserMap login_users;

    // Set by run_server before the first connection is accepted and not
    // changed while the server runs: run_server returns only after every
    // connection thread has ended, and the session table lives until then.
    std::string temp_dir;              // the store's upload folder
    UserSessions* sessions = nullptr;  // the TLS server's session table
};

// The process's one instance.
ServerState& server_state();
