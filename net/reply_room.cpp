#include "net/reply_room.h"

#include <algorithm>

#include "foundation/disk_room.h"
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

// body into a new scratch file set as source (body freed); else the file's
// errno value (logged), with body as it was.
int write_scratch(const ReplyRoom& where, std::string& body,
                  std::shared_ptr<ReplyBodySource>& source) {
    auto file = std::make_unique<ScratchFile>();
    if (!file->Open(where.temp_dir)) {
        return file->Error();
    }
    // In pieces, a checkpoint apart: a large body is not written in one
    // stretch.
    for (size_t done = 0; done < body.size();) {
        if (done > 0) {
            handler_checkpoint();
        }
        const size_t piece = std::min(kCopyPieceBytes, body.size() - done);
        if (!file->Append(body.data() + done, piece)) {
            return file->Error();
        }
        done += piece;
    }
    source = std::make_shared<ScratchBodySource>(std::move(file));
    free_in_pieces(body);
    return 0;
}

}  // namespace

ReplyPlacement place_reply_body(const ReplyRoom& where, const std::string& principal,
                                std::string& body, std::shared_ptr<ReplyBodySource>& source,
                                BodyReservation& room, const RoomWait& wait) {
    using Status = ReplyPlacement::Status;
    const int64_t size = static_cast<int64_t>(body.size());
    if (where.memory == nullptr || source != nullptr || size <= kReplyBufferBytes) {
        room.Clear();  // nothing waits in memory beyond a record
        return {};
    }
    BodyReservation in_memory(principal);
    BodyReservation on_disk(principal);
    RoomWait in_line = wait;
    in_line.gives_way = [&] { return in_memory.Squeezed() || on_disk.Squeezed(); };
    if (!wait_for_room(in_line, [&] { return try_place(where, size, in_memory, on_disk); })) {
        return {Status::kNoRoom, 0};  // out of both lines as the reservations go
    }
    if (in_memory.Held() > 0) {
        room = std::move(in_memory);
        return {};
    }
    if (const int error = write_scratch(where, body, source)) {
        return {is_out_of_room(error) ? Status::kNoRoom : Status::kFault, error};
    }
    on_disk.Wrote(size);
    room = std::move(on_disk);  // the room it was built in goes back
    return {};
}
