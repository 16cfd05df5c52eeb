// The room a body takes on its loop as its bytes arrive: memory for the
// buffer, then the temporary folder for the rest (a scratch file, or the
// file of a route that takes its body so); the wait for room, holding what
// it has, and the squeeze that makes the principal beyond its share yield
// (body_budget.h).

#include <algorithm>
#include <cassert>
#include <cerrno>

#include "foundation/debug_log.h"
#include "net/event_loop.h"
#include "net/request_body_file.h"
#include "net/server_connection.h"

namespace {

// A body's room grows in steps of this many bytes: in memory, and in the
// temporary folder.
constexpr int64_t kMemoryStep = 16 * 1024;
constexpr int64_t kDiskStep = int64_t{1} << 20;

// total rounded up to a step, but never past the body's whole length when
// it is known (a plain body decodes to no more than it is).
int64_t stepped(const IncomingRequest& r, int64_t total, int64_t step) {
    int64_t room = (total + step - 1) / step * step;
    if (!r.gzip && r.decoder.Missing() >= 0) {
        room = std::min(room, std::max(total, r.decoder.BodyBytes() + r.decoder.Missing()));
    }
    return room;
}

// A failed write's cause: the file's error, or EIO when it kept none (a short
// write), so that the body is always answered as failed.
int failure_of(int error) {
    return error != 0 ? error : EIO;
}

// The bytes of a body kept so far, in memory or in its scratch file.
int64_t kept_bytes(const IncomingRequest& r) {
    return r.spill != nullptr ? r.spill->Size() : static_cast<int64_t>(r.body.size());
}

// The room that a body's pace answers for: on disk once it has some.
const BodyReservation& pacing_room(const IncomingRequest& r) {
    return r.request->disk.Held() > 0 ? r.request->disk : r.request->room;
}

}  // namespace

void EventLoop::RefreshSqueeze(IncomingRequest& r, int64_t now) {
    // While others wait for the room its principal holds the most of beyond
    // its share, the body is judged over the squeeze's windows at its rate;
    // a fresh window starts whenever that changes.
    const bool squeezed = pacing_room(r).Squeezed();
    if (squeezed != r.squeezed) {
        r.squeezed = squeezed;
        r.pace.Start(now, r.received,
                     squeezed ? core_.timeouts.squeeze_ms : core_.timeouts.body_gap_ms);
    }
}

bool EventLoop::RoomFor(ServerConnection& c, size_t bytes) {
    IncomingRequest& r = *c.incoming;
    const int64_t more = static_cast<int64_t>(bytes);
    if (r.file != nullptr || r.spill != nullptr) {
        const int64_t size = r.file != nullptr ? r.file->Size() : r.spill->Size();
        return HoldRoom(c, r.request->disk, core_.file_budget, stepped(r, size + more, kDiskStep));
    }
    // In the buffer while it fits and memory has room; else on disk, where
    // the body goes on in a scratch file (StoreBodyBytes).
    const int64_t in_memory = static_cast<int64_t>(r.body.size()) + more;
    if (in_memory <= kBodyBufferBytes && !r.request->disk.InLine() &&
        r.request->room.Grow(core_.budget, stepped(r, in_memory, kMemoryStep))) {
        RoomGranted(c);
        return true;
    }
    return HoldRoom(c, r.request->disk, core_.file_budget, stepped(r, in_memory, kDiskStep));
}

void EventLoop::RoomGranted(ServerConnection& c) {
    if (c.awaiting_room) {
        // The wait was the server's: the body's time starts anew.
        IncomingRequest& r = *c.incoming;
        c.awaiting_room = false;
        r.room_wait_ms = 0;
        r.last_try = false;
        r.waits_in = nullptr;
        StartBodyClock(r, steady_now_ms());
    }
}

bool EventLoop::HoldRoom(ServerConnection& c, BodyReservation& room, BodyBudget& budget,
                         int64_t total) {
    IncomingRequest& r = *c.incoming;
    const int64_t held = room.Held();
    if (room.Admit(budget, total)) {
        if (room.Held() > held) {
            debug_log(5, "HTTP body holds %lld bytes of %s (socket: %d)\n",
                      static_cast<long long>(room.Held()),
                      &budget == &core_.file_budget ? "room in the temporary folder" : "memory",
                      c.id);
        }
        RoomGranted(c);
        return true;
    }
    if (!c.awaiting_room) {
        debug_log(4, "HTTP body waits for %s (%lld bytes held), socket: %d\n",
                  &budget == &core_.file_budget ? "room in the temporary folder" : "memory",
                  static_cast<long long>(budget.Used()), c.id);
        r.room_wait_ms = steady_now_ms();
        c.awaiting_room = true;
    }
    r.waits_in = &room;
    return false;
}

EventLoop::ReadResult EventLoop::WaitForRoom(ServerConnection& c) {
    IncomingRequest& r = *c.incoming;
    assert(c.awaiting_room && r.waits_in != nullptr);
    // A body of the principal that must yield gives its room back; one whose
    // wait is over finds none.
    if (r.waits_in->Squeezed()) {
        debug_log(3, "HTTP body gives way to others waiting for room, answering 503 (socket: %d)\n",
                  c.id);
        c.awaiting_room = false;
        return Refuse(c, 503);
    }
    if (r.last_try) {
        debug_log(3, "HTTP body found no room within %d msec, answering 503 (socket: %d)\n",
                  core_.timeouts.body_gap_ms, c.id);
        c.awaiting_room = false;
        return Refuse(c, 503);
    }
    // Unread until room comes free (the sweep tries again), holding what it
    // holds; a peer that leaves meanwhile is seen.
    if (!WatchHangUp(c)) {
        c.awaiting_room = false;
        return FailedRead(c);
    }
    return ReadResult::kWaiting;
}

