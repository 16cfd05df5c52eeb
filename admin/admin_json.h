#pragma once

// The JSON of the administration client's calls: request bodies written
// compactly with their members in a fixed order, and the readers of the
// replies. Replies come from the network, so the readers check every type
// and never trust a size or a depth: a member of the wrong type reads as
// absent, and nesting is parsed without recursion.

#include <cstdint>
#include <string>
#include <vector>

#include "admin/admin_records.h"

// {"user", "nonce", "auth", "protocol": "2"}
std::string make_login_body(const std::string& user, const std::string& nonce,
                            const std::string& auth);
// {"user", "hash"}
std::string make_create_user_body(const std::string& user, const std::string& hash);
// {"id", "hash"}
std::string make_set_password_body(int32_t id, const std::string& hash);
// {"id"}
std::string make_id_body(int32_t id);
// {"name", "uid", "title", "modified"}
std::string make_create_document_body(const AdminDocumentInfo& document);

// "users": [{"id", "name", "traffic"}, ...]. False, `list` untouched, when the
// body is not JSON. Otherwise `list` is replaced by one record per element of
// the array (none without the array); members missing or of another type keep
// the record's defaults.
bool parse_user_list(const std::string& body, std::vector<AdminUserInfo>& list);
// "documents": [{"id", "name", "uid", "title", "size", "modified"}, ...], as
// parse_user_list.
bool parse_document_list(const std::string& body, std::vector<AdminDocumentInfo>& list);
// The reply's integer "id" when it lies in the 32-bit range; -1 otherwise.
int32_t parse_reply_id(const std::string& body);
