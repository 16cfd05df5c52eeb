#include "net/reply_room.h"

#include <algorithm>

#include "foundation/debug_log.h"
#include "foundation/handler_turn.h"
#include "net/work_pieces.h"

namespace {

// One try to hold size bytes: in memory when the body may go there, else
// (or when memory has none) on disk. Both keep their places in line.
bool try_place(const ReplyRoom& where, int64_t size, BodyReservation& in_memory,
               BodyReservation& on_disk) {
    // A body of a quarter of the budget or more goes to disk: in memory it
    // would crowd out the others, and a reader of a body that large takes
    // it for a while.
    if (size <= where.memory->Limit() / 4 && in_memory.Admit(*where.memory, size)) {
        on_disk.Clear();
        return true;
    }
    if (where.disk != nullptr && on_disk.Admit(*where.disk, size)) {
        in_memory.Clear();
        return true;
    }
    return false;
}

bool write_scratch(const ReplyRoom& where, std::string& body,
                   std::shared_ptr<ReplyBodySource>& source) {
    auto file = std::make_unique<ScratchFile>();
    if (!file->Open(where.temp_dir)) {
        return false;  // logged
    }
    // In pieces, a checkpoint apart: a large body is not written in one
    // stretch.
    for (size_t done = 0; done < body.size();) {
        if (done > 0) {
            handler_checkpoint();
        }
        const size_t piece = std::min(kCopyPieceBytes, body.size() - done);
        if (!file->Append(body.data() + done, piece)) {
            return false;  // logged
        }
        done += piece;
    }
    source = std::make_shared<ScratchBodySource>(std::move(file));
    free_in_pieces(body);
    return true;
}

}  // namespace

bool place_reply_body(const ReplyRoom& where, const std::string& principal, std::string& body,
                      std::shared_ptr<ReplyBodySource>& source, BodyReservation& room,
                      const RoomWait& wait) {
    const int64_t size = static_cast<int64_t>(body.size());
    if (where.memory == nullptr || source != nullptr || size <= kReplyBufferBytes) {
        room.Clear();  // nothing waits in memory beyond a record
        return true;
    }
    BodyReservation in_memory(principal);
    BodyReservation on_disk(principal);
    if (!wait_for_room(wait, [&] { return try_place(where, size, in_memory, on_disk); })) {
        return false;  // out of both lines as the reservations go
    }
    if (in_memory.Held() > 0) {
        room = std::move(in_memory);
        return true;
    }
    if (!write_scratch(where, body, source)) {
        return false;
    }
    on_disk.Wrote(size);
    room = std::move(on_disk);  // the room it was built in goes back
    return true;
}
