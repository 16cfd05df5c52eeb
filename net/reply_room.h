#pragma once

// Where a reply's body waits for its reader. A small body is held with the
// reply's head, within the room each connection has beside the budgets
// (connection_memory.h), so it always has room.
// A larger one (up to a quarter of the reply budget) is held in memory
// within the reply budget while it fits there, else in a scratch file within the temporary folder's
// budget (sent from it piece by piece); both are shared by principal as request bodies are
// (body_budget.h), so one user's slow readers cannot take the room of another user's replies. With
// room in neither the reply is not sent (the caller answers 503): slow readers cost disk or a
// refusal, never memory beyond the budget. Only the reading routes make large replies.

#include <cstdint>
#include <memory>
#include <string>

#include "foundation/scratch_file.h"
#include "net/body_budget.h"
#include "net/http_message.h"

// Reply bodies up to this many bytes go out with the first record.
constexpr int64_t kReplyBufferBytes = 16 * 1024;

struct ReplyRoom {
    BodyBudget* memory = nullptr;  // null: replies are held as they are
    BodyBudget* disk = nullptr;
    std::string temp_dir;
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

// Places the text body of principal's reply: kept as it is (small, or with
// room taken in the reply budget), or moved into a scratch file (body left
// empty, source set, room taken on disk). False when there is room in
// neither: body, source and room are left as they were.
bool place_reply_body(const ReplyRoom& where, const std::string& principal, std::string& body,
                      std::shared_ptr<ReplyBodySource>& source, BodyReservation& room);
