// The reading note routes: they change neither the document nor its file.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "document/note_document.h"
#include "foundation/debug_log.h"
#include "net/http_message.h"
#include "server/document_formats.h"
#include "server/document_request.h"
#include "server/locked_document.h"
#include "server/note_html.h"
#include "server/note_read_cost.h"
#include "server/note_routes.h"
#include "server/reply_in_room.h"
#include "server/route_support.h"

namespace {

// The HTML of note |index| of |doc| alone (without attachments) or, with
// |branch|, with all its descendants. A clone whose source is not written
// stays a clone. False after answering 500 when the writer failed (out of
// memory): nothing half-written is sent.
bool export_html(NoteDocument& doc, int index, bool branch, std::string& text,
                 xHttpResponse& response) {
    KeepClonesScope keep_clones(doc);
    const bool written = branch ? export_branch_html(doc, index, text)
                                : export_note_html(doc, index, false, true, text);
    if (!written) {
        debug_log(2, "failed writing note HTML\n");
        response.header.SetStatusCode(kStatusServerError);
    }
    return written;
}

// The properties of note |index| of |doc| as the HTML of a note of a
// document of its own, under a new ID, without text and attachments.
bool export_properties_html(NoteDocument& doc, int index, std::string& text,
                            xHttpResponse& response) {
    // A database load leaves the links out, and with them the title link.
    const NoteNode& stored = *doc.GetNode(index, doc.GetDynamicFormat() ? kFieldLinks : 0, false);
    NoteDocument copy;
    const int copy_index = copy.InsertNote("", -1);
    NoteNode& note = copy.notes[copy_index];
    note.CopyData(stored);
    note.rich_text.Clear();
    note.attachments.clear();
    note.has_attachments = false;
    return export_html(copy, copy_index, false, text, response);
}

// The reply text of note |index| of the open document, made by |make| in
// the room taken for it; on a loop, a reply the client takes gzip-coded
// that would cost the loop too much passes on.
template <typename Make>
bool write_note_reply(xHttpRequest& request, LockedDocument& open, int index, int64_t cost,
                      std::string& text, Make make) {
    const bool made = make(*open.doc(), index, text);
    release_fetched_note(*open.doc(), index);
    if (made && request.OnLoop() && reply_is_gzip_coded(request) &&
        cost + loop_gzip_cost(text.size()) > kLoopReadCost) {
        request.PassToWorker();  // long to compress: not on the loop
        return false;
    }
    return made;
}

// The common steps of the reading routes: the request's selector, then,
// under the lock, the document opened and the note found (|missing| when
// the document has none, with the count text of |missing_count_text|) and
// the reply text made by |make|(document, note index, text), which answers
// itself when it gives false; |make| writes the note's |parts|. True when
// |text| is to be sent; it is sent after the lock is released.
//
// The reply's room in memory is taken before it is made, from its size
// counted under the lock (note_reply_bytes): at once, or else waited for
// with the lock released and the note found again (build_in_room). A
// gzip-coded copy's room is taken once the text is made, beside it
// (set_html_reply_in_room).
//
// On a loop the read runs only while its whole cost stays within
// kLoopReadCost (note_read_cost.h): the body's parse, counted from its size
// before anything is parsed, the writing of the note, counted before it is
// written, and the gzip coding of a reply the client takes so, counted from
// the text once written (a passed read has cost the loop at most the limit).
// Past it, or without room at once, the read passes on to the workers,
// under its user's share.
template <typename Make>
bool make_note_reply(xHttpRequest& request, xHttpResponse& response, int missing,
                     bool missing_count_text, int parts, std::string& text, Make make) {
    const bool on_loop = request.OnLoop();
    int64_t cost = 0;
    if (on_loop) {
        cost = loop_body_cost(request.GetBody().size());
        if (cost > kLoopReadCost) {
            request.PassToWorker();  // long to parse: not on the loop
            return false;
        }
    }
    rapidjson::Document json;
    NoteSelector selector;
    if (!read_note_request(request, response, json, selector)) {
        return false;
    }
    return build_in_room(request, response, [&] {
        LockedDocument open(request, selector.document, response);
        const int index = open.FindNote(selector.note_id, missing, missing_count_text);
        if (index >= 0 && on_loop) {
            const int64_t writing = note_read_cost(*open.doc(), index, parts, kLoopReadCost - cost);
            if (writing > kLoopReadCost - cost) {
                request.PassToWorker();  // long to write: not on the loop
                return RoomTry::Answered();
            }
            cost += writing;
            if (reply_is_gzip_coded(request) &&
                loop_gzip_cost(static_cast<size_t>(
                    note_reply_least_bytes(*open.doc(), index, parts))) > kLoopReadCost - cost) {
                request.PassToWorker();  // long to compress, surely: not written here
                return RoomTry::Answered();
            }
        }
        if (index < 0) {
            return RoomTry::Answered();
        }
        const int64_t bytes = note_reply_bytes(*open.doc(), index, parts);
        if (!request.TakeReplyRoom(bytes, false)) {
            return RoomTry::Wants(bytes);
        }
        return write_note_reply(request, open, index, cost, text, make) ? RoomTry::Built()
                                                                        : RoomTry::Answered();
    });
}

}  // namespace

