#include "net/gzip_coder.h"

#include <zlib.h>

#include <algorithm>

#include "foundation/debug_log.h"

namespace {

constexpr int kGzipWindowBits = 31;  // 15 + 16: gzip wrapper, 32 KiB window

}  // namespace

const char* zlib_error_text(int code) {
    switch (code) {
        case Z_ERRNO:
            return "error reading/writing files";
        case Z_STREAM_ERROR:
            return "invalid compression level";
        case Z_DATA_ERROR:
            return "invalid or incomplete deflate data";
        case Z_MEM_ERROR:
            return "out of memory";
        case Z_BUF_ERROR:
            return "Z_BUF_ERROR";
        case Z_VERSION_ERROR:
            return "zlib version mismatch!";
        default:
            return "unknown error";
    }
}

GzipCoder::GzipCoder() : chunk_(new unsigned char[kChunkSize]) {}

GzipCoder::~GzipCoder() = default;

bool GzipCoder::Compress(const std::string& in, std::string& out, int level, int format) {
    if (level < -1 || level > 9 || (format != kGzip && format != kZlib)) {
        return false;
    }
    z_stream stream{};
    int rc = format == kGzip
                 ? deflateInit2(&stream, level, Z_DEFLATED, kGzipWindowBits, 8, Z_DEFAULT_STRATEGY)
                 : deflateInit(&stream, level);
    if (rc != Z_OK) {
        debug_log(3, "compress: init error: %s\n", zlib_error_text(rc));
        return false;
    }
    const auto* data = reinterpret_cast<const unsigned char*>(in.data());
    size_t offset = 0;
    bool ok = true;
    // One pass per input piece, then a final pass with Z_FINISH; each pass
    // drains the chunk buffer until deflate leaves room in it.
    for (bool finishing = false; ok;) {
        size_t piece = std::min(kChunkSize, in.size() - offset);
        finishing = offset + piece == in.size();
        stream.next_in = const_cast<unsigned char*>(data + offset);
        stream.avail_in = static_cast<uInt>(piece);
        offset += piece;
        const int flush = finishing ? Z_FINISH : Z_NO_FLUSH;
        do {
            stream.next_out = chunk_.get();
            stream.avail_out = kChunkSize;
            rc = deflate(&stream, flush);
            if (rc == Z_STREAM_ERROR) {
                debug_log(3, "compress: got error: %s\n", zlib_error_text(rc));
                ok = false;
                break;
            }
            out.append(reinterpret_cast<char*>(chunk_.get()), kChunkSize - stream.avail_out);
        } while (stream.avail_out == 0);
        if (finishing) {
            ok = ok && rc == Z_STREAM_END;
            break;
        }
    }
    deflateEnd(&stream);
    return ok;
}

bool GzipCoder::Decompress(const std::string& in, std::string& out, int format, size_t maxOutput) {
    if (format != kGzip && format != kZlib) {
        return false;
    }
    z_stream stream{};
    int rc = format == kGzip ? inflateInit2(&stream, kGzipWindowBits) : inflateInit(&stream);
    if (rc != Z_OK) {
        debug_log(3, "decompress: init error: %s\n", zlib_error_text(rc));
        return false;
    }
    const auto* data = reinterpret_cast<const unsigned char*>(in.data());
    size_t offset = 0;
    size_t produced = 0;
    rc = Z_OK;
    while (offset < in.size() && rc != Z_STREAM_END) {
        size_t piece = std::min(kChunkSize, in.size() - offset);
        stream.next_in = const_cast<unsigned char*>(data + offset);
        stream.avail_in = static_cast<uInt>(piece);
        offset += piece;
        do {
            stream.next_out = chunk_.get();
            stream.avail_out = kChunkSize;
            rc = inflate(&stream, Z_NO_FLUSH);
            if (rc == Z_MEM_ERROR || rc == Z_DATA_ERROR || rc == Z_NEED_DICT ||
                rc == Z_STREAM_ERROR) {
                debug_log(3, "decompress: got error: %s\n",
                          zlib_error_text(rc == Z_NEED_DICT ? Z_DATA_ERROR : rc));
                inflateEnd(&stream);
                return false;
            }
            size_t have = kChunkSize - stream.avail_out;
            if (have > maxOutput - produced) {
                debug_log(3, "decompress: output larger than %zu bytes\n", maxOutput);
                inflateEnd(&stream);
                return false;
            }
            produced += have;
            out.append(reinterpret_cast<char*>(chunk_.get()), have);
        } while (stream.avail_out == 0 && rc != Z_STREAM_END);
    }
    inflateEnd(&stream);
    return rc == Z_STREAM_END;
}
