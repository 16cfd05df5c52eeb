#pragma once

// ReplyWriter: sends one reply, its head and then its body (a text or a body
// source), on a TLS connection without ever waiting: each Write sends what
// the connection takes now and says whether the rest must wait for the
// handle to be writable. A body that no budget holds (a small one: see
// reply_room.h) is joined to the head, so it is held once and goes out with
// the first record; a larger one is sent from where it lies, its first
// record copied (the head and the body's start) and its pieces read from a
// source one at a time. What the writer holds beside a budget, its copy and
// the TLS records made of it that wait for the socket, is counted while it is
// held (SetCounter; connection_memory.h): a record goes to the TLS library
// only when the socket's gathered bytes have room for it, so the library
// keeps no copy of its own while the reader is slow. The body's room in its
// budget goes with it. The reply is done when its last byte has left the
// socket's gathered output (xSSLSocket::Flush), with our close_notify after
// it when the connection ends with this reply, so the end of a short reply
// and the close travel in one send.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "net/body_budget.h"
#include "net/http_message.h"

class ReplyCopyBytes;
class xSSLSocket;

class ReplyWriter {
  public:
    enum class Result { kDone, kWaiting, kYield, kFailed };
    using Clock = std::chrono::steady_clock;

    ReplyWriter() = default;
    ~ReplyWriter() { Clear(); }
    ReplyWriter(const ReplyWriter&) = delete;
    ReplyWriter& operator=(const ReplyWriter&) = delete;

    // Where the writer counts what it holds beside the budgets; it must
    // outlive the writer. Set before the first Start.
    void SetCounter(ReplyCopyBytes* counter) { counter_ = counter; }
    // head is the serialized head with its empty line; the body is body, or
    // source when it is not null.
    // room: what the body holds in a budget, given back with the body.
    void Start(std::string head, std::string body, std::shared_ptr<ReplyBodySource> source,
               BodyReservation room = BodyReservation());
    // After Start: the connection ends after this reply, so our close_notify
    // goes out with its last bytes.
    void SetLastReply(bool last) { last_ = last; }
    // Sends on, a record at least, and no record more once until has come.
    // kDone: every byte has left for the peer; kWaiting: the socket takes no
    // more now (socket.WantsWrite() tells for which readiness to wait);
    // kYield: the time ran out with more to send now; kFailed: the
    // connection failed or the source could not be read (logged).
    Result Write(xSSLSocket& socket, Clock::time_point until = Clock::time_point::max());

    int64_t Total() const { return total_; }
    // What the body holds in its budget.
    const BodyReservation& Room() const { return room_; }
    // Whether the body's room, or the room of the file it is sent from, is
    // squeezed (body_budget.h): its reader must keep the squeeze's pace.
    bool Squeezed() const;
    int64_t Sent() const { return sent_; }
    // Drops the reply and its buffers.
    void Clear();

  private:
    // Points piece_ at the next bytes to send; false when a source fails.
    bool NextPiece();
    // Write without the count.
    Result Send(xSSLSocket& socket, Clock::time_point until);
    // Counts what it holds now: its copy, and the records gathered in
    // socket (when given).
    void Recount(const xSSLSocket* socket);

    // The first record (the head and the start of a text body, or all of a
    // body no budget holds), until the TLS library has it.
    std::string first_;
    std::string body_;  // a text body held in a budget
    std::shared_ptr<ReplyBodySource> source_;
    BodyReservation room_;
    std::unique_ptr<char[]> buffer_;  // pieces read from source_
    int64_t total_ = 0;
    int64_t sent_ = 0;
    int64_t body_done_ = 0;  // body bytes put in pieces so far
    const char* piece_ = nullptr;
    size_t piece_left_ = 0;
    bool last_ = false;
    ReplyCopyBytes* counter_ = nullptr;
    int64_t counted_ = 0;  // told to counter_
};
