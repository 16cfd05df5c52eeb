#pragma once

// ReplyWriter: sends one reply, its head and then its body (a text or a body
// source), on a TLS connection without ever waiting: each Write sends what
// the connection takes now and says whether the rest must wait for the
// handle to be writable. The body is sent from where it lies; what is copied
// is the first record (the head with the start of a text body, so a small
// reply goes out as one record) and the pieces read from a source, one
// piece at a time. So a reply costs its body plus one piece of memory,
// however slowly the peer takes it (a body that fits in the first record,
// the record alone); the body's room in its budget goes with it. The reply is done when its last
// byte has left the socket's gathered output (xSSLSocket::Flush), with our close_notify after it
// when the connection ends with this reply, so the end of a short reply and the close travel in one
// send.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "net/body_budget.h"
#include "net/http_message.h"

class xSSLSocket;

class ReplyWriter {
  public:
    enum class Result { kDone, kWaiting, kYield, kFailed };
    using Clock = std::chrono::steady_clock;

    ReplyWriter() = default;
    ReplyWriter(const ReplyWriter&) = delete;
    ReplyWriter& operator=(const ReplyWriter&) = delete;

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
    int64_t Sent() const { return sent_; }
    // Drops the reply and its buffers.
    void Clear();

  private:
    // Points piece_ at the next bytes to send; false when a source fails.
    bool NextPiece();

    std::string first_;  // the first record: head and the start of a text body
    std::string body_;
    std::shared_ptr<ReplyBodySource> source_;
    BodyReservation room_;
    std::unique_ptr<char[]> buffer_;  // pieces read from source_
    int64_t total_ = 0;
    int64_t sent_ = 0;
    int64_t body_done_ = 0;  // body bytes put in pieces so far
    const char* piece_ = nullptr;
    size_t piece_left_ = 0;
    bool last_ = false;
};
