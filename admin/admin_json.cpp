#include "admin/admin_json.h"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

namespace {

using JsonWriter = rapidjson::Writer<rapidjson::StringBuffer>;

void put_string(JsonWriter& writer, const char* key, const std::string& value) {
    writer.Key(key);
    writer.String(value.data(), static_cast<rapidjson::SizeType>(value.size()));
}

void put_int(JsonWriter& writer, const char* key, int32_t value) {
    writer.Key(key);
    writer.Int(value);
}

std::string finish(JsonWriter& writer, rapidjson::StringBuffer& buffer) {
    writer.EndObject();
    return std::string(buffer.GetString(), buffer.GetSize());
}

// Iterative parsing: a hostile reply cannot exhaust the stack by nesting.
bool parse_body(const std::string& body, rapidjson::Document& doc) {
    constexpr unsigned kFlags =
        rapidjson::kParseIterativeFlag | rapidjson::kParseValidateEncodingFlag;
    doc.Parse<kFlags>(body.data(), body.size());
    return !doc.HasParseError();
}

const rapidjson::Value* member(const rapidjson::Value& object, const char* name) {
    if (!object.IsObject()) {
        return nullptr;
    }
    auto it = object.FindMember(name);
    return it == object.MemberEnd() ? nullptr : &it->value;
}

void read_int32(const rapidjson::Value& object, const char* name, int32_t& out) {
    const rapidjson::Value* value = member(object, name);
    if (value != nullptr && value->IsInt()) {
        out = value->GetInt();
    }
}

void read_int64(const rapidjson::Value& object, const char* name, int64_t& out) {
    const rapidjson::Value* value = member(object, name);
    if (value != nullptr && value->IsInt64()) {
        out = value->GetInt64();
    }
}

void read_string(const rapidjson::Value& object, const char* name, std::string& out) {
    const rapidjson::Value* value = member(object, name);
    if (value != nullptr && value->IsString()) {
        out.assign(value->GetString(), value->GetStringLength());
    }
}

// The elements of the reply's array `name`; null when the body has none.
const rapidjson::Value* reply_array(const rapidjson::Document& doc, const char* name) {
    const rapidjson::Value* array = member(doc, name);
    return array != nullptr && array->IsArray() ? array : nullptr;
}

}  // namespace

std::string make_login_body(const std::string& user, const std::string& nonce,
                            const std::string& auth) {
    rapidjson::StringBuffer buffer;
    JsonWriter writer(buffer);
    writer.StartObject();
    put_string(writer, "user", user);
    put_string(writer, "nonce", nonce);
    put_string(writer, "auth", auth);
    put_string(writer, "protocol", "2");
    return finish(writer, buffer);
}

std::string make_create_user_body(const std::string& user, const std::string& hash) {
    rapidjson::StringBuffer buffer;
    JsonWriter writer(buffer);
    writer.StartObject();
    put_string(writer, "user", user);
    put_string(writer, "hash", hash);
    return finish(writer, buffer);
}

std::string make_set_password_body(int32_t id, const std::string& hash) {
    rapidjson::StringBuffer buffer;
    JsonWriter writer(buffer);
    writer.StartObject();
    put_int(writer, "id", id);
    put_string(writer, "hash", hash);
    return finish(writer, buffer);
}

std::string make_id_body(int32_t id) {
    rapidjson::StringBuffer buffer;
    JsonWriter writer(buffer);
    writer.StartObject();
    put_int(writer, "id", id);
    return finish(writer, buffer);
}

std::string make_create_document_body(const AdminDocumentInfo& document) {
    rapidjson::StringBuffer buffer;
    JsonWriter writer(buffer);
    writer.StartObject();
    put_string(writer, "name", document.name);
    put_string(writer, "uid", document.uid);
    put_string(writer, "title", document.title);
    put_string(writer, "modified", document.modified);
    return finish(writer, buffer);
}

bool parse_user_list(const std::string& body, std::vector<AdminUserInfo>& list) {
    rapidjson::Document doc;
    if (!parse_body(body, doc)) {
        return false;
    }
    list.clear();
    if (const rapidjson::Value* users = reply_array(doc, "users")) {
        list.reserve(users->Size());
        for (const rapidjson::Value& element : users->GetArray()) {
            AdminUserInfo& user = list.emplace_back();
            read_int32(element, "id", user.id);
            read_string(element, "name", user.name);
            read_int64(element, "traffic", user.traffic);
        }
    }
    return true;
}

bool parse_document_list(const std::string& body, std::vector<AdminDocumentInfo>& list) {
    rapidjson::Document doc;
    if (!parse_body(body, doc)) {
        return false;
    }
    list.clear();
    if (const rapidjson::Value* documents = reply_array(doc, "documents")) {
        list.reserve(documents->Size());
        for (const rapidjson::Value& element : documents->GetArray()) {
            AdminDocumentInfo& document = list.emplace_back();
            read_int32(element, "id", document.id);
            read_string(element, "name", document.name);
            read_string(element, "uid", document.uid);
            read_string(element, "title", document.title);
            read_int32(element, "size", document.size);
            read_string(element, "modified", document.modified);
        }
    }
    return true;
}

int32_t parse_reply_id(const std::string& body) {
    rapidjson::Document doc;
    int32_t id = -1;
    if (parse_body(body, doc)) {
        read_int32(doc, "id", id);
    }
    return id;
}
