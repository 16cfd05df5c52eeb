#pragma once

// Building a reply under a document's lock in room taken for it first.
//
// A try takes its room without waiting, under the lock: as its text grows
// (ReplyText), or at once for a size counted before it is built
// (xHttpRequest::TakeReplyRoom(bytes, false)). Refused, it drops what it
// built and says how much room it wants; the room is then waited for with
// the lock released (others may use the document meanwhile) and the reply
// is built again from the document as it is then, within the room now held.
// Each try that is refused again asks for more than is held, so the tries
// end: when a wait gives no room (or nothing more than it held), the
// request is answered 503. On a loop, a try that is refused passes the
// request on to the workers instead (a loop never waits).

#include <cstdint>
#include <functional>
#include <string>

class ReplyText;
class xHttpRequest;
class xHttpResponse;

struct RoomTry {
    enum Kind {
        kBuilt,     // the reply was built in its room
        kAnswered,  // failed or passed on: the try answered itself
        kWants,     // refused room: wants bytes in all
    };
    Kind kind = kAnswered;
    int64_t bytes = 0;

    static RoomTry Built() { return {kBuilt, 0}; }
    static RoomTry Answered() { return {kAnswered, 0}; }
    static RoomTry Wants(int64_t bytes) { return {kWants, bytes}; }
};

// Runs attempt until it builds the reply (true) or answers (false), waiting
// for the room it wants between tries as above.
bool build_in_room(xHttpRequest& request, xHttpResponse& response,
                   const std::function<RoomTry()>& attempt);

// Before a text of the request's reply is gzip-coded: holds room for the
// coded copy beside the text (with capacity bytes held), waiting for it;
// false after answering 503 when none came. The copy is made once the text
// is: its room is counted beside the text, not beside what making the text
// held at its peak, and what was taken for that beyond goes back. True at
// once for a reply sent as it is. On a loop, without room at once, the request passes
// on to the workers (false).
bool take_coding_room(const xHttpRequest& request, xHttpResponse& response, size_t size,
                      size_t capacity);

// The end of a try that wrote text: the room it wants when refused, else
// built, with the text moved into reply.
RoomTry text_try(ReplyText& text, std::string& reply);

// Sets a JSON reply that build_in_room built, once room for its gzip-coded
// copy is taken (take_coding_room); nothing when it was not built.
void set_json_reply_in_room(const xHttpRequest& request, xHttpResponse& response, bool built,
                            std::string reply);
// The same for an HTML reply (set_html_reply).
void set_html_reply_in_room(const xHttpRequest& request, xHttpResponse& response, bool built,
                            std::string reply);
