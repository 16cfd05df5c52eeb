/*
 * Accepts a document id from JSON or from text only when it lies in the permitted range, and
 * reports anything else as no id.
 */
#include "server/document_id.h"

bool is_document_id_value(const rapidjson::Value& value) {
    // IsInt is false for strings, for 1.0 and for numbers beyond signed 32 bits, so only the lower
    // bound needs a test.
    return value.IsInt() && value.GetInt() >= kMinDocumentId;
}

bool get_document_id_member(const rapidjson::Value& object, const char* name, int32_t& out) {
    if (!object.IsObject()) {
        return false;
    }
    auto it = object.FindMember(name);
    if (it == object.MemberEnd() || !is_document_id_value(it->value)) {
        return false;
    }
    out = it->value.GetInt();
    return true;
}

std::optional<int32_t> parse_document_id(std::string_view text) {
    // At most ten digits: the range ends below 10^10, so the sum cannot
    // overflow 64 bits.
    constexpr size_t kMaxDigits = 10;
    if (text.empty() || text.size() > kMaxDigits || text[0] == '0') {
        return std::nullopt;
    }
    int64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + (c - '0');
    }
    // Ten digits can still exceed the range: 2147483648 passes the length test and is refused
    // here, before the narrowing cast.
    if (value < kMinDocumentId || value > kMaxDocumentId) {
        return std::nullopt;
    }
    return static_cast<int32_t>(value);
}
