#include "net/reply_writer.h"

#include <algorithm>

#include "foundation/debug_log.h"
#include "net/connection_memory.h"
#include "net/socket_bio.h"
#include "net/ssl_socket.h"

namespace {

// A full TLS record: what one send hands the library at most.
constexpr size_t kRecord = 16384;
// Bytes read from a body source at a time: a record's, so a slow reader of
// a large reply costs its connection one record of memory.
constexpr size_t kSourcePiece = kRecord;
// More than a record's header, IV, MAC or tag and padding add to its bytes
// in any suite served.
constexpr size_t kRecordOverhead = 512;

// Heap bytes a string holds.
size_t heap_bytes(const std::string& text) {
    return text.capacity() > std::string().capacity() ? text.capacity() : 0;
}

}  // namespace

void ReplyWriter::Start(std::string head, std::string body, std::shared_ptr<ReplyBodySource> source,
                        BodyReservation room) {
    Clear();
    source_ = std::move(source);
    room_ = std::move(room);
    const int64_t body_size =
        source_ != nullptr ? source_->Size() : static_cast<int64_t>(body.size());
    total_ = static_cast<int64_t>(head.size()) + body_size;
    first_ = std::move(head);
    if (source_ == nullptr) {
        // A body no budget holds is joined whole; one held in a budget stays
        // where it is, and its start goes into the first record.
        const size_t room_left = first_.size() < kRecord ? kRecord - first_.size() : 0;
        const size_t joined = room_.Held() == 0 ? body.size() : std::min(body.size(), room_left);
        first_.append(body, 0, joined);
        body_done_ = static_cast<int64_t>(joined);
        if (joined < body.size()) {
            body_ = std::move(body);
        }
    }
    piece_ = first_.data();
    piece_left_ = first_.size();
    Recount(nullptr);
}

bool ReplyWriter::Squeezed() const {
    if (room_.Squeezed()) {
        return true;
    }
    const BodyReservation* file_room = source_ != nullptr ? source_->Room() : nullptr;
    return file_room != nullptr && file_room->Squeezed();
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
    Recount(nullptr);
}

void ReplyWriter::Recount(const xSSLSocket* socket) {
    int64_t held = static_cast<int64_t>(heap_bytes(first_));
    if (room_.Held() == 0) {
        held += static_cast<int64_t>(heap_bytes(body_));
    }
    if (buffer_ != nullptr) {
        held += static_cast<int64_t>(kSourcePiece);
    }
    if (socket != nullptr && total_ > 0) {
        held += static_cast<int64_t>(socket->GatheredMemory());
    }
    if (counter_ != nullptr && held != counted_) {
        counter_->Add(held - counted_);
    }
    counted_ = held;
}

bool ReplyWriter::NextPiece() {
    std::string().swap(first_);  // the library has all of it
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
    const Result result = Send(socket, until);
    Recount(&socket);
    return result;
}

ReplyWriter::Result ReplyWriter::Send(xSSLSocket& socket, Clock::time_point until) {
    for (bool first = true; sent_ < total_; first = false) {
        if (!first && Clock::now() >= until) {
            return Result::kYield;
        }
        if (piece_left_ == 0 && !NextPiece()) {
            return Result::kFailed;
        }
        const size_t record = std::min(piece_left_, kRecord);
        // The gathered bytes go out first when the record would not fit
        // beside them: else the library would keep it in a buffer of its own.
        const size_t gathered = socket.GatheredBytes();
        if (gathered > 0 && gathered + record + kRecordOverhead > kGatherLimit) {
            const int flushed = socket.Flush();
            if (flushed <= 0) {
                return flushed < 0 ? Result::kFailed : Result::kWaiting;
            }
        }
        // A retried record is handed over again from the same place: the
        // TLS library wants at least what it was given before.
        const int n = socket.WriteSome(piece_, static_cast<int>(record));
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
    // The library has every byte: the copies go.
    std::string().swap(first_);
    buffer_.reset();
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
