#include "server/compare_request.h"

#include <cstring>

#include "server/route_support.h"

namespace {

// The member's text when it is a string without NUL bytes. |present| tells
// whether the member exists at all.
bool string_view_member(const rapidjson::Value& object, const char* name, std::string_view& out,
                        bool& present) {
    auto it = object.FindMember(name);
    present = it != object.MemberEnd();
    if (!present) {
        return false;
    }
    if (!it->value.IsString()) {
        return false;
    }
    const char* text = it->value.GetString();
    const size_t length = it->value.GetStringLength();
    if (std::memchr(text, '\0', length) != nullptr) {
        return false;
    }
    out = std::string_view(text, length);
    return true;
}

bool required_text(const rapidjson::Value& object, const char* name, std::string_view& out) {
    bool present = false;
    return string_view_member(object, name, out, present);
}

// Absent is fine; present must be a string.
bool optional_text(const rapidjson::Value& object, const char* name, std::string_view& out) {
    bool present = false;
    return string_view_member(object, name, out, present) || !present;
}

bool optional_int32(const rapidjson::Value& object, const char* name, int32_t& out) {
    auto it = object.FindMember(name);
    if (it == object.MemberEnd()) {
        return true;
    }
    if (!it->value.IsInt()) {
        return false;
    }
    out = it->value.GetInt();
    return true;
}

bool optional_uint32(const rapidjson::Value& object, const char* name, uint32_t& out) {
    auto it = object.FindMember(name);
    if (it == object.MemberEnd()) {
        return true;
    }
    if (!it->value.IsUint()) {
        return false;
    }
    out = it->value.GetUint();
    return true;
}

std::string element_error(const char* what, size_t index, const char* problem) {
    return std::string(what) + " " + std::to_string(index) + ": " + problem;
}

}  // namespace

bool ClientDescription::Read(const rapidjson::Value& body, std::string& error) {
    notes_.clear();
    index_.clear();
    if (!body.IsObject()) {
        error = "the body is not an object";
        return false;
    }
    if (!get_int32_member(body, "id", document_id_) ||
        !get_string_member(body, "password", password_) || !required_text(body, "title", title_)) {
        error = "\"id\", \"password\" or \"title\" missing or mistyped";
        return false;
    }
    auto notes = body.FindMember("notes");
    if (notes == body.MemberEnd() || !notes->value.IsArray()) {
        error = "\"notes\" missing or not an array";
        return false;
    }

    // Optional members of another type keep their defaults.
    auto member = body.FindMember("bookmarks_hash");
    bookmarks_hash_ =
        member != body.MemberEnd() && member->value.IsUint64() ? member->value.GetUint64() : 0;
    member = body.FindMember("custom_props_hash");
    custom_props_hash_ =
        member != body.MemberEnd() && member->value.IsUint64() ? member->value.GetUint64() : 0;
    member = body.FindMember("props_modified");
    props_modified_ =
        member != body.MemberEnd() && member->value.IsUint() ? member->value.GetUint() : 0;
    member = body.FindMember("read_only");
    read_only_ = member != body.MemberEnd() && member->value.IsBool() && member->value.GetBool();

    const rapidjson::Value& array = notes->value;
    notes_.resize(array.Size());
    index_.reserve(array.Size());
    for (rapidjson::SizeType i = 0; i < array.Size(); ++i) {
        if (!ReadNote(array[i], notes_[i], error)) {
            error = "note " + std::to_string(i) + ": " + error;
            notes_.clear();
            index_.clear();
            return false;
        }
        if (!index_.emplace(notes_[i].id, static_cast<int>(i)).second) {
            error = element_error("note", i, "its ID is given twice");
            notes_.clear();
            index_.clear();
            return false;
        }
    }
    if (!ParentsEnd(error)) {
        notes_.clear();
        index_.clear();
        return false;
    }
    return true;
}

bool ClientDescription::ReadNote(const rapidjson::Value& value, ClientNote& note,
                                 std::string& error) const {
    if (!value.IsObject()) {
        error = "not an object";
        return false;
    }
    if (!required_text(value, "id", note.id) || note.id.empty() ||
        !required_text(value, "pid", note.parent_id) ||
        !required_text(value, "cloneof", note.clone_of)) {
        error = "\"id\", \"pid\" or \"cloneof\" missing or mistyped";
        return false;
    }
    if (!optional_int32(value, "pos", note.position) ||
        !optional_uint32(value, "modified", note.modified) ||
        !optional_text(value, "title", note.title) || !optional_text(value, "hash", note.hash)) {
        error = "\"pos\", \"modified\", \"title\" or \"hash\" mistyped";
        return false;
    }
    auto list = value.FindMember("attachments");
    if (list == value.MemberEnd()) {
        return true;
    }
    if (!list->value.IsArray()) {
        error = "\"attachments\" is not an array";
        return false;
    }
    note.attachments.resize(list->value.Size());
    for (rapidjson::SizeType k = 0; k < list->value.Size(); ++k) {
        const rapidjson::Value& item = list->value[k];
        ClientAttachment& att = note.attachments[k];
        if (!item.IsObject() || !required_text(item, "name", att.name) ||
            !required_text(item, "hash", att.hash) || !optional_int32(item, "size", att.size) ||
            !optional_text(item, "code", att.code)) {
            error =
                element_error("attachment", k, "not an object, or a member missing or mistyped");
            return false;
        }
    }
    return true;
}

bool ClientDescription::ParentsEnd(std::string& error) const {
    // Each note is walked up once: a chain stops at a note already known to
    // end (state 2), at a parent ID no note carries, or at the top; meeting
    // a note of the chain being walked (state 1) is a loop.
    std::vector<uint8_t> state(notes_.size(), 0);
    std::vector<int> chain;
    for (size_t start = 0; start < notes_.size(); ++start) {
        chain.clear();
        int current = static_cast<int>(start);
        while (current >= 0 && state[current] == 0) {
            state[current] = 1;
            chain.push_back(current);
            current = Find(notes_[current].parent_id);
        }
        if (current >= 0 && state[current] == 1) {
            error = element_error("note", static_cast<size_t>(current),
                                  "its parent IDs lead back to itself");
            return false;
        }
        for (int walked : chain) {
            state[walked] = 2;
        }
    }
    return true;
}

int ClientDescription::Find(std::string_view id) const {
    if (id.empty()) {
        return -1;
    }
    auto it = index_.find(id);
    return it == index_.end() ? -1 : it->second;
}