int64_t EventLoop::BodyWork(const IncomingRequest& r, int64_t body_bytes) {
    const uint64_t work = r.checker != nullptr ? r.checker->WorkBytes() : 0;
    return body_bytes + static_cast<int64_t>(std::min<uint64_t>(work, INT64_MAX / 2));
}

bool EventLoop::WorkCouldFit(const IncomingRequest& r, int64_t body_bytes) const {
    return BodyWork(r, body_bytes) <= core_.budget.LargestWork();
}

EventLoop::ReadResult EventLoop::RefuseTooLarge(ServerConnection& c, int64_t work) {
    const long long limit = static_cast<long long>(core_.budget.LargestWork());
    debug_log(3,
              "HTTP body's work needs %lld bytes of memory, more than one request may hold "
              "(%lld), answering 413 (socket: %d)\n",
              static_cast<long long>(work), limit, c.id);
    return Refuse(c, 413, work_too_large_text(limit));
}

EventLoop::ReadResult EventLoop::AdmitWholeBody(ServerConnection& c) {
    IncomingRequest& r = *c.incoming;
    assert(r.whole);
    const int64_t work = BodyWork(r, kept_bytes(r));
    if (!HoldRoom(c, r.request->room, core_.budget, work)) {
        return WaitForRoom(c);
    }
    debug_log(5, "HTTP body read whole has memory for %lld bytes of work (socket: %d)\n",
              static_cast<long long>(work), c.id);
    ServerRequest& request = *r.request;
    if (r.spill != nullptr) {
        request.spill = std::move(r.spill);
    } else if (r.gzip) {
        request.request.SetInflatedBody(std::move(r.body), !r.inflate_failed);
    } else {
        request.request.SetReceivedBody(std::move(r.body));
    }
    return Dispatch(c);
}

bool EventLoop::OpenSpill(IncomingRequest& r) {
    r.spill = std::make_unique<ScratchFile>();
    if (!r.spill->Open(core_.temp_dir)) {
        r.disk_error = failure_of(r.spill->Error());
        r.spill.reset();
        return false;
    }
    return true;
}

bool EventLoop::WriteSpill(IncomingRequest& r, const char* data, size_t size) {
    if (!r.spill->Append(data, size)) {
        r.disk_error = failure_of(r.spill->Error());
        return false;
    }
    r.request->disk.Wrote(r.spill->Size());
    return true;
}

bool EventLoop::WriteFile(IncomingRequest& r, const char* data, size_t size) {
    if (!r.file->Write(data, size)) {
        r.disk_error = failure_of(r.file->Error());
        return false;
    }
    r.request->disk.Wrote(r.file->Size());
    return true;
}

bool EventLoop::DiskRoomFor(IncomingRequest& r, int64_t total) {
    BodyReservation& disk = r.request->disk;
    if (total <= disk.Held()) {
        return true;
    }
    // In steps, so a body takes the budget's lock once a step.
    if (disk.Grow(core_.file_budget, stepped(r, total, kDiskStep)) ||
        disk.Grow(core_.file_budget, total)) {
        return true;
    }
    r.no_room = true;
    return false;
}

bool EventLoop::StoreBodyBytes(IncomingRequest& r, const char* data, size_t size) {
    const int64_t bytes = static_cast<int64_t>(size);
    if (r.spill != nullptr) {
        return DiskRoomFor(r, r.spill->Size() + bytes) && WriteSpill(r, data, size);
    }
    const int64_t in_memory = static_cast<int64_t>(r.body.size()) + bytes;
    if (in_memory <= kBodyBufferBytes &&
        (in_memory <= r.request->room.Held() ||
         r.request->room.Grow(core_.budget, stepped(r, in_memory, kMemoryStep)))) {
        r.body.append(data, size);
        return true;
    }
    // Beyond the buffer (or memory is short): the body goes on in a scratch
    // file, and its memory goes back.
    if (!DiskRoomFor(r, in_memory) || !OpenSpill(r) ||
        !WriteSpill(r, r.body.data(), r.body.size()) || !WriteSpill(r, data, size)) {
        return false;
    }
    std::string().swap(r.body);
    r.request->room.Clear();
    return true;
}

bool EventLoop::KeepBodyBytes(IncomingRequest& r, const char* data, size_t size) {
    if (r.file != nullptr) {
        return DiskRoomFor(r, r.file->Size() + static_cast<int64_t>(size)) &&
               WriteFile(r, data, size);
    }
    // After a failed check nothing more is kept: the rest of a plain body
    // already here is taken (so the connection may go on), a gzip body is
    // inflated no further (false stops it).
    if (r.refused != JsonBodyCheck::kNone) {
        return !r.gzip;
    }
    if (r.checker != nullptr) {
        const uint64_t before = r.checker->Offset();
        const JsonChecker::Status status = r.checker->Feed(data, size);
        if (status != JsonChecker::Status::kOk) {
            // Up to the fault: the parser names it from that much.
            if (!StoreBodyBytes(r, data,
                                std::min<size_t>(size, r.checker->Offset() - before + 1))) {
                return false;
            }
            r.refused = status == JsonChecker::Status::kTooDeep ? JsonBodyCheck::kTooDeep
                                                                : JsonBodyCheck::kNotJson;
            return !r.gzip;
        }
    }
    // The body goes to its handler whole, in memory: one whose work could
    // never have its room there is refused before it is kept whole.
    if (!WorkCouldFit(r, kept_bytes(r) + static_cast<int64_t>(size))) {
        r.too_large = true;
        return false;
    }
    return StoreBodyBytes(r, data, size);
}
