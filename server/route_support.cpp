#include "server/route_support.h"

#include <glib.h>
#include <rapidjson/memorystream.h>

#include <algorithm>
#include <cstring>

#include "foundation/debug_log.h"
#include "foundation/disk_room.h"
#include "foundation/handler_turn.h"
#include "net/body_budget.h"
#include "net/http_message.h"
#include "net/ssl_server.h"
#include "net/user_sessions.h"
#include "net/work_pieces.h"
#include "server/checkpointed_stream.h"
#include "server/server_state.h"

namespace {

static_assert(kMaxJsonDepth == kMaxJsonBodyDepth, "the server checks bodies to the same depth");

}  // namespace

bool authenticate_request(const xHttpRequest& request, int access_level) {
    std::string session_id;
    if (!get_request_session_id(request, session_id)) {
        // The value may carry a session id in a wrong form: show only its
        // start, as for every session id.
        debug_log(3, "Invalid or empty session [%s]\n", session_id_for_log(session_id).c_str());
        return false;
    }
    UserSessions* sessions = server_state().sessions;
    if (sessions == nullptr ||
        !sessions->CheckSession(session_id, access_level == kAccessAdmin, true)) {
        debug_log(3, "Invalid credentials\n");
        return false;
    }
    return true;
}

bool authenticate_route(const xHttpRequest& request, xHttpResponse& response, int access_level) {
    if (!authenticate_request(request, access_level)) {
        if (access_level == kAccessAdmin) {
            debug_log(2, "invalid admin credentials\n");
        }
        response.header.SetStatusCode(kStatusUnauthorized);
        return false;
    }
    return true;
}

int get_request_user_id(const xHttpRequest& request) {
    std::string session_id;
    UserSessions* sessions = server_state().sessions;
    if (sessions == nullptr || !get_request_session_id(request, session_id)) {
        return -1;
    }
    return sessions->GetUserId(session_id);
}

