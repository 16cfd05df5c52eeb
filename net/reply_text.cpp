#include "net/reply_text.h"

#include <algorithm>

#include "net/http_message.h"
#include "net/work_pieces.h"

namespace {

// The first capacity of a text: the room a reply goes out in with its head.
constexpr size_t kFirstCapacity = 16 * 1024;

}  // namespace

void ReplyText::Reserve(size_t bytes) {
    if (!Refused() && bytes > text_.capacity()) {
        Hold(std::max(bytes, 2 * text_.capacity()));
    }
}

bool ReplyText::Grow(size_t more) {
    if (Refused()) {
        return false;
    }
    // Doubling, as the string itself would grow: the room taken is the room
    // the string holds.
    const size_t need = text_.size() + more;
    return Hold(std::max({need, 2 * text_.capacity(), kFirstCapacity}));
}

std::string ReplyText::Take() {
    if (Refused()) {
        return std::string();  // what came after the refusal is no text
    }
    return std::move(text_);
}

// The string allocates what it is asked for when that is at least twice
// what it has (else twice that): it is always asked for that much.
bool ReplyText::Hold(size_t bytes) {
    const int64_t total = beside_ + static_cast<int64_t>(bytes);
    if (!request_.TakeReplyRoom(total, false)) {
        wanted_ = total;
        std::string().swap(text_);
        return false;
    }
    reserve_in_pieces(text_, bytes);  // a large text is copied in pieces
    return true;
}
