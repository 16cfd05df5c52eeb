#pragma once

#include <mutex>
#include <string>

#include "server/server_storage.h"

class UserSessions;

// The state the route handlers share across connection threads.
struct ServerState {
    // Guards login_users, and keeps it in step with USERS and the session
    // table across a route's steps. Handlers take it only for that work:
    // never while parsing, coding or sending, so no network I/O happens under
    // it. The session table has a lock of its own, so session checks and
    // "/ping" never wait for this one; so has storage. Lock order (the whole
    // of it in open_documents.h): a document's lock, this mutex, then the
    // session table's or storage's lock.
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
