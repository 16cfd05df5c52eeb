#pragma once

#include <mutex>
#include <string>

#include "server/server_storage.h"

class UserSessions;

// The state the route handlers share across connection threads.
struct ServerState {
    // Guards storage (the database and its caches), login_users, the files of
    // the document store, the open documents with the documents in them
    // (open_documents.h) and the document library's process-wide state. Handlers take
    // it only for that work: never while parsing, coding or sending, so no
    // network I/O happens under it. The session table has a lock of its own,
    // so session checks and "/ping" never wait for this one. Lock order: this
    // mutex before the session table's lock.
    std::mutex mutex;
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
