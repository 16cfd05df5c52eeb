#pragma once

// xServerUrlDispatcher: the server's route table, path -> handler and the one
// method each route accepts. Filled before the first connection is accepted
// and only read afterwards, by every connection thread at once, without a
// lock.

#include <map>
#include <string>

class xSSLSocket;
class xHttpRequest;
class xHttpResponse;

// Answers one request: sets the reply's status (it starts at 200), header
// lines and body. It neither sends the reply nor closes the connection.
using RequestHandler = void (*)(xSSLSocket& socket, xHttpRequest& request, xHttpResponse& response);

class xServerUrlDispatcher {
  public:
    xServerUrlDispatcher() = default;
    virtual ~xServerUrlDispatcher() = default;

    // Enters or replaces the route of path.
    void AddRoute(RequestHandler handler, const std::string& path, int methodCode);

    // The handler of the longest route that is a "/"-segment prefix of path
    // (a trailing "/" is dropped together with the last segment), or nullptr
    // when there is none or its method differs from methodCode.
    RequestHandler Dispatch(const std::string& path, int methodCode) const;

  private:
    struct Route {
        RequestHandler handler;
        int method;
    };
    std::map<std::string, Route> routes_;
};
