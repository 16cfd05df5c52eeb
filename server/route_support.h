#pragma once

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstdint>
#include <string>

#include "net/reply_text.h"

class xHttpRequest;
class xHttpResponse;

// The steps every route handler shares: the session check, the JSON body and
// its members, and the JSON reply. Failures are reported to the client by the
// status code alone; the texts go to the log.

// Reply statuses the routes answer with.
constexpr int kStatusOk = 200;
constexpr int kStatusCreated = 201;
constexpr int kStatusBadRequest = 400;
constexpr int kStatusUnauthorized = 401;
constexpr int kStatusForbidden = 403;
constexpr int kStatusNotFound = 404;
constexpr int kStatusServerError = 500;
// The server cannot serve the request now (a document it cannot open for
// want of descriptors or memory, no room for a download's copy); nothing was
// done.
constexpr int kStatusUnavailable = 503;
constexpr int kStatusRequestTooLarge = 413;

// Access levels of authenticate_request.
constexpr int kAccessSession = 1;  // any live session
constexpr int kAccessAdmin = 2;    // the admin session (latest "admin" login)

// True when the request's "Auth" header names a live session (the admin
// session at kAccessAdmin); refreshes the session's last use. Uses only the
// session table, never the shared-state mutex.
bool authenticate_request(const xHttpRequest& request, int access_level);

// authenticate_request, answering 401 when it fails (logged as "invalid admin
// credentials" at kAccessAdmin). False once answered.
bool authenticate_route(const xHttpRequest& request, xHttpResponse& response, int access_level);

// The user id of the request's session, -1 without one; does not refresh it.
int get_request_user_id(const xHttpRequest& request);

// Log texts of the body steps: the login route writes them capitalised.
enum class BodyMessages { kRoute, kLogin };

// Deepest nesting of arrays and objects a JSON body may have (the server's
// check on arrival uses the same).
constexpr int kMaxJsonDepth = 64;

// True when no array or object in |text| (up to its first NUL byte, where the
// parser stops too) lies more than |max_depth| levels deep. Brackets inside
// strings do not count. Reads the text once, allocates nothing and stops at
// the first level too deep; on text that is not JSON the count is made as if
// it were, which the parser then refuses anyway.
bool json_depth_within(const std::string& text, int max_depth);

// Parses |text| up to its first NUL byte as one JSON document of valid UTF-8
// into |doc| (doc.HasParseError() tells the outcome), never reading beyond
// the text. Nesting is not limited here: callers check json_depth_within
// first.
void parse_json_text(const std::string& text, rapidjson::Document& doc);

// The decoded body (gunzipped when the request says so); null after logging
// and setting 400 on |response| when it is empty, does not decode, or the
// server's check on arrival found it nested deeper than kMaxJsonDepth or no
// JSON (logged as reject_too_deep and reject_not_json log).
const std::string* decoded_json_body(const xHttpRequest& request, xHttpResponse& response,
                                     BodyMessages messages = BodyMessages::kRoute);

// The 400 answers of a body that nests deeper than kMaxJsonDepth, and of one
// that is no JSON (|result| the parser's, |size| the body's), with their log
// lines.
void reject_too_deep(xHttpResponse& response);
void reject_not_json(xHttpResponse& response, const rapidjson::ParseResult& result, size_t size,
                     BodyMessages messages = BodyMessages::kRoute);

// The decoded body (gunzipped when the request says so) parsed as one JSON
// document into |doc|. False after logging and setting 400 on |response|
// when the body is empty, does not decode, nests deeper than kMaxJsonDepth
// (checked before the parser allocates anything), is not valid JSON or not
// valid UTF-8.
bool parse_json_body(const xHttpRequest& request, xHttpResponse& response, rapidjson::Document& doc,
                     BodyMessages messages = BodyMessages::kRoute);

// authenticate_route, then parse_json_body into |doc|. False once answered.
bool read_json_request(const xHttpRequest& request, xHttpResponse& response, int access_level,
                       rapidjson::Document& doc);

// Member checks: false when |object| is not an object, or the member is
// missing or of another type. A string must hold no NUL byte (the database
// keeps texts up to their first NUL); an integer must be a JSON integer in
// the signed 32-bit range.
bool get_string_member(const rapidjson::Value& object, const char* name, std::string& out);
bool get_int32_member(const rapidjson::Value& object, const char* name, int32_t& out);
// A JSON integer from 0 to 2^32 - 1 (times in seconds since 1970).
bool get_uint32_member(const rapidjson::Value& object, const char* name, uint32_t& out);

// The JSON writer of the replies (compact, no white space).
using JsonWriter = rapidjson::Writer<rapidjson::StringBuffer>;
// The same, writing straight into the text that becomes the reply body,
// which takes its room as it grows.
using ReplyJsonWriter = rapidjson::Writer<ReplyText>;

// Whether text[0, length) (no NUL byte) is valid UTF-8; when it is not,
// repaired becomes the text with each byte that starts no valid character
// replaced by U+FFFD, as g_utf8_make_valid makes it. Checked in pieces, a
// checkpoint apart.
bool utf8_valid_or_repaired(const char* text, size_t length, std::string& repaired);

// Writes |text| up to its first NUL byte as a JSON string. Texts of stored
// documents come from uploads: bytes that are not valid UTF-8 are written
// as U+FFFD, so the reply is always valid JSON.
void write_json_text(JsonWriter& writer, const std::string& text);
void write_json_text(ReplyJsonWriter& writer, const std::string& text);
// The member name, then write_json_text of |text|.
void write_json_member(JsonWriter& writer, const char* key, const std::string& text);
void write_json_member(ReplyJsonWriter& writer, const char* key, const std::string& text);

// Answers a write to storage that failed (a save, an upload): 503 when the
// disk or a quota was full, which passes (the client may send it again
// later), else 500. Each handler run starts with no failure noted
// (disk_room.h).
void answer_failed_write(xHttpResponse& response);

// Logs "invalid parameters" and answers 400 (a member missing or mistyped).
void reject_parameters(xHttpResponse& response, BodyMessages messages = BodyMessages::kRoute);

// |json| as the reply body, gzip-coded when the request's
// Accept-Encoding value is exactly "gzip", with Content-Type
// "application/json". Nothing when the reply's status is no longer 200: it
// was answered as failed while its text was made. Pass a large reply with
// std::move: it is kept, not copied, and sent as it is.
void set_json_reply(const xHttpRequest& request, xHttpResponse& response, std::string json);

// The request's Accept-Encoding value, "" when absent.
std::string get_accept_encoding(const xHttpRequest& request);

// Whether set_json_reply (and set_html_reply) gzip-code the request's reply.
bool reply_is_gzip_coded(const xHttpRequest& request);
// Answers 503: no memory came to build the reply in (logged).
void refuse_for_reply_room(xHttpResponse& response, int64_t bytes);
// 413 for work of bytes that could never have its room (largest at most,
// xHttpRequest::LargestWork), naming the limit.
void refuse_work_too_large(xHttpResponse& response, int64_t bytes, int64_t largest);
