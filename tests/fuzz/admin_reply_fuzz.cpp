// The administration client's readers of server replies: the user and
// document lists and the reply id, over any bytes a server may send.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "admin/admin_json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string body(reinterpret_cast<const char*>(data), size);
    std::vector<AdminUserInfo> users(1);
    if (!parse_user_list(body, users) && users.size() != 1) {
        __builtin_trap();  // a failed read must leave the list alone
    }
    std::vector<AdminDocumentInfo> documents(1);
    if (!parse_document_list(body, documents) && documents.size() != 1) {
        __builtin_trap();
    }
    parse_reply_id(body);
    return 0;
}
