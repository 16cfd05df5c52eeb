/*
 * Holds the REST API as one constant array that ties a path and an HTTP method to a handler and to
 * flags saying what the request needs, such as a session or a JSON body. At start-up
 * register_routes walks the array and passes each entry to the dispatcher; run_server does this
 * before it starts the server thread, so no connection meets a half-filled dispatcher. route_table
 * hands out the same array, so a caller that walks it sees the entries and the order the
 * dispatcher was given. Nothing here changes after compilation, so reading it needs no lock.
 */
#include "server/route_table.h"

#include <iterator>

#include "net/http_message.h"
#include "server/attachment_routes.h"
#include "server/compare_route.h"
#include "server/document_routes.h"
#include "server/note_routes.h"
#include "server/property_routes.h"
#include "server/route_support.h"
#include "server/session_routes.h"
#include "server/tree_route.h"
#include "server/user_routes.h"

namespace {

// Routes whose body is one JSON text, checked as it arrives.
constexpr int kJsonRoute = kRouteNeedsSession | kRouteJsonBody;
// Reads of one note, which a loop answers from an open document in memory.
constexpr int kNoteReadRoute = kJsonRoute | kRouteLoopFirst;

// Every entry but "/login" carries kRouteNeedsSession, either directly or through kJsonRoute;
// nothing adds it later in this table, so a new entry has to name it itself. kNoteReadRoute, for
// example, comes to three flags: session, JSON body and loop first. The upload leaves out
// kRouteJsonBody because its body is read as it arrives and is not one JSON text.
const RouteEntry kRoutes[] = {
    {"/login", kHttpPost, handle_login, kRouteOpen | kRouteJsonBody},
    {"/logout", kHttpPost, handle_logout, kRouteNeedsSession | kRouteQuick},
    {"/user/list", kHttpGet, handle_user_list, kRouteNeedsSession},
    {"/user/create", kHttpPost, handle_user_create, kJsonRoute},
    {"/user/delete", kHttpPost, handle_user_delete, kJsonRoute},
    {"/user/password", kHttpPost, handle_user_password, kJsonRoute},
    {"/document/list", kHttpGet, handle_document_list, kRouteNeedsSession},
    {"/document/create", kHttpPost, handle_document_create, kJsonRoute},
    {"/document/upload", kHttpPut, handle_document_upload, kRouteNeedsSession | kRouteStreamsBody},
    {"/document/delete", kHttpPost, handle_document_delete, kJsonRoute},
    {"/document/download", kHttpPost, handle_document_download, kJsonRoute},
    {"/document/match", kHttpPost, handle_document_match, kJsonRoute},
    {"/document/tree", kHttpPost, handle_document_tree, kJsonRoute},
    {"/document/note", kHttpPost, handle_document_note, kNoteReadRoute},
    {"/document/compare", kHttpPost, handle_document_compare, kJsonRoute},
    {"/document/note/delete", kHttpPost, handle_document_note_delete, kJsonRoute},
    {"/document/branch", kHttpPost, handle_document_branch, kJsonRoute},
    {"/document/branch/create", kHttpPost, handle_document_branch_create, kJsonRoute},
    {"/document/note/write", kHttpPost, handle_document_note_write, kJsonRoute},
    {"/document/note/move", kHttpPost, handle_document_note_move, kJsonRoute},
    {"/document/note/title", kHttpPost, handle_document_note_title, kNoteReadRoute},
    {"/document/note/rename", kHttpPost, handle_document_note_rename, kJsonRoute},
    {"/document/note/attachment", kHttpPost, handle_document_note_attachment, kJsonRoute},
    {"/document/note/attachment/create", kHttpPost, handle_document_note_attachment_create,
     kJsonRoute},
    {"/document/note/attachment/delete", kHttpPost, handle_document_note_attachment_delete,
     kJsonRoute},
    {"/ping", kHttpPost, handle_ping, kRouteNeedsSession | kRouteQuick},
    {"/document/note/properties", kHttpPost, handle_document_note_properties, kNoteReadRoute},
    {"/document/note/properties/write", kHttpPost, handle_document_note_properties_write,
     kJsonRoute},
    {"/document/title/write", kHttpPost, handle_document_title_write, kJsonRoute},
    {"/document/properties/write", kHttpPost, handle_document_properties_write, kJsonRoute},
    {"/document/bookmarks/write", kHttpPost, handle_document_bookmarks_write, kJsonRoute},
    {"/document/properties", kHttpPost, handle_document_properties, kJsonRoute},
    {"/document/bookmarks", kHttpPost, handle_document_bookmarks, kJsonRoute},
    {"/document/readonly/write", kHttpPost, handle_document_readonly_write, kJsonRoute},
    {"/user/stats/traffic", kHttpPost, handle_user_stats_traffic, kJsonRoute},
    {"/user/stats/traffic/reset", kHttpPost, handle_user_stats_traffic_reset, kJsonRoute},
};

}  // namespace

// The array decays to a plain pointer on return and loses its length, which is why the count goes
// out beside it.
const RouteEntry* route_table(size_t& count) {
    // Taken from the array's type, so a route added above is counted without a number to keep in
    // step.
    count = std::size(kRoutes);
    // Static storage: the pointer stays valid as long as the program runs, and the caller has
    // nothing to free.
    return kRoutes;
}

// Relies on the dispatcher outliving its use by the server; run_server declares it before the
// server object for that.
void register_routes(xServerUrlDispatcher& dispatcher) {
    for (const RouteEntry& route : kRoutes) {
        // AddRoute takes the handler first, while RouteEntry starts with the path. The paths are
        // string literals, so they remain valid even if only the pointer is kept.
        dispatcher.AddRoute(route.handler, route.path, route.method, route.flags);
    }
}
