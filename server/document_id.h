#pragma once

// Document ids as clients send them. An id names a DOCUMENTS row, whose ids
// the storage makes (AUTOINCREMENT from 1, carried as signed 32 bits): any
// other number names no document and is malformed input, answered 400 like
// a missing member, never looked up.

#include <rapidjson/document.h>

#include <cstdint>
#include <optional>
#include <string_view>

constexpr int32_t kMinDocumentId = 1;
constexpr int32_t kMaxDocumentId = INT32_MAX;

// The member `name` of `object` as a document id: a JSON integer from
// kMinDocumentId to kMaxDocumentId. False when `object` is no object, or the
// member is missing, of another type or out of range.
bool get_document_id_member(const rapidjson::Value& object, const char* name, int32_t& out);

// True when `value` is a JSON integer in that range.
bool is_document_id_value(const rapidjson::Value& value);

// A document id written as text (a URL segment): decimal digits only, no
// sign, no leading zero, within the range. Nothing else is an id.
std::optional<int32_t> parse_document_id(std::string_view text);
