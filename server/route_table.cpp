#include "server/route_table.h"

#include <iterator>

#include "net/http_message.h"
#include "server/document_routes.h"
#include "server/note_routes.h"
#include "server/route_support.h"
#include "server/session_routes.h"
#include "server/tree_route.h"
#include "server/user_routes.h"

namespace {

const RouteEntry kRoutes[] = {
    {"/login", kHttpPost, handle_login, kRouteOpen},
    {"/logout", kHttpPost, handle_logout, kRouteNeedsSession},
    {"/user/list", kHttpGet, handle_user_list, kRouteNeedsSession},
    {"/user/create", kHttpPost, handle_user_create, kRouteNeedsSession},
    {"/user/delete", kHttpPost, handle_user_delete, kRouteNeedsSession},
    {"/user/password", kHttpPost, handle_user_password, kRouteNeedsSession},
    {"/document/list", kHttpGet, handle_document_list, kRouteNeedsSession},
    {"/document/create", kHttpPost, handle_document_create, kRouteNeedsSession},
    {"/document/upload", kHttpPut, handle_document_upload, kRouteNeedsSession | kRouteStreamsBody},
    {"/document/delete", kHttpPost, handle_document_delete, kRouteNeedsSession},
    {"/document/download", kHttpPost, handle_document_download, kRouteNeedsSession},
    {"/document/match", kHttpPost, handle_document_match, kRouteNeedsSession},
    {"/document/tree", kHttpPost, handle_document_tree, kRouteNeedsSession},
    {"/document/note", kHttpPost, handle_document_note, kRouteNeedsSession},
    {"/document/compare", kHttpPost, handle_not_implemented, kRouteNeedsSession},
    {"/document/note/delete", kHttpPost, handle_document_note_delete, kRouteNeedsSession},
    {"/document/branch", kHttpPost, handle_document_branch, kRouteNeedsSession},
    {"/document/branch/create", kHttpPost, handle_document_branch_create, kRouteNeedsSession},
    {"/document/note/write", kHttpPost, handle_document_note_write, kRouteNeedsSession},
    {"/document/note/move", kHttpPost, handle_document_note_move, kRouteNeedsSession},
    {"/document/note/title", kHttpPost, handle_document_note_title, kRouteNeedsSession},
    {"/document/note/rename", kHttpPost, handle_document_note_rename, kRouteNeedsSession},
    {"/document/note/attachment", kHttpPost, handle_not_implemented, kRouteNeedsSession},
    {"/document/note/attachment/create", kHttpPost, handle_not_implemented, kRouteNeedsSession},
    {"/document/note/attachment/delete", kHttpPost, handle_not_implemented, kRouteNeedsSession},
    {"/ping", kHttpPost, handle_ping, kRouteNeedsSession},
    {"/document/note/properties", kHttpPost, handle_document_note_properties, kRouteNeedsSession},
    {"/document/note/properties/write", kHttpPost, handle_document_note_properties_write,
     kRouteNeedsSession},
    {"/document/title/write", kHttpPost, handle_not_implemented, kRouteNeedsSession},
    {"/document/properties/write", kHttpPost, handle_not_implemented, kRouteNeedsSession},
    {"/document/bookmarks/write", kHttpPost, handle_not_implemented, kRouteNeedsSession},
    {"/document/properties", kHttpPost, handle_not_implemented, kRouteNeedsSession},
    {"/document/bookmarks", kHttpPost, handle_not_implemented, kRouteNeedsSession},
    {"/document/readonly/write", kHttpPost, handle_not_implemented, kRouteNeedsSession},
    {"/user/stats/traffic", kHttpPost, handle_user_stats_traffic, kRouteNeedsSession},
    {"/user/stats/traffic/reset", kHttpPost, handle_user_stats_traffic_reset, kRouteNeedsSession},
};

}  // namespace

const RouteEntry* route_table(size_t& count) {
    count = std::size(kRoutes);
    return kRoutes;
}

void register_routes(xServerUrlDispatcher& dispatcher) {
    for (const RouteEntry& route : kRoutes) {
        dispatcher.AddRoute(route.handler, route.path, route.method, route.flags);
    }
}

void handle_not_implemented(xSSLSocket&, xHttpRequest& request, xHttpResponse& response) {
    if (!authenticate_request(request, kAccessSession)) {
        response.header.SetStatusCode(401);
        return;
    }
    response.header.SetStatusCode(501);
}
