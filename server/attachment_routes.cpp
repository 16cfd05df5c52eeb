#include "server/attachment_routes.h"

#include <algorithm>
#include <string>
#include <utility>

#include "document/note_document.h"
#include "foundation/debug_log.h"
#include "net/http_header.h"
#include "net/http_message.h"
#include "net/reply_text.h"
#include "net/work_pieces.h"
#include "server/attachment_data.h"
#include "server/attachment_lookup.h"
#include "server/document_request.h"
#include "server/locked_document.h"
#include "server/reply_in_room.h"
#include "server/route_support.h"
#include "server/server_state.h"

namespace {

// Characters of a base64 line before its CR LF (encode_attachment_data),
// which the reply writes as four.
constexpr size_t kLineChars = 72;

// The members naming one attachment: "pos", and "code" when it is a string.
struct AttachmentSelector {
    NoteSelector note;
    int32_t position = 0;
    std::string code;
};

bool read_attachment_request(const xHttpRequest& request, xHttpResponse& response,
                             rapidjson::Document& json, AttachmentSelector& selector) {
    if (!read_note_request(request, response, json, selector.note)) {
        return false;
    }
    if (!get_int32_member(json, "pos", selector.position)) {
        reject_parameters(response);
        return false;
    }
    // Optional: taken only when it is a string.
    get_string_member(json, "code", selector.code);
    return true;
}

// The note worked on in the locked document: a clone's source, whose
// attachment list a database format has loaded (without the data). Null
// after answering (the open's status, or 400 for an unknown note).
NoteNode* attachment_note(LockedDocument& locked, const std::string& note_id) {
    const int index = locked.FindNote(note_id, kStatusBadRequest);
    if (index < 0) {
        return nullptr;
    }
    NoteNode* note = locked.doc()->ResolveClone(index, nullptr);
    if (FormatIO_DynamicBase* dynamic = locked.doc()->GetDynamicFormat()) {
        dynamic->FetchNodeInfo(*note, kFieldAttachmentList);
    }
    return note;
}

// The position named by |selector| in |note|'s list; -1 after answering 400
// when it lies outside the list.
int attachment_position(const AttachmentSelector& selector, const NoteNode& note,
                        xHttpResponse& response) {
    const int count = static_cast<int>(note.attachments.size());
    const int by_code = find_attachment_by_code(note.attachments, selector.code);
    const int position = by_code >= 0 ? by_code : selector.position;
    if (position < 0 || position >= count) {
        debug_log(2, "Failed to find attachment %d (total attachments: %d)\n", position, count);
        response.header.SetStatusCode(kStatusBadRequest);
        return -1;
    }
    return position;
}

// The note (attachment_note) and the |position| of the attachment |selector|
// names in its list; null after answering.
NoteNode* selected_attachment(LockedDocument& locked, const AttachmentSelector& selector,
                              xHttpResponse& response, int& position) {
    NoteNode* note = attachment_note(locked, selector.note.note_id);
    if (note == nullptr) {
        return nullptr;
    }
    position = attachment_position(selector, *note, response);
    return position < 0 ? nullptr : note;
}

// How much of a client's text the log shows.
constexpr size_t kLogExcerptBytes = 100;

// The first kLogExcerptBytes of a client's text for the log, control
// characters shown as "?".
std::string log_excerpt(const std::string& text) {
    std::string excerpt = text.substr(0, kLogExcerptBytes);
    std::replace_if(
        excerpt.begin(), excerpt.end(),
        [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }, '?');
    return excerpt;
}

// Decodes the request's base64 |data| into |attachment|, whose size becomes
// the data's. False after answering 400 when the data does not decode or
// holds no byte: an empty text is refused as one that decodes to nothing
// ("==="), since an attachment without bytes cannot be stored as one (the
// HTML formats read it back as a link).
bool take_attachment_data(std::string data, AttachmentInfo& attachment, xHttpResponse& response) {
    const size_t text_length = data.size();
    const std::string excerpt = log_excerpt(data);
    if (!decode_attachment_data(std::move(data), attachment.data) || attachment.data.empty()) {
        debug_log(2, "Attachment failed to decode data: %s...\n", excerpt.c_str());
        response.header.SetStatusCode(kStatusBadRequest);
        return false;
    }
    debug_log(5, "Attachment base64 len=%zu, decoded len=%zu\n", text_length,
              attachment.data.size());
    // The size is the data's: a client's other figure would be answered
    // back by later reads while the file formats store the data whole.
    // (The decoder takes at most 2^31 - 2 characters, so the length fits.)
    if (static_cast<size_t>(attachment.size) != attachment.data.size()) {
        debug_log(4, "Attachment size %d differs from its data (%zu bytes): the data's is kept\n",
                  attachment.size, attachment.data.size());
        attachment.size = static_cast<int>(attachment.data.size());
    }
    return true;
}

// What reading |stored| and making its reply holds at its peak: the data,
// then its base64 text twice (the text, and the reply written from it). A
// gzip-coded copy's room is taken beside the reply once it is made.
int64_t attachment_reply_bytes(const AttachmentInfo& stored) {
    const int64_t data = std::max<int64_t>(stored.size, static_cast<int64_t>(stored.data.size()));
    const int64_t text = (data + 2) / 3 * 4;
    return data + 2 * text + static_cast<int64_t>(stored.title.size() + stored.hash.size()) + 4096;
}

// A copy of the attachment at |position| of |note| with its data (loaded
// for this reply only from a database: the open document does not grow
// with every attachment read).
void copy_attachment(LockedDocument& locked, NoteNode& note, int position,
                     AttachmentInfo& attachment) {
    AttachmentInfo& stored = note.attachments[static_cast<size_t>(position)];
    if (FormatIO_DynamicBase* dynamic = locked.doc()->GetDynamicFormat()) {
        dynamic->FetchNodeAttachment(note, position);
        std::string data;
        data.swap(stored.data);
        attachment = stored;
        attachment.data = std::move(data);
        return;
    }
    // All but the data, then the data in pieces: it may be large. The
    // stored data goes back whatever happens.
    {
        struct PutBack {
            std::string& taken;
            std::string& place;
            ~PutBack() { place.swap(taken); }
        };
        std::string data;
        data.swap(stored.data);
        const PutBack put_back{data, stored.data};
        attachment = stored;
    }
    append_in_pieces(attachment.data, stored.data.data(), stored.data.size());
}

// Under the lock, the selected attachment copied into |attachment|, after
// its reply's room was taken: at once, or else waited for with the lock
// released and the attachment found again. False when answered.
bool read_attachment(xHttpRequest& request, xHttpResponse& response,
                     const AttachmentSelector& selector, AttachmentInfo& attachment) {
    return build_in_room(request, response, [&] {
        LockedDocument locked(request, selector.note.document, response);
        int position = -1;
        NoteNode* note = selected_attachment(locked, selector, response, position);
        if (note == nullptr) {
            return RoomTry::Answered();
        }
        const int64_t bytes =
            attachment_reply_bytes(note->attachments[static_cast<size_t>(position)]);
        if (!request.TakeReplyRoom(bytes, false)) {
            return RoomTry::Wants(bytes);
        }
        copy_attachment(locked, *note, position, attachment);
        return RoomTry::Built();
    });
}

}  // namespace

