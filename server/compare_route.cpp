#include "server/compare_route.h"

#include <string>
#include <vector>

#include "foundation/debug_log.h"
#include "foundation/thread.h"
#include "net/http_message.h"
#include "server/compare_request.h"
#include "server/document_compare.h"
#include "server/document_request.h"
#include "server/locked_document.h"
#include "server/route_support.h"
#include "server/server_state.h"

void handle_document_compare(xSSLSocket&, xHttpRequest& request, xHttpResponse& response) {
    rapidjson::Document json;
    if (!read_document_request(request, response, json)) {
        return;
    }
    debug_log(5, "Document compare executed in thread %u!\n", Thread::CurrentThreadId());
    // The whole description is checked before the document is opened.
    ClientDescription client;
    std::string error;
    if (!client.Read(json, error)) {
        debug_log(3, "compare request refused: %s\n", error.c_str());
        reject_parameters(response);
        return;
    }
    std::vector<CompareOperation> ops;
    {
        const DocumentSelector selector{client.document_id(), client.password()};
        LockedDocument locked(selector, response);
        if (locked.doc() == nullptr) {
            return;
        }
        compare_documents(*locked.doc(), selector.id, client, server_state().storage, ops);
    }
    set_json_reply(request, response, operations_to_json(ops));
}
