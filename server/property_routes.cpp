#include "server/property_routes.h"

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "document/note_document.h"
#include "foundation/handler_turn.h"
#include "net/http_header.h"
#include "net/http_message.h"
#include "server/document_request.h"
#include "server/locked_document.h"
#include "server/reply_in_room.h"
#include "server/route_support.h"

namespace {

using NameValueList = std::vector<std::pair<std::string, std::string>>;

// Pairs read or stored between two checkpoints (the list comes from a body
// of many MiB at most).
constexpr int64_t kPairsPerCheckpoint = 256;

// Every element of the array member |name| as a pair of the string members
// |first| and |second|. False when the member is missing or no array, or any
// element is no object with both strings.
bool get_pair_list(const rapidjson::Value& object, const char* name, const char* first,
                   const char* second, NameValueList& out) {
    auto it = object.FindMember(name);
    if (it == object.MemberEnd() || !it->value.IsArray()) {
        return false;
    }
    out.clear();
    out.reserve(it->value.Size());
    CheckpointEvery checkpoints(kPairsPerCheckpoint);
    for (const rapidjson::Value& item : it->value.GetArray()) {
        checkpoints.Count();
        std::pair<std::string, std::string> entry;
        if (!get_string_member(item, first, entry.first) ||
            !get_string_member(item, second, entry.second)) {
            return false;
        }
        out.push_back(std::move(entry));
    }
    return true;
}

// The session, the body, "id" and "password", then |read_members| for the
// route's own members; false after answering 401 or 400.
bool read_property_request(const xHttpRequest& request, xHttpResponse& response,
                           DocumentSelector& selector,
                           const std::function<bool(const rapidjson::Value&)>& read_members) {
    rapidjson::Document json;
    if (!read_document_request(request, response, json)) {
        return false;
    }
    if (!get_document_selector(json, selector) || !read_members(json)) {
        reject_parameters(response);
        return false;
    }
    return true;
}

// Reading routes: opens the document and builds the reply under the lock,
// in room taken as it grows (build_in_room), sends it after.
void answer_from_document(xHttpRequest& request, xHttpResponse& response,
                          const std::function<void(const NoteDocument&, ReplyJsonWriter&)>& write) {
    DocumentSelector selector;
    if (!read_property_request(request, response, selector,
                               [](const rapidjson::Value&) { return true; })) {
        return;
    }
    std::string reply;
    const bool built = build_in_room(request, response, [&] {
        LockedDocument locked(request, selector, response);
        const NoteDocument* doc = locked.doc();
        if (doc == nullptr) {
            return RoomTry::Answered();
        }
        ReplyText text(request);
        ReplyJsonWriter writer(text);
        writer.StartObject();
        write(*doc, writer);
        writer.Key("props_modified");
        writer.Uint(static_cast<uint32_t>(static_cast<uint64_t>(doc->prop_modified)));
        writer.EndObject();
        return text_try(text, reply);
    });
    set_json_reply_in_room(request, response, built, std::move(reply));
}

// Writing routes: opens the document, applies |change|, sets the property
// time, marks the document modified and saves it (500 when that fails).
void change_document(const xHttpRequest& request, xHttpResponse& response,
                     const DocumentSelector& selector, uint32_t props_modified,
                     const std::function<void(NoteDocument&)>& change) {
    LockedDocument locked(request, selector, response);
    NoteDocument* doc = locked.doc();
    if (doc == nullptr) {
        return;
    }
    change(*doc);
    doc->prop_modified = static_cast<int64_t>(props_modified);
    doc->SetModified(true);
    // A failed save answers 500 and discards the open copy.
    locked.Save();
}

}  // namespace

void handle_document_properties(xSSLSocket&, xHttpRequest& request, xHttpResponse& response) {
    answer_from_document(request, response, [](const NoteDocument& doc, ReplyJsonWriter& writer) {
        writer.Key("properties");
        writer.StartArray();
        for (const auto& [name, value] : doc.custom_properties) {
            writer.StartObject();
            write_json_member(writer, "name", name);
            write_json_member(writer, "value", value);
            writer.EndObject();
        }
        writer.EndArray();
    });
}

void handle_document_bookmarks(xSSLSocket&, xHttpRequest& request, xHttpResponse& response) {
    answer_from_document(request, response, [](const NoteDocument& doc, ReplyJsonWriter& writer) {
        writer.Key("bookmarks");
        writer.StartArray();
        for (const Bookmark& bookmark : doc.bookmarks) {
            writer.StartObject();
            write_json_member(writer, "name", bookmark.title);
            write_json_member(writer, "path", bookmark.note_id);
            writer.EndObject();
        }
        writer.EndArray();
    });
}

void handle_document_properties_write(xSSLSocket&, xHttpRequest& request, xHttpResponse& response) {
    DocumentSelector selector;
    uint32_t props_modified = 0;
    NameValueList properties;
    if (!read_property_request(request, response, selector, [&](const rapidjson::Value& json) {
            return get_uint32_member(json, "props_modified", props_modified) &&
                   get_pair_list(json, "properties", "name", "value", properties);
        })) {
        return;
    }
    change_document(request, response, selector, props_modified, [&properties](NoteDocument& doc) {
        // Duplicate names are kept, in the client's order.
        doc.custom_properties = std::move(properties);
    });
}

void handle_document_bookmarks_write(xSSLSocket&, xHttpRequest& request, xHttpResponse& response) {
    DocumentSelector selector;
    uint32_t props_modified = 0;
    NameValueList bookmarks;
    if (!read_property_request(request, response, selector, [&](const rapidjson::Value& json) {
            return get_uint32_member(json, "props_modified", props_modified) &&
                   get_pair_list(json, "bookmarks", "name", "path", bookmarks);
        })) {
        return;
    }
    change_document(request, response, selector, props_modified, [&bookmarks](NoteDocument& doc) {
        doc.bookmarks.Clear();
        CheckpointEvery checkpoints(kPairsPerCheckpoint);
        for (const auto& [title, note_id] : bookmarks) {
            checkpoints.Count();
            // Refuses a title the list already has: the first one is kept.
            doc.bookmarks.Add(title, note_id, -1);
        }
    });
}

void handle_document_readonly_write(xSSLSocket&, xHttpRequest& request, xHttpResponse& response) {
    DocumentSelector selector;
    uint32_t props_modified = 0;
    bool read_only = false;
    if (!read_property_request(request, response, selector, [&](const rapidjson::Value& json) {
            auto it = json.FindMember("read_only");
            if (!get_uint32_member(json, "props_modified", props_modified) ||
                it == json.MemberEnd() || !it->value.IsBool()) {
                return false;
            }
            read_only = it->value.GetBool();
            return true;
        })) {
        return;
    }
    change_document(request, response, selector, props_modified,
                    [read_only](NoteDocument& doc) { doc.read_only = read_only; });
}

void handle_document_title_write(xSSLSocket&, xHttpRequest& request, xHttpResponse& response) {
    DocumentSelector selector;
    uint32_t props_modified = 0;
    std::string title;
    if (!read_property_request(request, response, selector, [&](const rapidjson::Value& json) {
            return get_string_member(json, "title", title) &&
                   get_uint32_member(json, "props_modified", props_modified);
        })) {
        return;
    }
    // An empty title is accepted.
    change_document(request, response, selector, props_modified,
                    [&title](NoteDocument& doc) { doc.title = title; });
}
