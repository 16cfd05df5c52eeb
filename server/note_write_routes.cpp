// The writing note routes. Each changes the open copy of a stored document
// and saves it before it answers; a database format gets the changed parts
// of the note written into its open transaction first, which the save then
// commits. When any of that fails the open copy is discarded, so that the
// change answered 500 is neither kept in memory nor saved by a later request.

#include <cstdint>
#include <string>

#include "document/note_document.h"
#include "foundation/debug_log.h"
#include "net/http_message.h"
#include "net/work_pieces.h"
#include "server/document_request.h"
#include "server/locked_document.h"
#include "server/note_html.h"
#include "server/note_routes.h"
#include "server/route_support.h"
#include "server/server_state.h"

namespace {

// The parts of a note each route writes into a database format.
constexpr int kNoteWriteFields = kFieldText | kFieldPictures | kFieldLinks | kFieldProperties |
                                 kFieldFormatting | kFieldAnchors;  // 0x20d9
// Everything the properties route takes over: the note properties, task,
// custom properties, tags and the title link (kept with the links). Not the
// pictures: the route never loaded them, and writing them would delete them.
constexpr int kPropertiesWriteFields =
    kFieldProperties | kFieldTask | kFieldCustomProperties | kFieldTags | kFieldLinks;
constexpr int kMoveFields = kFieldProperties | kFieldTreePosition;  // 0x140

// Writes |fields| of |note| into a database format's open transaction;
// nothing for the file formats, which save the whole document. False after
// discarding the document and answering 500.
bool write_note_parts(LockedDocument& open, NoteNode& note, int fields) {
    FormatIO_DynamicBase* database = open.doc()->GetDynamicFormat();
    if (database == nullptr) {
        return true;
    }
    std::string error;
    if (database->UpdateNode(note, fields, false, &error)) {
        return true;
    }
    debug_log(2, "failed writing note %s: %s\n", note.id.c_str(), error.c_str());
    open.Discard();
    return false;
}

// The properties of "/document/note/properties/write", from the note read
// out of the client's HTML.
void take_over_properties(NoteNode& note, const NoteNode& from) {
    note.custom_properties = from.custom_properties;
    note.finished = from.finished;
    note.read_only = from.read_only;
    note.is_template = from.is_template;
    note.use_custom_text_color = from.use_custom_text_color;
    note.use_custom_bkg_color = from.use_custom_bkg_color;
    note.use_custom_font = from.use_custom_font;
    note.use_custom_note_bkg_color = from.use_custom_note_bkg_color;
    note.custom_text_color = from.custom_text_color;
    note.custom_bkg_color = from.custom_bkg_color;
    note.custom_font = from.custom_font;
    note.custom_note_bkg_color = from.custom_note_bkg_color;
    note.icon_type = from.icon_type;
    note.icon_info = from.icon_info;
    note.date_modified = from.date_modified;
    note.SetTags(from.tags.c_str());
    note.title_link = from.title_link;
    note.task = from.task;
    note.SetSyntaxHighlight(from.syntax_highlight.c_str());
}

// Session, body, the selector and "note", then "data" (a string).
bool read_note_data_request(const xHttpRequest& request, xHttpResponse& response,
                            NoteSelector& selector, std::string& data) {
    rapidjson::Document json;
    if (!read_note_request(request, response, json, selector)) {
        return false;
    }
    if (!get_string_member(json, "data", data)) {
        reject_parameters(response);
        return false;
    }
    return true;
}

// The stored note that the note read out of "data" is for, with its links
// in memory: a database format writes the links whole, the title link with
// them, so a write without them would delete them. |has_note| tells whether
// "data" held a note. Null after answering (the open's status; 400 when
// "data" holds no note or the note is unknown).
NoteNode* note_for_data(LockedDocument& open, const NoteSelector& selector, bool has_note,
                        xHttpResponse& response) {
    if (open.doc() == nullptr) {
        return nullptr;
    }
    if (!has_note) {
        debug_log(2, "failed to parse note data\n");
        response.header.SetStatusCode(kStatusBadRequest);
        return nullptr;
    }
    const int index = open.FindNote(selector.note_id, kStatusBadRequest);
    if (index < 0) {
        return nullptr;
    }
    NoteDocument& doc = *open.doc();
    return doc.GetNode(index, doc.GetDynamicFormat() ? kFieldLinks : 0, false);
}

// The opening of the routes that write a note from "data": session, body,
// the selector and "data", the client's HTML read into a note before the
// document's lock is taken, then |write| under the lock with the stored note
// (note_for_data) and the client's. The client's note is let go after the
// lock is given up. Nothing is written once answered.
void write_note_data(const xHttpRequest& request, xHttpResponse& response,
                     void (*write)(LockedDocument& open, NoteNode& note, NoteNode& parsed)) {
    NoteSelector selector;
    std::string data;
    if (!read_note_data_request(request, response, selector, data)) {
        return;
    }
    // "data" is let go once the note is read from it. The body stays: a
    // handler that waits for the document runs again from it.
    NoteNode parsed;
    const bool has_note = import_note_html(parsed, data, false);
    free_in_pieces(data);
    LockedDocument open(request, selector.document, response);
    NoteNode* stored = note_for_data(open, selector, has_note, response);
    if (stored != nullptr) {
        write(open, *stored, parsed);
    }
}

// "/document/note/write": the text, its time and hashes.
void take_note_text(LockedDocument& open, NoteNode& note, NoteNode& parsed) {
    note.rich_text = std::move(parsed.rich_text);
    note.date_modified = parsed.date_modified;
    note.html_hash = parsed.html_hash;
    note.text_hash = parsed.text_hash;
    debug_log(5, "Wrote note %d length, modified: %u, hash: %s\n", note.rich_text.GetLength(),
              static_cast<uint32_t>(note.date_modified), note.html_hash.c_str());
    if (write_note_parts(open, note, kNoteWriteFields)) {
        open.doc()->SetModified(true);
        open.Save();
    }
}

// "/document/note/properties/write": the properties, the tags registered
// anew.
void take_note_properties(LockedDocument& open, NoteNode& note, NoteNode& parsed) {
    NoteDocument& doc = *open.doc();
    doc.RegisterNoteTags(note, false);
    take_over_properties(note, parsed);
    if (write_note_parts(open, note, kPropertiesWriteFields)) {
        doc.RegisterNoteTags(note, true);
        doc.SetModified(true);
        open.Save();
    }
}

}  // namespace

