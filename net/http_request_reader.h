#pragma once

// The framing of a request on a connection, on buffers: where its head ends,
// how its body is delimited (Content-Length, chunked, or none), and the body
// decoded piece by piece (de-chunked, and gunzipped when asked) within a size
// limit. The server drives these from its socket; nothing here reads one.

#include <cstddef>
#include <cstdint>
#include <string>

#include "net/gzip_coder.h"
#include "net/http_chunked.h"

class xHttpHeader;

// Largest request head, empty line included; a longer one is answered 431.
constexpr int64_t kMaxRequestHeadSize = 64 * 1024;
// Largest body of a route that needs no session (and of a request without a
// route): the login's JSON is a few hundred bytes.
constexpr int64_t kMaxSessionlessBodySize = 64 * 1024;

// How a request's body is delimited, from its head.
struct RequestFraming {
    enum Kind { kNoBody, kLength, kChunked };
    Kind kind = kNoBody;
    int64_t length = 0;  // kLength: the declared length
    // 0 when the head frames a body this server reads; else the status that
    // answers the request: 400 for a malformed, repeated or contradicting
    // Content-Length, or for both a length and a transfer coding; 501 for a
    // transfer coding other than exactly "chunked".
    int status = 0;
};

// Header lines are matched by name before the colon (ASCII case ignored,
// blanks around the value dropped), so a line that other lookups would miss
// still frames the body. No length and no transfer coding: no body.
RequestFraming get_request_framing(const xHttpHeader& head);

// Offset just after the first CR LF CR LF of text, or -1. The search starts
// at from, less three bytes for an empty line that straddles two reads.
int64_t find_head_end(const std::string& text, size_t from);

// Decodes one body as its bytes arrive.
class HttpBodyDecoder {
  public:
    enum class Status {
        kNeedMore,          // give it more bytes
        kDone,              // the whole body was taken and decoded
        kTooLarge,          // the body is beyond the limit
        kInflatedTooLarge,  // what the gzip body inflates to is beyond it
        kBadFraming,        // chunked framing broken
        kBadGzip,           // gunzipping failed, or the body ended inside a member
        kSinkFailed,        // the sink refused the data
    };

    // max_body bounds the body (after de-chunking) and, with gunzip, what it
    // inflates to. A declared length beyond it is kTooLarge at once.
    HttpBodyDecoder(const RequestFraming& framing, int64_t max_body, bool gunzip);

    // Takes bytes of the body from data (never beyond its end: used tells
    // how many) and hands the decoded bytes to sink.
    Status Feed(const char* data, size_t size, size_t& used, const ByteSink& sink);
    Status GetStatus() const { return status_; }
    // Bytes a read may take without reaching past the body: what a
    // length-framed body still misses; -1 when unknown (chunked).
    int64_t Missing() const;
    // Body bytes taken so far (de-chunked, before gunzipping).
    int64_t BodyBytes() const { return body_bytes_; }

  private:
    bool Deliver(const char* data, size_t size, const ByteSink& sink);
    Status Finish();

    RequestFraming framing_;
    const int64_t max_body_;
    int64_t body_bytes_ = 0;
    Status status_ = Status::kNeedMore;
    ChunkedDecoder chunked_;
    std::unique_ptr<GzipStreamDecoder> gunzip_;
};
