#include "server/tree_route.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "document/note_document.h"
#include "foundation/handler_turn.h"
#include "net/http_message.h"
#include "server/document_request.h"
#include "server/locked_document.h"
#include "server/reply_in_room.h"
#include "server/route_support.h"

namespace {

// What the reply text takes room for first: about what a note takes (IDs,
// hashes, a title) per note and the frame around the notes. Longer texts
// make it grow once or twice.
constexpr size_t kNoteBytesGuess = 200;
constexpr size_t kFrameBytesGuess = 64;
// Notes written between two of a worker's checkpoints.
constexpr int kNotesPerCheckpoint = 1024;

void write_attachments(ReplyJsonWriter& writer, const NoteNode& note) {
    writer.Key("attachments");
    writer.StartArray();
    for (size_t i = 0; i < note.attachments.size(); ++i) {
        const AttachmentInfo& attachment = note.attachments[i];
        writer.StartObject();
        writer.Key("idx");
        writer.Int(static_cast<int>(i));
        write_json_member(writer, "name", attachment.title);
        writer.Key("size");
        writer.Int(attachment.size);
        write_json_member(writer, "hash", attachment.hash);
        write_json_member(writer, "code", attachment.code);
        writer.EndObject();
    }
    writer.EndArray();
}

}  // namespace

void write_document_tree(NoteDocument& doc, ReplyText& text) {
    const bool database = doc.GetDynamicFormat() != nullptr;
    text.Reserve(static_cast<size_t>(doc.GetNoteCount()) * kNoteBytesGuess + kFrameBytesGuess);
    ReplyJsonWriter writer(text);
    writer.StartObject();
    write_json_member(writer, "title", doc.title);
    writer.Key("notes");
    writer.StartArray();
    for (int i = 0; i < doc.GetNoteCount() && !text.Refused(); ++i) {
        if (i % kNotesPerCheckpoint == kNotesPerCheckpoint - 1) {
            // Between notes: a large tree takes its turns with the other
            // handlers.
            handler_checkpoint();
        }
        NoteNode& note = doc.notes[i];
        if (database && note.has_attachments) {
            // A database load reads only whether a note has attachments.
            doc.GetNode(i, kFieldAttachmentList, false);
        }
        writer.StartObject();
        write_json_member(writer, "id", note.id);
        write_json_member(writer, "pid", note.parent_id);
        writer.Key("pos");
        writer.Int(note.position);
        write_json_member(writer, "cloneof", note.clone_source_id);
        writer.Key("modified");
        writer.Uint(static_cast<uint32_t>(note.date_modified));
        write_json_member(writer, "title", note.title);
        write_json_member(writer, "hash", note.html_hash);
        write_attachments(writer, note);
        writer.EndObject();
        if (database && note.has_attachments) {
            // The database keeps the list; memory keeps what the load left.
            std::vector<AttachmentInfo>().swap(note.attachments);
        }
    }
    writer.EndArray();
    writer.EndObject();
}

void handle_document_tree(xSSLSocket&, xHttpRequest& request, xHttpResponse& response) {
    rapidjson::Document json;
    if (!read_document_request(request, response, json)) {
        return;
    }
    DocumentSelector selector;
    if (!get_document_selector(json, selector)) {
        reject_parameters(response);
        return;
    }
    std::string reply;
    const bool built = build_in_room(request, response, [&] {
        LockedDocument open(request, selector, response);
        if (open.doc() == nullptr) {
            return RoomTry::Answered();
        }
        ReplyText text(request);
        write_document_tree(*open.doc(), text);
        return text_try(text, reply);
    });
    set_json_reply_in_room(request, response, built, std::move(reply));
}
