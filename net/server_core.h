#pragma once

// ServerCore: what the roles of one serving TLS server share (see
// ssl_server.h): made by xSSLServer::Serve before any loop or worker runs,
// ended after them. Fields are fixed while serving unless their comment
// says how they are shared.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "net/body_budget.h"
#include "net/connection_memory.h"
#include "net/connection_table.h"
#include "net/request_dispatch.h"
#include "net/server_timeouts.h"

class EventLoop;
class ServerAcceptor;
class UserSessions;
class xServerUrlDispatcher;
class xSSLContext;
class xSSLServer;
class xSSLSocket;

struct ServerCore {
    ServerCore(xSSLServer& server, const ServerTimeouts& timeouts, xServerUrlDispatcher* dispatcher,
               UserSessions& sessions, xSSLContext& context, xSSLSocket& listener,
               std::string temp_dir, const std::atomic<int64_t>& max_body_size, BodyBudget& budget,
               BodyBudget& file_budget, const std::atomic<size_t>& max_connections);
    ~ServerCore();
    ServerCore(const ServerCore&) = delete;
    ServerCore& operator=(const ServerCore&) = delete;

    xSSLServer& server;  // its virtual hooks
    const ServerTimeouts timeouts;
    xServerUrlDispatcher* const dispatcher;
    UserSessions& sessions;
    xSSLContext& context;
    xSSLSocket& listener;
    const std::string temp_dir;
    const std::atomic<int64_t>& max_body_size;
    BodyBudget& budget;       // bodies in memory (its own lock)
    BodyBudget& file_budget;  // bodies in files (its own lock)
    const std::atomic<size_t>& max_connections;

    ConnectionTable table;  // its own lock
    // Connections counted at their accept, not yet discarded.
    std::atomic<size_t> connection_count{0};
    std::atomic<uint64_t> next_serial{1};
    std::atomic<uint64_t> next_request{1};  // the requests' numbers
    // Set by Stop (any thread), the grace's end first: the loops begin their
    // stop, and requests in progress have until then to finish.
    std::atomic<int64_t> grace_end_ms{0};
    std::atomic<bool> stopping{false};
    // What the connections' replies hold beside the budgets
    // (connection_memory.h); the connections end before it.
    ReplyCopyBytes reply_copies;
    // The kernel's slice each loop's thread asks for (thread_slice.h); 0:
    // the kernel's own.
    uint64_t loop_thread_slice_ns = 0;

    // Made before the loops run, ended after them.
    std::unique_ptr<RequestDispatch> dispatch;
    std::unique_ptr<ServerAcceptor> acceptor;
    std::vector<std::unique_ptr<EventLoop>> loops;  // by index
};
