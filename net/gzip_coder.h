#pragma once

// GzipCoder: gzip (window bits 31) or zlib-stream coding of whole byte
// strings through one 16384-byte chunk buffer. Make one coder per call.

#include <cstddef>
#include <memory>
#include <string>

class GzipCoder {
  public:
    enum Format { kGzip = 1, kZlib = 2 };

    GzipCoder();
    virtual ~GzipCoder();
    GzipCoder(const GzipCoder&) = delete;
    GzipCoder& operator=(const GzipCoder&) = delete;

    // Appends the coded form of in to out. level -1..9, format kGzip or
    // kZlib; anything else gives false at once. False also when zlib
    // reports a failure, in which case out holds a partial stream.
    bool Compress(const std::string& in, std::string& out, int level, int format);
    // Appends the decoded form of in to out. True only when the stream ends
    // properly; a truncated or corrupt stream, or output beyond maxOutput
    // bytes, gives false with out holding what was decoded before.
    bool Decompress(const std::string& in, std::string& out, int format,
                    size_t maxOutput = static_cast<size_t>(-1));

  private:
    static constexpr size_t kChunkSize = 16384;
    std::unique_ptr<unsigned char[]> chunk_;
};

// Text of a zlib return code; "unknown error" for codes it does not know.
const char* zlib_error_text(int code);
