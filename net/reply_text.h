#pragma once

// ReplyText: a reply body built in room it holds (reply_room.h). Before the
// text grows past its capacity, it takes room in memory for the new
// capacity (xHttpRequest::TakeReplyRoom), so every byte it holds is counted
// against the budget of bodies, taken as it is used. It never waits: its
// builder may hold a document's lock. Refused, it gives its text back and
// stops growing (what is put after is dropped); Wanted() says how much it
// asked for, which the builder waits for once it holds no lock, and then
// builds the text again (build_in_room in server/reply_in_room.h).
//
// A RapidJSON output stream (Put), and an appender of raw bytes. Writing is
// a handler's long work: every kScanPieceBytes written it reaches the
// handler's checkpoint (handler_turn.h), so its builder holds no lock but a
// document's lease.

#include <cstddef>
#include <cstdint>
#include <string>

#include "foundation/handler_turn.h"
#include "net/work_pieces.h"

class xHttpRequest;

class ReplyText {
  public:
    using Ch = char;

    // beside: bytes the reply's making holds beside the text, counted
    // with it.
    explicit ReplyText(const xHttpRequest& request, int64_t beside = 0)
        : request_(request), beside_(beside) {}
    ReplyText(const ReplyText&) = delete;
    ReplyText& operator=(const ReplyText&) = delete;

    void Put(char c) {
        if (text_.size() < text_.capacity() || Grow(1)) {
            text_.push_back(c);
        }
        checkpoints_.Count();
    }
    void Append(const char* data, size_t size) {
        if (text_.size() + size <= text_.capacity() || Grow(size)) {
            text_.append(data, size);
        }
        checkpoints_.Count(static_cast<int64_t>(size));
    }
    void Flush() {}
    // Room for bytes in all, taken now (a guess of the whole text's size,
    // so that it grows once or twice at most).
    void Reserve(size_t bytes);

    // Whether room was refused (the text is then empty); the room asked for
    // (with what is held beside the text).
    bool Refused() const { return wanted_ > 0; }
    int64_t Wanted() const { return wanted_; }
    // The text built (its room stays held by the request until it is placed).
    // Empty when refused.
    std::string Take();

  private:
    // Room for more bytes beyond the text's size: false when refused.
    bool Grow(size_t more);
    // Takes room for a capacity of bytes and reserves it; false when refused.
    bool Hold(size_t bytes);

    const xHttpRequest& request_;
    const int64_t beside_;
    std::string text_;
    int64_t wanted_ = 0;  // set when refused
    CheckpointEvery checkpoints_{kScanPieceBytes};
};
