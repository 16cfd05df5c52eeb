#pragma once

// The records the administration client lists: one user and one stored
// document as the server describes them.

#include <cstdint>
#include <string>

struct AdminUserInfo {
    int32_t id = -1;
    std::string name;
    int64_t traffic = 0;
    int64_t quota = -1;  // no call fills it
};

struct AdminDocumentInfo {
    int32_t id = -1;
    int32_t size = -1;
    std::string name;  // the document's file name
    std::string uid;
    std::string title;
    std::string modified;  // empty when the server sent none
};
