#include "server/compare_route.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "foundation/debug_log.h"
#include "foundation/thread.h"
#include "net/http_message.h"
#include "net/reply_text.h"
#include "server/compare_request.h"
#include "server/document_compare.h"
#include "server/document_request.h"
#include "server/locked_document.h"
#include "server/reply_in_room.h"
#include "server/route_support.h"
#include "server/server_state.h"

namespace {

// Compares the client's description with the stored document once, its
// operations held in room taken as they grow; false after answering.
//
// Room for what the description alone is likely to give (guess_operations)
// is waited for before the document's lock is taken: others may wait for
// that lock holding room of their own. What the document's size would tell
// is not known by then (the document may not be open yet, and its file's
// size says little of its notes: compressed, encrypted or a database), so
// what the server's notes add is taken under the lock as the list grows,
// only when it is free now. Refused there, the request is answered 503:
// waiting needs the lock released, and the compare is not run again.
bool compare_in_room(xHttpRequest& request, xHttpResponse& response,
                     const ClientDescription& client, std::vector<CompareOperation>& ops) {
    // A list that could never have its room (titles repeated for many
    // attachments can make it far larger than the body) is refused.
    const int64_t largest = request.LargestWork();
    const OperationsGuess guess = guess_operations(client);
    if (guess.bytes > largest) {
        refuse_work_too_large(response, guess.bytes, largest);
        return false;
    }
    if (!request.TakeReplyRoom(guess.bytes, true)) {
        refuse_for_reply_room(response, guess.bytes);
        return false;
    }
    ops.reserve(guess.count);  // in the room just taken: the list grows into it
    int64_t wanted = 0;        // the room refused under the lock
    {
        const DocumentSelector selector{client.document_id(), client.password()};
        LockedDocument locked(request, selector, response);
        if (locked.doc() == nullptr) {
            return false;
        }
        const auto room = [&request, &wanted, largest](int64_t bytes) {
            if (bytes <= largest && request.TakeReplyRoom(bytes, false)) {  // no wait here
                return true;
            }
            wanted = bytes;
            return false;
        };
        compare_documents(*locked.doc(), selector.id, client, server_state().storage, ops, room);
    }
    if (response.header.GetStatusCode() != kStatusOk) {
        return false;  // the lock's end answered a failed read
    }
    if (wanted > largest) {
        refuse_work_too_large(response, wanted, largest);
        return false;
    }
    if (wanted > 0) {
        refuse_for_reply_room(response, wanted);
        return false;
    }
    return true;
}

}  // namespace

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
    bool built = false;
    {
        std::vector<CompareOperation> ops;
        if (compare_in_room(request, response, client, ops)) {
            // No lock is held: the text's room is waited for, and only the
            // text is written again when it came.
            built = build_in_room(request, response, [&] {
                ReplyText text(request, operations_bytes(ops));  // counted beside
                operations_to_json(ops, text);
                return text_try(text, reply);
            });
        }
    }                  // the operations go before the reply is placed
    client.Release();  // before the reply is made: no longer needed
    set_json_reply_in_room(request, response, built, std::move(reply));
}
