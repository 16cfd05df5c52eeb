#include "server/route_table.h"

#include <iterator>

#include "net/http_message.h"
#include "server/document_routes.h"
#include "server/route_support.h"
#include "server/session_routes.h"
#include "server/user_routes.h"

namespace {

const RouteEntry kRoutes[] = {
    {"/login", kHttpPost, handle_login},
    {"/logout", kHttpPost, handle_logout},
    {"/user/list", kHttpGet, handle_user_list},
    {"/user/create", kHttpPost, handle_user_create},
    {"/user/delete", kHttpPost, handle_user_delete},
    {"/user/password", kHttpPost, handle_user_password},
    {"/document/list", kHttpGet, handle_document_list},
    {"/document/create", kHttpPost, handle_document_create},
    {"/document/upload", kHttpPut, handle_document_upload},
    {"/document/delete", kHttpPost, handle_document_delete},
    {"/document/download", kHttpPost, handle_document_download},
    {"/document/match", kHttpPost, handle_document_match},
    {"/document/tree", kHttpPost, handle_not_implemented},
    {"/document/note", kHttpPost, handle_not_implemented},
    {"/document/compare", kHttpPost, handle_not_implemented},
    {"/document/note/delete", kHttpPost, handle_not_implemented},
    {"/document/branch", kHttpPost, handle_not_implemented},
    {"/document/branch/create", kHttpPost, handle_not_implemented},
    {"/document/note/write", kHttpPost, handle_not_implemented},
    {"/document/note/move", kHttpPost, handle_not_implemented},
    {"/document/note/title", kHttpPost, handle_not_implemented},
    {"/document/note/rename", kHttpPost, handle_not_implemented},
    {"/document/note/attachment", kHttpPost, handle_not_implemented},
    {"/document/note/attachment/create", kHttpPost, handle_not_implemented},
    {"/document/note/attachment/delete", kHttpPost, handle_not_implemented},
    {"/ping", kHttpPost, handle_ping},
    {"/document/note/properties", kHttpPost, handle_not_implemented},
    {"/document/note/properties/write", kHttpPost, handle_not_implemented},
    {"/document/title/write", kHttpPost, handle_not_implemented},
    {"/document/properties/write", kHttpPost, handle_not_implemented},
    {"/document/bookmarks/write", kHttpPost, handle_not_implemented},
    {"/document/properties", kHttpPost, handle_not_implemented},
    {"/document/bookmarks", kHttpPost, handle_not_implemented},
    {"/document/readonly/write", kHttpPost, handle_not_implemented},
    {"/user/stats/traffic", kHttpPost, handle_user_stats_traffic},
    {"/user/stats/traffic/reset", kHttpPost, handle_user_stats_traffic_reset},
};

}  // namespace

const RouteEntry* route_table(size_t& count) {
    count = std::size(kRoutes);
    return kRoutes;
}

void register_routes(xServerUrlDispatcher& dispatcher) {
    for (const RouteEntry& route : kRoutes) {
        dispatcher.AddRoute(route.handler, route.path, route.method);
    }
}

void handle_not_implemented(xSSLSocket&, xHttpRequest& request, xHttpResponse& response) {
    if (!authenticate_request(request, kAccessSession)) {
        response.header.SetStatusCode(401);
        return;
    }
    response.header.SetStatusCode(501);
}
