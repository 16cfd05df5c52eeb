#pragma once

// The memory a connection holds beside the budgets of bodies and replies
// (body_budget.h, reply_room.h), and its bound: each connection holds at most
// kConnectionBytes of it, and the table holds at most its limit of
// connections, so all of them hold at most that limit times kConnectionBytes
// (the start-up log gives the figure). The room is counted on up front: a
// connection is never refused its part, so a small reply always has room. Of
// a connection's part:
//   - its TLS session and its own state (an idle connection holds about
//     15 KiB: measured with bench/held_bytes_bench.sh, KIND=idle), and the
//     handshake's messages and records while it runs (no head or reply is
//     held then);
//   - the TLS record being read while only part of it is in (the library's
//     read buffer, freed between records: SSL_MODE_RELEASE_BUFFERS); the
//     library's write buffer is freed after each record too, as the socket's
//     transport takes every record the replies hand it (ReplyWriter);
//   - the bytes read and not yet taken: a request head being read, up to
//     kMaxRequestHeadSize and one read more, or that head parsed (at most
//     kMaxRequestHeadLines lines) and the next read;
//   - a reply's copy: a reply whose body no budget holds (up to
//     kReplyBufferBytes) whole, the first record of a larger one or the
//     piece read from its file, and the TLS records made of it that wait for
//     the socket (kGatherLimit).
// The reply's copy and its records are what a slow reader makes a
// connection hold: ReplyCopyBytes counts them while they are held.

#include <atomic>
#include <cstdint>

#include "net/http_request_reader.h"
#include "net/reply_room.h"
#include "net/socket_bio.h"

// A connection's TLS session and its own state (see above).
constexpr int64_t kTlsSessionBytes = 16 * 1024;
// The library's read buffer of a record (16 KiB and its overhead).
constexpr int64_t kTlsRecordBytes = 17 * 1024;
// Bytes read at once from a connection.
constexpr int64_t kReadPieceBytes = 16 * 1024;
// Lines of a request head past its first, at most (431 beyond).
constexpr int64_t kMaxRequestHeadLines = 256;
// A request head, read or parsed (its text, and each line's own string),
// and one read beside it: a head's room in the read buffer is given back
// once it is parsed.
constexpr int64_t kHeadBytes = kMaxRequestHeadSize + kMaxRequestHeadLines * 64 + kReadPieceBytes;
// A reply's copy (with its head, 1 KiB at most) and its TLS records waiting
// for the socket.
constexpr int64_t kReplyCopyBytes = kReplyBufferBytes + 1024 + static_cast<int64_t>(kGatherLimit);
constexpr int64_t kConnectionBytes =
    kTlsSessionBytes + kTlsRecordBytes + kHeadBytes + kReplyCopyBytes;

// The bytes of reply copies all connections hold now (see above). Any
// thread.
class ReplyCopyBytes {
  public:
    void Add(int64_t bytes) { held_.fetch_add(bytes, std::memory_order_relaxed); }
    int64_t Held() const { return held_.load(std::memory_order_relaxed); }

  private:
    std::atomic<int64_t> held_{0};
};