void handle_document_note_attachment(xSSLSocket&, xHttpRequest& request, xHttpResponse& response) {
    rapidjson::Document json;
    AttachmentSelector selector;
    if (!read_attachment_request(request, response, json, selector)) {
        return;
    }
    AttachmentInfo attachment;
    if (!read_attachment(request, response, selector, attachment)) {
        return;
    }
    // Coded after the lock is released: the data may be large. Each copy
    // goes once the next is made. The text is written within the room taken
    // for it (attachment_reply_bytes), sized at once.
    std::string data = encode_attachment_data(attachment.data);
    std::string().swap(attachment.data);
    ReplyText text(request);
    text.Reserve(data.size() + data.size() / (kLineChars / 2) +
                 6 * (attachment.title.size() + attachment.hash.size() + attachment.code.size()) +
                 256);
    ReplyJsonWriter writer(text);
    writer.StartObject();
    write_json_member(writer, "title", attachment.title);
    writer.Key("created");
    writer.Int64(attachment.created);
    write_json_member(writer, "hash", attachment.hash);
    writer.Key("data");
    writer.String(data.data(), static_cast<rapidjson::SizeType>(data.size()));
    std::string().swap(data);
    writer.Key("size");
    writer.Int(attachment.size);
    write_json_member(writer, "code", attachment.code);
    writer.EndObject();
    if (text.Refused()) {
        refuse_for_reply_room(response, text.Wanted());
        return;
    }
    set_json_reply_in_room(request, response, true, text.Take());
}