bool merge_client_branch(NoteDocument& doc, NoteDocument& branch, const std::string& parent_id,
                         int position) {
    // The parent must be a note of the document, and not one of the notes
    // the branch brings: the branch cannot hang below itself.
    if ((!parent_id.empty() && doc.GetIdxFromID(parent_id) < 0) ||
        branch.GetIdxFromID(parent_id) >= 0) {
        return false;
    }
    const int children = doc.ChildCount(parent_id);
    if (position < 0 || position > children) {
        position = children;
    }
    return doc.MergeDocument(branch, parent_id, position, true);
}

void handle_document_note_write(xSSLSocket&, xHttpRequest& request, xHttpResponse& response) {
    write_note_data(request, response, take_note_text);
}

void handle_document_note_properties_write(xSSLSocket&, xHttpRequest& request,
                                           xHttpResponse& response) {
    write_note_data(request, response, take_note_properties);
}

void handle_document_note_move(xSSLSocket&, xHttpRequest& request, xHttpResponse& response) {
    rapidjson::Document json;
    NoteSelector selector;
    if (!read_note_request(request, response, json, selector)) {
        return;
    }
    std::string parent_id;
    int32_t position = 0;
    if (!get_string_member(json, "pid", parent_id) || !get_int32_member(json, "pos", position)) {
        reject_parameters(response);
        return;
    }
    uint32_t modified = 0;
    const bool has_modified = get_uint32_member(json, "modified", modified);

    LockedDocument open(request, selector.document, response);
    if (open.doc() == nullptr) {
        return;
    }
    NoteDocument& doc = *open.doc();
    // A move keeps the note's time unless the client gives one.
    const int before = doc.GetIdxFromID(selector.note_id);
    const int64_t kept_time = before >= 0 ? doc.notes[before].date_modified : 0;
    // The move refuses an unknown note or parent, a parent inside the note's
    // own branch and the place the note already has; it clamps the position
    // and tells a database format of every sibling that moved.
    if (!doc.MoveNode(selector.note_id, parent_id, position)) {
        debug_log(2, "Failed to move note: %s\nDocument note count: %d\n", selector.note_id.c_str(),
                  doc.GetNoteCount());
        response.header.SetStatusCode(kStatusBadRequest);
        return;
    }
    NoteNode& note = doc.notes[doc.GetIdxFromID(selector.note_id)];
    note.date_modified = has_modified ? static_cast<int64_t>(modified) : kept_time;
    if (write_note_parts(open, note, kMoveFields)) {
        open.Save();
    }
}

