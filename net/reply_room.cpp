#include "net/reply_room.h"

#include "foundation/debug_log.h"

bool place_reply_body(const ReplyRoom& where, const std::string& principal, std::string& body,
                      std::shared_ptr<ReplyBodySource>& source, BodyReservation& room) {
    const int64_t size = static_cast<int64_t>(body.size());
    if (where.memory == nullptr || source != nullptr || size <= kReplyBufferBytes) {
        return true;
    }
    // A body of a quarter of the budget or more goes to disk at once: in
    // memory it would crowd out the others, and a reader of a body that
    // large takes it for a while.
    BodyReservation in_memory(principal);
    if (size <= where.memory->Limit() / 4 && in_memory.Grow(*where.memory, size)) {
        room = std::move(in_memory);
        return true;
    }
    BodyReservation on_disk(principal);
    if (where.disk == nullptr || !on_disk.Grow(*where.disk, size)) {
        return false;
    }
    auto file = std::make_unique<ScratchFile>();
    if (!file->Open(where.temp_dir) || !file->Append(body.data(), body.size())) {
        return false;  // logged
    }
    on_disk.Wrote(size);
    source = std::make_shared<ScratchBodySource>(std::move(file));
    std::string().swap(body);
    room = std::move(on_disk);
    return true;
}
