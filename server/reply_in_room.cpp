#include "server/reply_in_room.h"

#include <string>
#include <utility>

#include "net/gzip_coder.h"
#include "net/http_message.h"
#include "net/reply_text.h"
#include "server/document_request.h"
#include "server/route_support.h"

bool build_in_room(xHttpRequest& request, xHttpResponse& response,
                   const std::function<RoomTry()>& attempt) {
    int64_t held = 0;  // what the last wait gave
    for (;;) {
        const RoomTry tried = attempt();
        if (tried.kind != RoomTry::kWants) {
            return tried.kind == RoomTry::kBuilt;
        }
        if (response.header.GetStatusCode() != kStatusOk) {
            return false;  // answered as failed as the lock was released
        }
        if (request.OnLoop()) {
            request.PassToWorker();  // it would wait for room: not on the loop
            return false;
        }
        // The lock is released: the wait holds up no one on the document.
        if (tried.bytes <= held || !request.TakeReplyRoom(tried.bytes, true)) {
            refuse_for_reply_room(response, tried.bytes);
            return false;
        }
        held = tried.bytes;
    }
}

bool take_coding_room(const xHttpRequest& request, xHttpResponse& response, size_t size,
                      size_t capacity) {
    if (!reply_is_gzip_coded(request)) {
        return true;
    }
    // The coded copy is held in room reserved at once for the most it may
    // take. What making the text held beyond the text goes back first.
    const int64_t bytes = static_cast<int64_t>(capacity + gzip_coded_bound(size));
    request.KeepReplyRoom(bytes);
    if (!request.TakeReplyRoom(bytes, true)) {
        if (request.OnLoop()) {
            request.PassToWorker();  // it would wait for room: not on the loop
            return false;
        }
        refuse_for_reply_room(response, bytes);
        return false;
    }
    return true;
}

RoomTry text_try(ReplyText& text, std::string& reply) {
    if (text.Refused()) {
        return RoomTry::Wants(text.Wanted());
    }
    reply = text.Take();
    return RoomTry::Built();
}

void set_json_reply_in_room(const xHttpRequest& request, xHttpResponse& response, bool built,
                            std::string reply) {
    if (built && take_coding_room(request, response, reply.size(), reply.capacity())) {
        set_json_reply(request, response, std::move(reply));
    }
}

void set_html_reply_in_room(const xHttpRequest& request, xHttpResponse& response, bool built,
                            std::string reply) {
    if (built && take_coding_room(request, response, reply.size(), reply.capacity())) {
        set_html_reply(request, response, std::move(reply));
    }
}
