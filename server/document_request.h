#pragma once

// Request steps that the note-level routes share: the session and the JSON
// body, the document selector, and the replies that are no JSON object of
// their own.

#include <rapidjson/document.h>

#include <cstdint>
#include <string>

class NoteDocument;
class xHttpRequest;
class xHttpResponse;

// Names the stored document of a note-level request: "id", its DOCUMENTS
// row, and "password", the document password ("" for none).
struct DocumentSelector {
    int32_t id = 0;
    std::string password;
};

// The common steps of a note-level route: a live session (any user), then
// the body parsed as JSON into |json|. False after answering: 401, or 400
// with the body step's log line.
bool read_document_request(const xHttpRequest& request, xHttpResponse& response,
                           rapidjson::Document& json);

// "id" (an integer in the signed 32-bit range) and "password" (a string) of
// |json|, in that order. False when either is missing or mistyped; the
// caller answers 400 with its route's log text.
bool get_document_selector(const rapidjson::Value& json, DocumentSelector& selector);

// A request that names one note of a stored document.
struct NoteSelector {
    DocumentSelector document;
    std::string note_id;  // "note"
};

// read_document_request, then "id", "password" and "note" (a string). False
// after answering; a missing or mistyped member logs "invalid parameters".
bool read_note_request(const xHttpRequest& request, xHttpResponse& response,
                       rapidjson::Document& json, NoteSelector& selector);

// The index of the note with ID |note_id| in |doc|, or -1 after logging
// "Failed to find note: %s\nDocument note count: %d\n" (with "notes count"
// when |notes_count_text|) and setting |status| on |response|.
int find_note_or_answer(NoteDocument& doc, const std::string& note_id, xHttpResponse& response,
                        int status, bool notes_count_text = false);

// |text| as the reply body, gzip-coded when the request's Accept-Encoding
// value is exactly "gzip", with Content-Type "text/html"; nothing when the
// reply's status is no longer 200 (see set_json_reply).
void set_html_reply(const xHttpRequest& request, xHttpResponse& response, std::string text);
