/*
 * Resolves a request path to a handler by exact lookup first, then by cutting segments off its end
 * until a stored route matches or nothing is left to cut. The first route found ends the search,
 * even when its method is the wrong one.
 */
#include "net/server_url_dispatcher.h"

#include "foundation/debug_log.h"

void xServerUrlDispatcher::AddRoute(RequestHandler handler, const std::string& path,
                                    int method_code, int flags) {
    routes_[path] = Route{handler, method_code, flags};
}

RequestHandler xServerUrlDispatcher::Dispatch(const std::string& path, int method_code,
                                              int* flags) const {
    std::string candidate = path;
    if (candidate.empty()) {
        return nullptr;
    }
    for (;;) {
        auto it = routes_.find(candidate);
        if (it != routes_.end()) {
            if (it->second.method == method_code) {
                if (flags != nullptr) {
                    *flags = it->second.flags;
                }
                return it->second.handler;
            }
            debug_log(2,
                      "Dispatcher: method type doesn't match (request=%s, method=%d -> route=%s, "
                      "method=%d)!\n",
                      path.c_str(), method_code, candidate.c_str(), it->second.method);
            return nullptr;
        }
        if (candidate.back() == '/') {
            candidate.pop_back();
        }
        // With only "/a" stored, "/a/b/c" is cut to "/a/b" and then to "/a". A slash at index 0
        // stops the loop, so a route stored as "/" answers that exact path but is no fallback.
        size_t slash = candidate.rfind('/');
        if (slash == std::string::npos || slash == 0) {
            debug_log(2, "Dispatcher: method %s doesn't exist!\n", path.c_str());
            return nullptr;
        }
        candidate.resize(slash);
    }
}
