#pragma once

// Where a reply's body is built and where it waits for its reader.
//
// Built: a handler about to build a body larger than the first record
// takes room for it in memory first (xHttpRequest::TakeReplyRoom), within
// the budget of request bodies in memory (building), on its principal's
// share, waiting in line for it as a body does (room_wait.h). So bodies
// being built and bodies being read are held together within that budget.
//
// Waiting: a small body is held with the reply's head, within the room each
// connection has beside the budgets (connection_memory.h), so it always has
// room. A larger one (up to a quarter
// of the reply budget) is held in memory within the reply budget, else in
// a scratch file within the temporary folder's budget (sent from it piece
// by piece); both are shared by principal as request bodies are
// (body_budget.h). A body that finds room in neither waits in line in
// both, keeping the room it was built in, until either has room (a
// principal beyond its share is squeezed meanwhile: its slow readers must
// keep the pace or are cut), its request is cancelled, or the deadline's
// last try fails (then the caller answers 503). Once placed, the room it
// was built in is given back. Slow readers cost disk or a wait, never
// memory beyond the budgets.

#include <cstdint>
#include <memory>
#include <string>

#include "foundation/scratch_file.h"
#include "net/body_budget.h"
#include "net/http_message.h"
#include "net/room_wait.h"

// Reply bodies up to this many bytes go out with the first record.
constexpr int64_t kReplyBufferBytes = 16 * 1024;

struct ReplyRoom {
    BodyBudget* memory = nullptr;  // null: replies are held as they are
    BodyBudget* disk = nullptr;
    std::string temp_dir;
    BodyBudget* building = nullptr;  // where bodies are built (null: no room taken)
    RoomSignal* signal = nullptr;    // null: no waits
    int64_t wait_ms = 0;             // how long a reply waits for room at most
};

// A reply body kept in a scratch file.
class ScratchBodySource : public ReplyBodySource {
  public:
    explicit ScratchBodySource(std::unique_ptr<ScratchFile> file) : file_(std::move(file)) {}
    int64_t Size() const override { return file_->Size(); }
    int64_t Read(int64_t offset, char* buffer, size_t size) override {
        return file_->ReadAt(offset, buffer, size);
    }

  private:
    std::unique_ptr<ScratchFile> file_;
};

// What became of a body placed: placed; not placed for want of room (the
// budgets had none, or the scratch file's disk or quota was full), which
// passes once room comes free; or not placed for another fault of the
// scratch file, which does not.
struct ReplyPlacement {
    enum class Status { kPlaced, kNoRoom, kFault };
    Status status = Status::kPlaced;
    int error = 0;  // the scratch file's errno value when it failed, else 0

    bool Placed() const { return status == Status::kPlaced; }
};

// Places the text body of principal's reply: kept as it is (small, or with
// room taken in the reply budget), or moved into a scratch file (body left
// empty, source set, room taken on disk), waiting for room as wait says.
// room: the room the body was built in (if any), replaced by the room it
// is placed in. Unless placed, body, source and room are left as they were.
ReplyPlacement place_reply_body(const ReplyRoom& where, const std::string& principal,
                                std::string& body, std::shared_ptr<ReplyBodySource>& source,
                                BodyReservation& room, const RoomWait& wait = RoomWait());
