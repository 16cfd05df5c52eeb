#include "server/compare_route.h"

#include <string>
#include <utility>
#include <vector>

#include "foundation/debug_log.h"
#include "foundation/thread.h"
#include "net/http_message.h"
#include "server/compare_request.h"
#include "server/document_compare.h"
#include "server/document_request.h"
#include "server/locked_document.h"
#include "server/reply_in_room.h"
#include "server/route_support.h"
#include "server/server_state.h"

void handle_document_compare(xSSLSocket&, xHttpRequest& request, xHttpResponse& response) {
    if (!authenticate_request(request, kAccessSession)) {
        response.header.SetStatusCode(kStatusUnauthorized);
        return;
    }
    const std::string* body = decoded_json_body(request, response);
    if (body == nullptr) {
        return;
    }
    // The whole description is read and checked, in one pass over the body,
    // before the document is opened.
    ClientDescription client;
    std::string error;
    switch (client.Read(*body, error)) {
        case ReadResult::kOk:
            break;
        case ReadResult::kTooDeep:
            reject_too_deep(response);
            return;
        case ReadResult::kNotJson:
            reject_not_json(response, client.parse_result(), body->size());
            return;
        case ReadResult::kRefused:
            debug_log(3, "compare request refused: %s\n", error.c_str());
            reject_parameters(response);
            return;
    }
    debug_log(5, "Document compare executed in thread %u!\n", Thread::CurrentThreadId());
    std::string reply;
    const bool built = build_in_room(request, response, [&] {
        std::vector<CompareOperation> ops;
        {
            const DocumentSelector selector{client.document_id(), client.password()};
            LockedDocument locked(request, selector, response);
            if (locked.doc() == nullptr) {
                return RoomTry::Answered();
            }
            compare_documents(*locked.doc(), selector.id, client, server_state().storage, ops);
        }
        // The operations are counted beside the text while it is written.
        ReplyText text(request, operations_bytes(ops));
        operations_to_json(ops, text);
        return text_try(text, reply);
    });
    client.Release();  // before the reply is made: no longer needed
    set_json_reply_in_room(request, response, built, std::move(reply));
}
