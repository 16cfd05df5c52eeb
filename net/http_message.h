#pragma once

// HTTP messages: a head (xHttpHeader) and a body, framed by Content-Length
// alone. Requests and replies parse from and serialize to wire text; bodies
// may travel gzip-coded.

#include <cstddef>
#include <string>

#include "net/http_header.h"

// Largest body that GetBody inflates a gzip-coded body to; beyond it the body
// counts as undecodable, so a small coded body cannot exhaust memory.
constexpr size_t kMaxDecodedBodySize = size_t{1} << 30;

// The body of a request whose route reads it as it arrives (a route entered
// with kRouteStreamsBody): de-chunked and, for Content-Encoding "gzip",
// inflated, within the server's size limit.
class RequestBodyStream {
  public:
    virtual ~RequestBodyStream() = default;
    // Replaces out with the next decoded piece; false at the end of the body
    // or on a failure (FailureStatus tells which).
    virtual bool Read(std::string& out) = 0;
    // 0 while the body is whole so far; else the status that answers the
    // request: 400 broken framing, gzip data or connection, 408 a stalled
    // body, 413 a body beyond the limit.
    virtual int FailureStatus() const = 0;
};

class xHttpMessage {
  public:
    xHttpMessage() = default;
    virtual ~xHttpMessage() = default;

    // Fill from the wire text of one whole message.
    virtual void Parse(const std::string& text) = 0;
    virtual std::string Serialize() = 0;

    // The body as the handler wants it: with a non-empty body and a
    // Content-Encoding value of exactly "gzip", the inflated body (decoded
    // once and cached); otherwise the body as it travelled. A gzip body that
    // does not inflate completely yields "" and *ok = false, never a partial
    // body; *ok is true otherwise.
    const std::string& GetBody(bool* ok = nullptr) const;
    // The largest size GetBody inflates a gzip body to (at most
    // kMaxDecodedBodySize); a server sets its request size limit here so a
    // small coded body cannot get past it.
    void SetMaxDecodedBodySize(size_t bytes) {
        maxDecodedSize_ = bytes < kMaxDecodedBodySize ? bytes : kMaxDecodedBodySize;
    }
    // Body = text and Content-Length its length (the line moves to the end).
    void SetBody(std::string text);
    // Body = the bytes a server read for the head already parsed into
    // header (de-chunked when they came chunked); header lines stay as they
    // came.
    void SetReceivedBody(std::string text);
    // With acceptEncoding exactly "gzip": Content-Encoding "gzip" and the
    // body gzip-coded at level 4. Otherwise SetBody(text).
    void SetEncodedBody(const std::string& text, const std::string& acceptEncoding);

    xHttpHeader header;

  protected:
    // Splits off the body after the first CR LF CR LF and checks it against
    // Content-Length; a mismatch empties it. Without a Content-Length line the
    // body must be empty unless keepWithoutLength is set.
    void TakeBody(const std::string& text, bool keepWithoutLength);

    std::string body_;

  private:
    enum class Decoding { kNone, kDone, kFailed };
    mutable Decoding decoding_ = Decoding::kNone;
    mutable std::string decoded_;  // cache of the inflated body
    size_t maxDecodedSize_ = kMaxDecodedBodySize;
};

class xHttpRequest : public xHttpMessage {
  public:
    // A request head (status kept at 400); the body must match Content-Length.
    void Parse(const std::string& text) override;
    // Request head, CR LF, body; Content-Length only when a body was set.
    std::string Serialize() override;

    // The body still to be read, for a streaming route; null otherwise. Not
    // owned: it lives while the handler runs.
    RequestBodyStream* GetBodyStream() const { return bodyStream_; }
    void SetBodyStream(RequestBodyStream* stream) { bodyStream_ = stream; }

  private:
    RequestBodyStream* bodyStream_ = nullptr;
};

class xHttpResponse : public xHttpMessage {
  public:
    // A reply head; a body without Content-Length is kept as it came.
    void Parse(const std::string& text) override;
    // Sets Content-Length (always the last header line), then head, CR LF,
    // body.
    std::string Serialize() override;
};
