// The reading note routes: they change neither the document nor its file.

#include <mutex>
#include <string>

#include "document/note_document.h"
#include "foundation/debug_log.h"
#include "net/http_message.h"
#include "server/document_request.h"
#include "server/note_html.h"
#include "server/note_routes.h"
#include "server/open_documents.h"
#include "server/route_support.h"
#include "server/server_state.h"

namespace {

// The writer failed (out of memory): nothing half-written is sent.
void answer_export_failed(xHttpResponse& response) {
    debug_log(2, "failed writing note HTML\n");
    response.header.SetStatusCode(500);
}

}  // namespace

void handle_document_note(xSSLSocket&, xHttpRequest& request, xHttpResponse& response) {
    rapidjson::Document json;
    NoteSelector selector;
    if (!read_note_request(request, response, json, selector)) {
        return;
    }
    std::string text;
    {
        std::lock_guard<std::mutex> lock(server_state().mutex);
        std::string path;
        NoteDocument* doc =
            open_document_by_id(selector.document.id, selector.document.password, path, response);
        if (doc == nullptr) {
            return;
        }
        const int index = find_note_or_answer(*doc, selector.note_id, response, 404, true);
        if (index < 0) {
            return;
        }
        KeepClonesScope keep_clones(*doc);
        if (!export_note_html(*doc, index, false, true, text)) {
            answer_export_failed(response);
            return;
        }
    }
    set_html_reply(request, response, text);
}

void handle_document_note_properties(xSSLSocket&, xHttpRequest& request, xHttpResponse& response) {
    rapidjson::Document json;
    NoteSelector selector;
    if (!read_note_request(request, response, json, selector)) {
        return;
    }
    std::string text;
    {
        std::lock_guard<std::mutex> lock(server_state().mutex);
        std::string path;
        NoteDocument* doc =
            open_document_by_id(selector.document.id, selector.document.password, path, response);
        if (doc == nullptr) {
            return;
        }
        const int index = find_note_or_answer(*doc, selector.note_id, response, 404, true);
        if (index < 0) {
            return;
        }
        // A database load leaves the links out, and with them the title link.
        const NoteNode& stored =
            *doc->GetNode(index, doc->GetDynamicFormat() ? kFieldLinks : 0, false);
        // The properties travel as a note of a document of its own, under a new
        // ID, without text and attachments.
        NoteDocument copy;
        const int copy_index = copy.InsertNote("", -1);
        NoteNode& note = copy.notes[copy_index];
        note.CopyData(stored);
        note.rich_text.Clear();
        note.attachments.clear();
        note.has_attachments = false;
        KeepClonesScope keep_clones(copy);
        if (!export_note_html(copy, copy_index, false, true, text)) {
            answer_export_failed(response);
            return;
        }
    }
    set_html_reply(request, response, text);
}

void handle_document_branch(xSSLSocket&, xHttpRequest& request, xHttpResponse& response) {
    rapidjson::Document json;
    NoteSelector selector;
    if (!read_note_request(request, response, json, selector)) {
        return;
    }
    std::string text;
    {
        std::lock_guard<std::mutex> lock(server_state().mutex);
        std::string path;
        NoteDocument* doc =
            open_document_by_id(selector.document.id, selector.document.password, path, response);
        if (doc == nullptr) {
            return;
        }
        const int index = doc->GetIdxFromID(selector.note_id);
        if (index < 0) {
            debug_log(2, "note not found\n");
            response.header.SetStatusCode(404);
            return;
        }
        KeepClonesScope keep_clones(*doc);
        if (!export_branch_html(*doc, index, text)) {
            answer_export_failed(response);
            return;
        }
    }
    set_html_reply(request, response, text);
}

void handle_document_note_title(xSSLSocket&, xHttpRequest& request, xHttpResponse& response) {
    rapidjson::Document json;
    NoteSelector selector;
    if (!read_note_request(request, response, json, selector)) {
        return;
    }
    rapidjson::StringBuffer buffer;
    {
        std::lock_guard<std::mutex> lock(server_state().mutex);
        std::string path;
        NoteDocument* doc =
            open_document_by_id(selector.document.id, selector.document.password, path, response);
        if (doc == nullptr) {
            return;
        }
        const int index = find_note_or_answer(*doc, selector.note_id, response, 400);
        if (index < 0) {
            return;
        }
        JsonWriter writer(buffer);
        writer.StartObject();
        write_json_member(writer, "title", doc->notes[index].title);
        writer.EndObject();
    }
    set_json_reply(request, response, std::string(buffer.GetString(), buffer.GetSize()));
}