void handle_document_note_rename(xSSLSocket&, xHttpRequest& request, xHttpResponse& response) {
    rapidjson::Document json;
    NoteSelector selector;
    if (!read_note_request(request, response, json, selector)) {
        return;
    }
    std::string title;
    if (!get_string_member(json, "title", title) || title.empty()) {
        reject_parameters(response);
        return;
    }
    LockedDocument open(request, selector.document, response);
    const int index = open.FindNote(selector.note_id, kStatusBadRequest);
    if (index < 0) {
        return;
    }
    NoteNode& note = open.doc()->notes[index];
    note.SetTitle(title.c_str());
    if (write_note_parts(open, note, kFieldTitle)) {
        open.doc()->SetModified(true);
        open.Save();
    }
}

void handle_document_note_delete(xSSLSocket&, xHttpRequest& request, xHttpResponse& response) {
    rapidjson::Document json;
    if (!read_document_request(request, response, json)) {
        return;
    }
    NoteSelector selector;
    if (!get_document_selector(json, selector.document) ||
        !get_string_member(json, "note", selector.note_id)) {
        debug_log(2, "missing input parameter!\n");
        response.header.SetStatusCode(kStatusBadRequest);
        return;
    }
    const int user_id = get_request_user_id(request);

    LockedDocument open(request, selector.document, response);
    if (open.doc() == nullptr) {
        return;
    }
    NoteDocument& doc = *open.doc();
    const int index = doc.GetIdxFromID(selector.note_id);
    if (index < 0) {
        return;  // already gone: nothing to do
    }
    const int64_t note_time = doc.notes[index].date_modified;
    if (!doc.DeleteNode(selector.note_id)) {
        debug_log(2, "failed to delete note\n");
        response.header.SetStatusCode(kStatusBadRequest);
        return;
    }
    // Only a deletion that reached the file is logged: the compare reports
    // it to other clients. The document's lock is still held, so the log
    // follows the saves of the document in their order.
    if (open.Save()) {
        server_state().storage.LogNoteDelete(user_id, selector.document.id, selector.note_id,
                                             static_cast<int>(static_cast<uint32_t>(note_time)));
    }
}

void handle_document_branch_create(xSSLSocket&, xHttpRequest& request, xHttpResponse& response) {
    rapidjson::Document json;
    if (!read_document_request(request, response, json)) {
        return;
    }
    DocumentSelector selector;
    std::string parent_id;
    int32_t position = 0;
    std::string data;
    if (!get_document_selector(json, selector) || !get_string_member(json, "pid", parent_id) ||
        !get_int32_member(json, "pos", position) || !get_string_member(json, "data", data)) {
        reject_parameters(response);
        return;
    }
    // Read before the document's lock is taken; the branch document goes
    // after the lock is given up.
    NoteDocument branch;
    const bool parsed = import_html_into_document(branch, data, false);
    LockedDocument open(request, selector, response);
    if (open.parked()) {
        return;
    }
    if (open.doc() == nullptr) {
        debug_log(2, "failed to load document file\n");
        response.header.SetStatusCode(kStatusBadRequest);
        return;
    }
    NoteDocument& doc = *open.doc();
    if (!parsed) {
        debug_log(2, "failed to parse branch data\n");
        response.header.SetStatusCode(kStatusBadRequest);
        return;
    }
    debug_log(5, "Merge %d client notes under ('%s',%d)\n", branch.GetNoteCount(),
              parent_id.c_str(), position);
    if (!merge_client_branch(doc, branch, parent_id, position)) {
        debug_log(2, "invalid branch parent: %s\n", parent_id.c_str());
        response.header.SetStatusCode(kStatusBadRequest);
        return;
    }
    debug_log(5, "Note count after merge: %d\n", doc.GetNoteCount());
    open.Save();
}
