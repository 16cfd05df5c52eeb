#pragma once

// xServerUrlDispatcher: the server's route table, path -> handler and the one
// method each route accepts. Filled before the first connection is accepted
// and only read afterwards, by the server's loops and workers at once,
// without a lock.

#include <map>
#include <string>

class xSSLSocket;
class xHttpRequest;
class xHttpResponse;

// Answers one request: sets the reply's status (it starts at 200), header
// lines and body. It neither sends the reply nor closes the connection.
using RequestHandler = void (*)(xSSLSocket& socket, xHttpRequest& request, xHttpResponse& response);

// What a route asks of the server, besides its method.
enum RouteFlags : int {
    kRouteOpen = 0,          // no session needed; small bodies only
    kRouteNeedsSession = 1,  // a body is read only for a request naming a session
    kRouteStreamsBody = 2,   // the body goes into a file the handler takes
                             // (not into memory); a request that frames
                             // none is answered 411
    kRouteJsonBody = 4,      // the body is one JSON text: checked as it
                             // arrives, and read no further once it fails
    kRouteQuick = 8,         // the handler answers from memory at once (no
                             // file, database or document work, no waiting):
                             // the server may run it without a hand-off
    kRouteLoopFirst = 16,    // the handler may run on the loop that read the
                             // request: it answers there what it can from
                             // memory at once, and passes the rest on to the
                             // workers (xHttpRequest::OnLoop)
};

class xServerUrlDispatcher {
  public:
    xServerUrlDispatcher() = default;
    virtual ~xServerUrlDispatcher() = default;

    // Enters or replaces the route of path; flags is a set of RouteFlags.
    void AddRoute(RequestHandler handler, const std::string& path, int method_code,
                  int flags = kRouteNeedsSession);

    // The handler of the longest route that is a "/"-segment prefix of path
    // (a trailing "/" is dropped together with the last segment), or nullptr
    // when there is none or its method differs from method_code. flags, when
    // given, receives the route's flags.
    RequestHandler Dispatch(const std::string& path, int method_code, int* flags = nullptr) const;

  private:
    struct Route {
        RequestHandler handler;
        int method;
        int flags;
    };
    std::map<std::string, Route> routes_;
};
