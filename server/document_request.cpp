/*
 * Takes a note-level request from session check through JSON body and document selector to the
 * note's index, and sets the HTML reply at the end. Each step that answers a failure itself
 * signals it by its result, and the caller then returns without writing a reply of its own.
 */
#include "server/document_request.h"

#include "document/note_document.h"
#include "foundation/debug_log.h"
#include "net/http_header.h"
#include "net/http_message.h"
#include "server/document_id.h"
#include "server/route_support.h"

bool read_document_request(const xHttpRequest& request, xHttpResponse& response,
                           rapidjson::Document& json) {
    // The session is checked before the body is parsed, so a request without one gets 401 even if
    // its JSON is malformed.
    if (!authenticate_request(request, kAccessSession)) {
        response.header.SetStatusCode(kStatusUnauthorized);
        return false;
    }
    return parse_json_body(request, response, json);
}

bool get_document_selector(const rapidjson::Value& json, DocumentSelector& selector) {
    // Stops at the first member that fails: with a bad password the id is already stored, so the
    // selector is usable only after true.
    return get_document_id_member(json, "id", selector.id) &&
           get_string_member(json, "password", selector.password);
}

bool read_note_request(const xHttpRequest& request, xHttpResponse& response,
                       rapidjson::Document& json, NoteSelector& selector) {
    if (!read_document_request(request, response, json)) {
        return false;
    }
    if (!get_document_selector(json, selector.document) ||
        !get_string_member(json, "note", selector.note_id)) {
        reject_parameters(response);
        return false;
    }
    return true;
}

int find_note_or_answer(NoteDocument& doc, const std::string& note_id, xHttpResponse& response,
                        int status, bool notes_count_text) {
    const int index = doc.GetIdxFromID(note_id);
    // The status is touched only on failure. Callers must test for a negative result before using
    // it as an index into the notes.
    if (index < 0) {
        debug_log(2,
                  notes_count_text ? "Failed to find note: %s\nDocument notes count: %d\n"
                                   : "Failed to find note: %s\nDocument note count: %d\n",
                  note_id.c_str(), doc.GetNoteCount());
        response.header.SetStatusCode(status);
    }
    return index;
}

void set_html_reply(const xHttpRequest& request, xHttpResponse& response, std::string text) {
    if (response.header.GetStatusCode() != kStatusOk) {
        return;  // answered as failed while the reply was made
    }
    response.SetEncodedBody(std::move(text), get_accept_encoding(request));
    response.header.AddContentType("text/html");
}
