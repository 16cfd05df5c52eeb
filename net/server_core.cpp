/*
 * Sets up and ends the state the serving roles share, here because the unique_ptr members can
 * delete an EventLoop or ServerAcceptor only where those types are complete.
 */
#include "net/server_core.h"

#include <utility>

#include "net/event_loop.h"
#include "net/server_acceptor.h"

// Timeouts are copied, so later changes to the caller's don't reach this core; what is held by
// reference, the two atomic limits included, must outlive it. Dispatch, acceptor and loops start
// empty.
ServerCore::ServerCore(xSSLServer& server, const ServerTimeouts& timeouts,
                       xServerUrlDispatcher* dispatcher, UserSessions& sessions,
                       xSSLContext& context, xSSLSocket& listener, std::string temp_dir,
                       const std::atomic<int64_t>& max_body_size, BodyBudget& budget,
                       BodyBudget& file_budget, const std::atomic<size_t>& max_connections)
    : server(server),
      timeouts(timeouts),
      dispatcher(dispatcher),
      sessions(sessions),
      context(context),
      listener(listener),
      temp_dir(std::move(temp_dir)),
      max_body_size(max_body_size),
      budget(budget),
      file_budget(file_budget),
      max_connections(max_connections) {}

// The loops end first (they post to nothing then), the dispatch last.
ServerCore::~ServerCore() = default;
