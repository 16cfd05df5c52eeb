#include "net/reply_writer.h"

#include <algorithm>

#include "foundation/debug_log.h"
#include "net/ssl_socket.h"

namespace {

// A full TLS record: what one send hands the library at most.
constexpr size_t kRecord = 16384;
// Bytes read from a body source at a time: a record's, so a slow reader of
// a large reply costs its connection one record of memory.
constexpr size_t kSourcePiece = kRecord;

}  // namespace

void ReplyWriter::Start(std::string head, std::string body, std::shared_ptr<ReplyBodySource> source,
                        BodyReservation room) {
    Clear();
    source_ = std::move(source);
    body_ = std::move(body);
    room_ = std::move(room);
    const int64_t body_size =
        source_ != nullptr ? source_->Size() : static_cast<int64_t>(body_.size());
    total_ = static_cast<int64_t>(head.size()) + body_size;
    first_ = std::move(head);
    if (source_ == nullptr && first_.size() < kRecord) {
        body_done_ = static_cast<int64_t>(std::min(body_.size(), kRecord - first_.size()));
        first_.append(body_, 0, static_cast<size_t>(body_done_));
        if (body_done_ == static_cast<int64_t>(body_.size())) {
            std::string().swap(body_);  // all of it is in the first record
        }
    }
    piece_ = first_.data();
    piece_left_ = first_.size();
}

void ReplyWriter::Clear() {
    std::string().swap(first_);
    std::string().swap(body_);
    source_.reset();
    room_.Clear();
    buffer_.reset();
    total_ = sent_ = body_done_ = 0;
    piece_ = nullptr;
    piece_left_ = 0;
    last_ = false;
}

bool ReplyWriter::NextPiece() {
    if (source_ == nullptr) {
        piece_ = body_.data() + body_done_;
        piece_left_ = std::min(body_.size() - static_cast<size_t>(body_done_), kRecord);
        body_done_ += static_cast<int64_t>(piece_left_);
        return true;
    }
    if (buffer_ == nullptr) {
        buffer_.reset(new char[kSourcePiece]);
    }
    const size_t want = static_cast<size_t>(
        std::min<int64_t>(static_cast<int64_t>(kSourcePiece), source_->Size() - body_done_));
    const int64_t n = source_->Read(body_done_, buffer_.get(), want);
    if (n <= 0) {
        debug_log(2, "Failed reading the reply body (%lld of %lld bytes)\n",
                  static_cast<long long>(body_done_), static_cast<long long>(source_->Size()));
        return false;
    }
    piece_ = buffer_.get();
    piece_left_ = static_cast<size_t>(n);
    body_done_ += n;
    return true;
}

ReplyWriter::Result ReplyWriter::Write(xSSLSocket& socket, Clock::time_point until) {
    for (bool first = true; sent_ < total_; first = false) {
        if (!first && Clock::now() >= until) {
            return Result::kYield;
        }
        if (piece_left_ == 0 && !NextPiece()) {
            return Result::kFailed;
        }
        // A retried record is handed over again from the same place: the
        // TLS library wants at least what it was given before.
        const int n = socket.WriteSome(piece_, static_cast<int>(std::min(piece_left_, kRecord)));
        if (n < 0) {
            return Result::kFailed;
        }
        if (n == 0) {
            return Result::kWaiting;
        }
        piece_ += n;
        piece_left_ -= static_cast<size_t>(n);
        sent_ += n;
    }
    if (last_) {
        socket.SendCloseNotify();
    }
    switch (socket.Flush()) {
        case 1:
            return Result::kDone;
        case 0:
            return Result::kWaiting;
        default:
            return Result::kFailed;
    }
}