void handle_document_note_attachment_create(xSSLSocket&, xHttpRequest& request,
                                            xHttpResponse& response) {
    rapidjson::Document json;
    NoteSelector selector;
    if (!read_note_request(request, response, json, selector)) {
        return;
    }
    int32_t position = 0;
    int32_t created = 0;
    AttachmentInfo attachment;
    std::string data;
    if (!get_int32_member(json, "pos", position) ||
        !get_string_member(json, "title", attachment.title) ||
        !get_int32_member(json, "created", created) ||
        !get_int32_member(json, "size", attachment.size) ||
        !get_string_member(json, "hash", attachment.hash) ||
        !get_string_member(json, "data", data)) {
        reject_parameters(response);
        return;
    }
    get_string_member(json, "code", attachment.code);
    attachment.created = created;
    {
        // The parsed body's copy of the data is no longer needed.
        rapidjson::Document released;
        json.Swap(released);
    }

    // The title and hash are taken as given.
    if (!take_attachment_data(std::move(data), attachment, response)) {
        return;
    }
    if (attachment.title.empty()) {
        reject_parameters(response);
        return;
    }

    LockedDocument locked(request, selector.document, response);
    NoteNode* note = attachment_note(locked, selector.note_id);
    if (note == nullptr) {
        return;
    }
    std::vector<AttachmentInfo>& list = note->attachments;
    if (position < 0 || position > static_cast<int>(list.size())) {
        debug_log(2, "Invalid attachment position %d (total attachments: %d)\n", position,
                  static_cast<int>(list.size()));
        response.header.SetStatusCode(kStatusBadRequest);
        return;
    }
    list.insert(list.begin() + position, std::move(attachment));
    note->has_attachments = true;
    FormatIO_DynamicBase* dynamic = locked.doc()->GetDynamicFormat();
    if (dynamic != nullptr) {
        dynamic->OnNodeAttachmentAdded(*note, position);
    }
    if (!locked.Save()) {
        return;
    }
    if (dynamic != nullptr) {
        // Stored in the database; the list keeps no data, as after a fetch.
        std::string().swap(list[static_cast<size_t>(position)].data);
    }
}

void handle_document_note_attachment_delete(xSSLSocket&, xHttpRequest& request,
                                            xHttpResponse& response) {
    rapidjson::Document json;
    AttachmentSelector selector;
    if (!read_attachment_request(request, response, json, selector)) {
        return;
    }
    const int user_id = get_request_user_id(request);
    LockedDocument locked(request, selector.note.document, response);
    int position = -1;
    NoteNode* note = selected_attachment(locked, selector, response, position);
    if (note == nullptr) {
        return;
    }
    std::vector<AttachmentInfo>& list = note->attachments;
    const AttachmentInfo& gone = list[static_cast<size_t>(position)];
    const std::string hash = gone.hash;
    const int created = static_cast<int>(gone.created);
    // The database format reads the attachment (its code) while it is still
    // in the list.
    if (FormatIO_DynamicBase* dynamic = locked.doc()->GetDynamicFormat()) {
        dynamic->OnNodeAttachmentDeleted(*note, position);
    }
    // An empty code names no attachment: it never enters the set, which
    // would make every attachment without a code count as deleted.
    if (!gone.code.empty()) {
        locked.doc()->deleted_attachment_ids.insert(gone.code);
    }
    list.erase(list.begin() + position);
    note->has_attachments = !list.empty();
    if (!locked.Save()) {
        return;
    }
    // Only a deletion that reached the stored file is logged (the lock is
    // still held: the log follows the save in the order of requests).
    server_state().storage.LogAttachmentDelete(user_id, selector.note.document.id,
                                               selector.note.note_id, position, hash, created);
}
