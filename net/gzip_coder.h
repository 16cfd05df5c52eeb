#pragma once

// GzipCoder: gzip (window bits 31) or zlib-stream coding of whole byte
// strings through one 16384-byte chunk buffer. Make one coder per call.
// GzipStreamDecoder: the same decoding fed in pieces, for bodies that are
// decoded while they arrive. GzipStreamEncoder: the coding fed in pieces,
// for bodies too large to hold; it makes exactly the bytes GzipCoder makes of
// the same input. Coding is a worker handler's long work: between pieces it
// reaches the handler's checkpoint (handler_turn.h), so it takes turns with
// the other handlers; never code while holding a lock another handler may
// need.

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

// Receives decoded bytes; false stops the decoding (kSinkFailed).
using ByteSink = std::function<bool(const char* data, size_t size)>;

class GzipStreamDecoder {
  public:
    enum class Result { kOk, kBadData, kTooLarge, kSinkFailed };

    // format: GzipCoder::kGzip or kZlib. Output beyond max_output bytes is
    // refused (kTooLarge) before it reaches the sink.
    explicit GzipStreamDecoder(int format, uint64_t max_output = UINT64_MAX);
    ~GzipStreamDecoder();
    GzipStreamDecoder(const GzipStreamDecoder&) = delete;
    GzipStreamDecoder& operator=(const GzipStreamDecoder&) = delete;

    // Decodes the next piece of input, handing the output to sink in pieces
    // of at most 16384 bytes. gzip input may hold several members one after
    // the other ("cat a.gz b.gz"); every one is decoded. Bytes after a member
    // that do not start a gzip member, and bytes after a zlib stream, are bad
    // data. After a failure every later call fails the same way.
    Result Feed(const char* data, size_t size, const ByteSink& sink);
    // True when the input so far ends exactly where a member (or the zlib
    // stream) ends: the stream is complete.
    bool Complete() const { return members_ > 0 && at_member_end_; }

  private:
    static constexpr size_t kChunkSize = 16384;
    z_stream stream_{};
    bool ready_ = false;
    bool at_member_end_ = false;
    int format_;
    int members_ = 0;
    Result failure_ = Result::kOk;
    uint64_t produced_ = 0;
    const uint64_t max_output_;
    std::unique_ptr<unsigned char[]> chunk_;
};

class GzipStreamEncoder {
  public:
    // level -1..9, format GzipCoder::kGzip or kZlib; anything else (or a
    // failing zlib) makes an encoder whose calls all fail.
    GzipStreamEncoder(int level, int format);
    ~GzipStreamEncoder();
    GzipStreamEncoder(const GzipStreamEncoder&) = delete;
    GzipStreamEncoder& operator=(const GzipStreamEncoder&) = delete;

    // Takes the next input; coded bytes go to sink. The input is coded in
    // pieces of 16384 bytes counted from its start, the last piece with the
    // stream's end, whatever the sizes of the calls: so the output is byte
    // for byte GzipCoder::Compress's. False after a failure (of zlib or of
    // the sink); every later call fails too.
    bool Feed(const char* data, size_t size, const ByteSink& sink);
    // Codes what is held and ends the stream.
    bool Finish(const ByteSink& sink);

  private:
    static constexpr size_t kChunkSize = 16384;
    // Deflates the held piece (flush Z_NO_FLUSH or Z_FINISH).
    bool Deflate(int flush, const ByteSink& sink);

    z_stream stream_{};
    bool ready_ = false;
    bool failed_ = false;
    size_t held_ = 0;  // bytes of the current piece in piece_
    std::unique_ptr<unsigned char[]> piece_;
    std::unique_ptr<unsigned char[]> chunk_;
};

class GzipCoder {
  public:
    enum Format { kGzip = 1, kZlib = 2 };

    GzipCoder() = default;
    virtual ~GzipCoder() = default;
    GzipCoder(const GzipCoder&) = delete;
    GzipCoder& operator=(const GzipCoder&) = delete;

    // Appends the coded form of in to out, in room reserved for it at once
    // (gzip_coded_bound: out never grows twice over). level -1..9, format
    // kGzip or kZlib; anything else gives false at once. False also when
    // zlib reports a failure, in which case out holds a partial stream.
    bool Compress(const std::string& in, std::string& out, int level, int format);
    // Appends the decoded form of in to out. True only when the input is
    // whole: one zlib stream, or one or more complete gzip members with
    // nothing after the last. A truncated or corrupt stream, trailing bytes
    // that are no member, or output beyond max_output bytes give false with
    // out holding what was decoded before.
    bool Decompress(const std::string& in, std::string& out, int format,
                    size_t max_output = static_cast<size_t>(-1));
};

// The most bytes GzipCoder::Compress appends for size bytes of input, at any
// level: above zlib's deflateBound with either wrapper.
inline size_t gzip_coded_bound(size_t size) {
    return size + size / 256 + 1024;
}

// Text of a zlib return code; "unknown error" for codes it does not know.
const char* zlib_error_text(int code);