void handle_document_note(xSSLSocket&, xHttpRequest& request, xHttpResponse& response) {
    std::string text;
    const bool built = make_note_reply(request, response, kStatusNotFound, true, kReadContent, text,
                                       [&](NoteDocument& doc, int index, std::string& out) {
                                           return export_html(doc, index, false, out, response);
                                       });
    set_html_reply_in_room(request, response, built, std::move(text));
}

void handle_document_note_properties(xSSLSocket&, xHttpRequest& request, xHttpResponse& response) {
    std::string text;
    const bool built = make_note_reply(request, response, kStatusNotFound, true, kReadProperties,
                                       text, [&](NoteDocument& doc, int index, std::string& out) {
                                           return export_properties_html(doc, index, out, response);
                                       });
    set_html_reply_in_room(request, response, built, std::move(text));
}

namespace {

// Under the lock, the HTML of the branch at |selector| written into |text|
// after its room was taken (branch_reply_bytes).
RoomTry write_branch_reply(xHttpRequest& request, xHttpResponse& response,
                           const NoteSelector& selector, std::string& text) {
    LockedDocument open(request, selector.document, response);
    if (open.doc() == nullptr) {
        return RoomTry::Answered();
    }
    const int index = open.doc()->GetIdxFromID(selector.note_id);
    if (index < 0) {
        debug_log(2, "note not found\n");
        response.header.SetStatusCode(kStatusNotFound);
        return RoomTry::Answered();
    }
    std::vector<std::string> ids;
    open.doc()->CollectBranchIDs(index, ids, true);
    const int64_t bytes = branch_reply_bytes(*open.doc(), ids);
    if (!request.TakeReplyRoom(bytes, false)) {
        return RoomTry::Wants(bytes);
    }
    const bool written = export_html(*open.doc(), index, true, text, response);
    if (open.doc()->GetDynamicFormat() != nullptr) {
        for (const std::string& id : ids) {
            release_fetched_note(*open.doc(), open.doc()->GetIdxFromID(id));
        }
    }
    return written ? RoomTry::Built() : RoomTry::Answered();
}

}  // namespace

void handle_document_branch(xSSLSocket&, xHttpRequest& request, xHttpResponse& response) {
    rapidjson::Document json;
    NoteSelector selector;
    if (!read_note_request(request, response, json, selector)) {
        return;
    }
    std::string text;
    const bool built = build_in_room(
        request, response, [&] { return write_branch_reply(request, response, selector, text); });
    set_html_reply_in_room(request, response, built, std::move(text));
}

void handle_document_note_title(xSSLSocket&, xHttpRequest& request, xHttpResponse& response) {
    std::string text;
    if (make_note_reply(request, response, kStatusBadRequest, false, kReadTitle, text,
                        [](NoteDocument& doc, int index, std::string& out) {
                            rapidjson::StringBuffer buffer;
                            JsonWriter writer(buffer);
                            writer.StartObject();
                            write_json_member(writer, "title", doc.notes[index].title);
                            writer.EndObject();
                            out.assign(buffer.GetString(), buffer.GetSize());
                            return true;
                        })) {
        set_json_reply(request, response, text);
    }
}