bool json_depth_within(const std::string& text, int max_depth) {
    int depth = 0;
    bool in_string = false;
    CheckpointEvery checkpoints(kScanPieceBytes);
    for (size_t i = 0; i < text.size() && text[i] != '\0'; ++i) {
        checkpoints.Count();
        const char c = text[i];
        if (in_string) {
            if (c == '\\') {
                ++i;  // the escaped character never ends the string
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > max_depth) {
                return false;
            }
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return true;
}

void parse_json_text(const std::string& text, rapidjson::Document& doc) {
    // The text ends at its first NUL byte, as a C string does. Strings must
    // be valid UTF-8: the replies carry them back as JSON. The parser reads
    // from a stream bounded by the text's length: its UTF-8 check takes a
    // lead byte's continuation bytes without looking for the end, and from a
    // C string it would read past the terminating NUL. The iterative parser
    // keeps its stack on the heap, so it never overflows the thread's stack.
    rapidjson::MemoryStream memory(text.data(), c_length_in_pieces(text));
    CheckpointedStream<rapidjson::MemoryStream> stream(memory);
    doc.ParseStream<rapidjson::kParseValidateEncodingFlag | rapidjson::kParseIterativeFlag,
                    rapidjson::UTF8<>>(stream);
}

const std::string* decoded_json_body(const xHttpRequest& request, xHttpResponse& response,
                                     BodyMessages messages) {
    bool decoded = true;
    const std::string& body = request.GetBody(&decoded);
    if (!decoded) {
        debug_log(2, "failed decoding the gzip request body\n");
        response.header.SetStatusCode(kStatusBadRequest);
        return nullptr;
    }
    if (body.empty()) {
        debug_log(2, messages == BodyMessages::kLogin ? "Request body is empty!\n"
                                                      : "request body is empty!\n");
        response.header.SetStatusCode(kStatusBadRequest);
        return nullptr;
    }
    // The server checked the body as it arrived; one that failed holds what
    // came up to the fault, and was read no further.
    switch (request.GetJsonCheck()) {
        case JsonBodyCheck::kTooDeep:
            reject_too_deep(response);
            return nullptr;
        case JsonBodyCheck::kNotJson: {
            // The parser names the fault from the text up to it.
            rapidjson::Document doc;
            parse_json_text(body, doc);
            if (doc.HasParseError()) {
                reject_not_json(response, doc, body.size(), messages);
                return nullptr;
            }
            break;
        }
        case JsonBodyCheck::kNone:
        case JsonBodyCheck::kValid:
            break;
    }
    return &body;
}

void reject_too_deep(xHttpResponse& response) {
    debug_log(2, "JSON body nested deeper than %d levels\n", kMaxJsonDepth);
    response.header.SetStatusCode(kStatusBadRequest);
}

void reject_not_json(xHttpResponse& response, const rapidjson::ParseResult& result, size_t size,
                     BodyMessages messages) {
    debug_log(2,
              messages == BodyMessages::kLogin ? "Failed parsing JSON\n['%d', offset:%d/%d]!\n"
                                               : "failed parsing JSON\n['%d', offset:%d/%d]!\n",
              static_cast<int>(result.Code()), static_cast<int>(result.Offset()),
              static_cast<int>(size));
    response.header.SetStatusCode(kStatusBadRequest);
}

bool parse_json_body(const xHttpRequest& request, xHttpResponse& response, rapidjson::Document& doc,
                     BodyMessages messages) {
    const std::string* body = decoded_json_body(request, response, messages);
    if (body == nullptr) {
        return false;
    }
    // The parser's stack grows with the nesting, on the heap: a body of
    // nothing but "[" would take many times its own size before failing. A
    // body the server found valid on arrival is within the depth already.
    if (request.GetJsonCheck() != JsonBodyCheck::kValid &&
        !json_depth_within(*body, kMaxJsonDepth)) {
        reject_too_deep(response);
        return false;
    }
    parse_json_text(*body, doc);
    if (doc.HasParseError()) {
        reject_not_json(response, doc, body->size(), messages);
        return false;
    }
    return true;
}

bool read_json_request(const xHttpRequest& request, xHttpResponse& response, int access_level,
                       rapidjson::Document& doc) {
    return authenticate_route(request, response, access_level) &&
           parse_json_body(request, response, doc);
}

bool get_string_member(const rapidjson::Value& object, const char* name, std::string& out) {
    if (!object.IsObject()) {
        return false;
    }
    auto it = object.FindMember(name);
    if (it == object.MemberEnd() || !it->value.IsString()) {
        return false;
    }
    const char* text = it->value.GetString();
    const size_t length = it->value.GetStringLength();
    // A text of many MiB is looked at and copied in pieces.
    for (size_t at = 0; at < length; at += kCopyPieceBytes) {
        if (at > 0) {
            handler_checkpoint();
        }
        if (std::memchr(text + at, '\0', std::min(kCopyPieceBytes, length - at)) != nullptr) {
            return false;
        }
    }
    out.clear();
    append_in_pieces(out, text, length);
    return true;
}

bool get_int32_member(const rapidjson::Value& object, const char* name, int32_t& out) {
    if (!object.IsObject()) {
        return false;
    }
    auto it = object.FindMember(name);
    if (it == object.MemberEnd() || !it->value.IsInt()) {
        return false;
    }
    out = it->value.GetInt();
    return true;
}

bool get_uint32_member(const rapidjson::Value& object, const char* name, uint32_t& out) {
    if (!object.IsObject()) {
        return false;
    }
    auto it = object.FindMember(name);
    if (it == object.MemberEnd() || !it->value.IsUint()) {
        return false;
    }
    out = it->value.GetUint();
    return true;
}

bool utf8_valid_or_repaired(const char* text, size_t length, std::string& repaired) {
    constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD
    bool repairing = false;
    CheckpointEvery checkpoints(kScanPieceBytes);
    for (size_t at = 0; at < length;) {
        const size_t limit = std::min(length, at + static_cast<size_t>(kScanPieceBytes));
        const gchar* stop = nullptr;
        const bool valid = g_utf8_validate(text + at, static_cast<gssize>(limit - at), &stop);
        const size_t end = valid ? limit : static_cast<size_t>(stop - text);
        if (repairing) {
            repaired.append(text + at, end - at);
        }
        // A character the piece's end cuts is checked again whole in the
        // next piece (a character takes at most 4 bytes).
        const bool cut = !valid && limit < length && end + 4 > limit;
        if (!valid && !cut) {
            if (!repairing) {
                repairing = true;
                repaired.assign(text, end);
            }
            repaired.append(kReplacement, sizeof kReplacement - 1);
        }
        const size_t next = valid || cut ? end : end + 1;
        checkpoints.Count(static_cast<int64_t>(next - at));
        at = next;
    }
    return !repairing;
}

namespace {

template <typename Writer>
void write_valid_text(Writer& writer, const std::string& text) {
    const size_t length = c_length_in_pieces(text);
    std::string repaired;
    if (utf8_valid_or_repaired(text.data(), length, repaired)) {
        writer.String(text.data(), static_cast<rapidjson::SizeType>(length));
        return;
    }
    writer.String(repaired.data(), static_cast<rapidjson::SizeType>(repaired.size()));
}

}  // namespace

void write_json_text(JsonWriter& writer, const std::string& text) {
    write_valid_text(writer, text);
}

void write_json_text(ReplyJsonWriter& writer, const std::string& text) {
    write_valid_text(writer, text);
}

void write_json_member(JsonWriter& writer, const char* key, const std::string& text) {
    writer.Key(key);
    write_valid_text(writer, text);
}

void write_json_member(ReplyJsonWriter& writer, const char* key, const std::string& text) {
    writer.Key(key);
    write_valid_text(writer, text);
}

void answer_failed_write(xHttpResponse& response) {
    const bool full = is_out_of_room(take_write_failure());
    if (full) {
        debug_log(2, "The disk is full\n");
    }
    response.header.SetStatusCode(full ? kStatusUnavailable : kStatusServerError);
}

void reject_parameters(xHttpResponse& response, BodyMessages messages) {
    debug_log(2,
              messages == BodyMessages::kLogin ? "Invalid parameters\n" : "invalid parameters\n");
    response.header.SetStatusCode(kStatusBadRequest);
}

std::string get_accept_encoding(const xHttpRequest& request) {
    std::string value;
    request.header.GetHeader("Accept-Encoding", value, false);
    return value;
}

bool reply_is_gzip_coded(const xHttpRequest& request) {
    return accepts_gzip(get_accept_encoding(request));
}

void refuse_work_too_large(xHttpResponse& response, int64_t bytes, int64_t largest) {
    debug_log(3, "A reply's work of %lld bytes could never have its room (%lld), answering 413\n",
              static_cast<long long>(bytes), static_cast<long long>(largest));
    response.header.SetStatusCode(kStatusRequestTooLarge);
    response.SetBody(work_too_large_text(largest));
}

void refuse_for_reply_room(xHttpResponse& response, int64_t bytes) {
    debug_log(3, "No memory came for a reply of %lld bytes, answering 503\n",
              static_cast<long long>(bytes));
    response.header.SetStatusCode(kStatusUnavailable);
}

void set_json_reply(const xHttpRequest& request, xHttpResponse& response, std::string json) {
    if (response.header.GetStatusCode() != kStatusOk) {
        return;  // answered as failed while the reply was made
    }
    response.SetEncodedBody(std::move(json), get_accept_encoding(request));
    response.header.AddContentType("application/json");
}
