#pragma once

#include <cstddef>

#include "net/server_url_dispatcher.h"

class xSSLSocket;
class xHttpRequest;
class xHttpResponse;

// One entry of the REST API's route table.
struct RouteEntry {
    const char* path;
    int method;  // HttpMethod code
    RequestHandler handler;
    // RouteFlags: "/login" alone needs no session (and takes small bodies
    // only); the upload reads its body as it arrives.
    int flags;
};

// The 36 routes in the order they are entered.
const RouteEntry* route_table(size_t& count);

// Enters every route into |dispatcher|. Done once, before the first
// connection is accepted.
void register_routes(xServerUrlDispatcher& dispatcher);

// The routes of attachments, document properties and the compare are
// entered but not served yet: after the session check they answer 501 Not
// Implemented.
void handle_not_implemented(xSSLSocket& socket, xHttpRequest& request, xHttpResponse& response);
