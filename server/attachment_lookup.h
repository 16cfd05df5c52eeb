#pragma once

#include <string_view>
#include <vector>

// The index of the first attachment in |list| whose code equals |code| byte
// for byte; -1 when |code| is empty (attachments without a code are never
// the same) or none matches. |Attachment| has a member `code` comparable with
// a string_view: the document's attachments and the client's alike.
template <typename Attachment>
int find_attachment_by_code(const std::vector<Attachment>& list, std::string_view code) {
    if (code.empty()) {
        return -1;
    }
    for (size_t i = 0; i < list.size(); ++i) {
        if (std::string_view(list[i].code) == code) {
            return static_cast<int>(i);
        }
    }
    return -1;
}
