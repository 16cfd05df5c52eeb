/*
 * Turns call arguments into JSON request bodies, and reply text into records. A make_ function
 * chains Put calls on a temporary BodyWriter and closes it with Finish. The list readers share
 * parse_list, which parses the body, finds the named array and hands each element, with a freshly
 * built record, to read_user or read_document. These go through the typed read_ helpers, which
 * write their output only when the member exists with the right type, so whatever the caller put
 * there before survives.
 */
#include "admin/admin_json.h"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

namespace {

// A compact JSON object, its members written in the order they are put.
class BodyWriter {
  public:
    BodyWriter() : writer_(buffer_) { writer_.StartObject(); }
    BodyWriter& Put(const char* key, const std::string& value) {
        writer_.Key(key);
        // The explicit length keeps a value with an embedded NUL whole.
        writer_.String(value.data(), static_cast<rapidjson::SizeType>(value.size()));
        return *this;
    }
    BodyWriter& Put(const char* key, int32_t value) {
        writer_.Key(key);
        writer_.Int(value);
        return *this;
    }
    // Call it once, after the last Put: it closes the object. The text is copied out because the
    // buffer dies with the writer.
    std::string Finish() {
        writer_.EndObject();
        return std::string(buffer_.GetString(), buffer_.GetSize());
    }

  private:
    // Must stay declared before writer_, which is constructed on it: members are built in
    // declaration order.
    rapidjson::StringBuffer buffer_;
    rapidjson::Writer<rapidjson::StringBuffer> writer_;
};

// Iterative parsing: a hostile reply cannot exhaust the stack by nesting.
bool parse_body(const std::string& body, rapidjson::Document& doc) {
    constexpr unsigned kFlags =
        rapidjson::kParseIterativeFlag | rapidjson::kParseValidateEncodingFlag;
    doc.Parse<kFlags>(body.data(), body.size());
    // An empty body, text after the first value and malformed UTF-8 inside a string all count as
    // parse errors.
    return !doc.HasParseError();
}

const rapidjson::Value* member(const rapidjson::Value& object, const char* name) {
    // FindMember may only be called on an object. With this check an array element such as 7 or
    // null simply has no members, and its record keeps the defaults.
    if (!object.IsObject()) {
        return nullptr;
    }
    auto it = object.FindMember(name);
    return it == object.MemberEnd() ? nullptr : &it->value;
}

void read_int32(const rapidjson::Value& object, const char* name, int32_t& out) {
    const rapidjson::Value* value = member(object, name);
    // IsInt holds only for a number written as an integer that fits 32 bits: 2147483648, 1.0 and
    // "1" all leave `out` as it was.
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
    // A document whose root is not an object also ends up here as null, through member.
    const rapidjson::Value* array = member(doc, name);
    return array != nullptr && array->IsArray() ? array : nullptr;
}

}  // namespace

std::string make_login_body(const std::string& user, const std::string& nonce,
                            const std::string& auth) {
    return BodyWriter()
        .Put("user", user)
        .Put("nonce", nonce)
        .Put("auth", auth)
        .Put("protocol", std::string("2"))
        .Finish();
}

std::string make_create_user_body(const std::string& user, const std::string& hash) {
    return BodyWriter().Put("user", user).Put("hash", hash).Finish();
}

std::string make_set_password_body(int32_t id, const std::string& hash) {
    return BodyWriter().Put("id", id).Put("hash", hash).Finish();
}

std::string make_id_body(int32_t id) {
    return BodyWriter().Put("id", id).Finish();
}

std::string make_create_document_body(const AdminDocumentInfo& document) {
    return BodyWriter()
        .Put("name", document.name)
        .Put("uid", document.uid)
        .Put("title", document.title)
        .Put("modified", document.modified)
        .Finish();
}

namespace {

// The records of the reply's array `name`, one per element, filled by
// `read`; see parse_user_list.
template <typename Record>
bool parse_list(const std::string& body, const char* name, std::vector<Record>& list,
                void (*read)(const rapidjson::Value&, Record&)) {
    rapidjson::Document doc;
    if (!parse_body(body, doc)) {
        return false;
    }
    // Cleared only once the body has parsed, so a failed parse leaves the caller's old list in
    // place.
    list.clear();
    if (const rapidjson::Value* elements = reply_array(doc, name)) {
        list.reserve(elements->Size());
        for (const rapidjson::Value& element : elements->GetArray()) {
            // The new record starts with its default values. The reference from emplace_back is
            // used only during this call, so later growth of the list cannot invalidate it.
            read(element, list.emplace_back());
        }
    }
    return true;
}

void read_user(const rapidjson::Value& element, AdminUserInfo& user) {
    read_int32(element, "id", user.id);
    read_string(element, "name", user.name);
    read_int64(element, "traffic", user.traffic);
}

void read_document(const rapidjson::Value& element, AdminDocumentInfo& document) {
    read_int32(element, "id", document.id);
    read_string(element, "name", document.name);
    read_string(element, "uid", document.uid);
    read_string(element, "title", document.title);
    read_int32(element, "size", document.size);
    read_string(element, "modified", document.modified);
}

}  // namespace

bool parse_user_list(const std::string& body, std::vector<AdminUserInfo>& list) {
    return parse_list(body, "users", list, read_user);
}

bool parse_document_list(const std::string& body, std::vector<AdminDocumentInfo>& list) {
    return parse_list(body, "documents", list, read_document);
}

int32_t parse_reply_id(const std::string& body) {
    rapidjson::Document doc;
    // Stays -1 when the body does not parse or read_int32 finds no fitting "id".
    int32_t id = -1;
    if (parse_body(body, doc)) {
        read_int32(doc, "id", id);
    }
    return id;
}
