/*
 * Codes and decodes gzip and zlib streams piece by piece, handing output to a sink from one fixed
 * chunk buffer, so memory use does not grow with the stream. The encoder collects input into full
 * pieces in Feed and needs Finish to end the stream; the decoder takes input as it comes, and its
 * caller asks Complete whether the stream really ended. In both, a failure is remembered and
 * answers every later call. GzipCoder runs the same two classes over whole strings, with a sink
 * that appends.
 */
#include "net/gzip_coder.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "foundation/debug_log.h"
#include "foundation/handler_turn.h"
#include "net/work_pieces.h"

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

GzipStreamEncoder::GzipStreamEncoder(int level, int format)
    : piece_(new unsigned char[kChunkSize]), chunk_(new unsigned char[kChunkSize]) {
    // ready_ stays false on this way out, so the destructor does not call deflateEnd on a stream
    // that was never set up.
    if (level < -1 || level > 9 || (format != GzipCoder::kGzip && format != GzipCoder::kZlib)) {
        failed_ = true;
        return;
    }
    int rc = format == GzipCoder::kGzip
                 ? deflateInit2(&stream_, level, Z_DEFLATED, kGzipWindowBits, 8, Z_DEFAULT_STRATEGY)
                 : deflateInit(&stream_, level);
    if (rc != Z_OK) {
        debug_log(3, "compress: init error: %s\n", zlib_error_text(rc));
        failed_ = true;
        return;
    }
    ready_ = true;
}

GzipStreamEncoder::~GzipStreamEncoder() {
    if (ready_) {
        deflateEnd(&stream_);
    }
}

bool GzipStreamEncoder::Deflate(int flush, const ByteSink& sink) {
    // Between pieces: a worker's long coding takes its turns with the other
    // handlers.
    handler_checkpoint();
    stream_.next_in = piece_.get();
    stream_.avail_in = static_cast<uInt>(held_);
    held_ = 0;
    int rc = Z_OK;
    // Each pass drains the chunk buffer until deflate leaves room in it.
    do {
        stream_.next_out = chunk_.get();
        stream_.avail_out = kChunkSize;
        // When the output ended exactly at the chunk's end, one more pass runs and may return
        // Z_BUF_ERROR with no bytes. That only means nothing was left, so Z_STREAM_ERROR alone
        // counts as a failure here.
        rc = deflate(&stream_, flush);
        if (rc == Z_STREAM_ERROR) {
            debug_log(3, "compress: got error: %s\n", zlib_error_text(rc));
            failed_ = true;
            return false;
        }
        const size_t have = kChunkSize - stream_.avail_out;
        if (have > 0 && !sink(reinterpret_cast<const char*>(chunk_.get()), have)) {
            failed_ = true;
            return false;
        }
    } while (stream_.avail_out == 0);
    // With Z_FINISH the stream is whole only once zlib says Z_STREAM_END; without it the trailer
    // was not written.
    if (flush == Z_FINISH && rc != Z_STREAM_END) {
        failed_ = true;
    }
    return !failed_;
}

bool GzipStreamEncoder::Feed(const char* data, size_t size, const ByteSink& sink) {
    while (!failed_ && size > 0) {
        // A full piece is coded only once more input shows it is not the
        // last: the last one goes with the stream's end.
        if (held_ == kChunkSize && !Deflate(Z_NO_FLUSH, sink)) {
            return false;
        }
        // n is at least 1, since a full piece was just coded and held_ is 0 again. Of 40000 bytes,
        // two pieces of 16384 are coded here and 7232 stay held; of 32768, one piece is coded and
        // the second, though full, waits for Finish.
        const size_t n = std::min(size, kChunkSize - held_);
        std::memcpy(piece_.get() + held_, data, n);
        held_ += n;
        data += n;
        size -= n;
    }
    return !failed_;
}

bool GzipStreamEncoder::Finish(const ByteSink& sink) {
    // After any input at least one byte is still held, so an empty last piece occurs only for
    // empty input, which still gives a complete stream.
    return !failed_ && Deflate(Z_FINISH, sink);
}

bool GzipCoder::Compress(const std::string& in, std::string& out, int level, int format) {
    // Tested before the reserve, so wrong arguments leave out untouched.
    if (level < -1 || level > 9 || (format != kGzip && format != kZlib)) {
        return false;
    }
    GzipStreamEncoder encoder(level, format);
    // Its room is taken for the bound at once; the output grows in pieces
    // too, so a larger one is not copied at once.
    out.reserve(out.size() + gzip_coded_bound(in.size()));
    const ByteSink sink = [&out](const char* data, size_t size) {
        append_growing(out, data, size);
        return true;
    };
    return encoder.Feed(in.data(), in.size(), sink) && encoder.Finish(sink);
}

GzipStreamDecoder::GzipStreamDecoder(int format, uint64_t max_output)
    : format_(format), max_output_(max_output), chunk_(new unsigned char[kChunkSize]) {
    if (format != GzipCoder::kGzip && format != GzipCoder::kZlib) {
        failure_ = Result::kBadData;
        return;
    }
    int rc = format == GzipCoder::kGzip ? inflateInit2(&stream_, kGzipWindowBits)
                                        : inflateInit(&stream_);
    if (rc != Z_OK) {
        debug_log(3, "decompress: init error: %s\n", zlib_error_text(rc));
        failure_ = Result::kBadData;
        return;
    }
    ready_ = true;
}

GzipStreamDecoder::~GzipStreamDecoder() {
    if (ready_) {
        inflateEnd(&stream_);
    }
}

GzipStreamDecoder::Result GzipStreamDecoder::Feed(const char* data, size_t size,
                                                  const ByteSink& sink) {
    // The z_stream may be unset or stopped midway after a failure, so it is not touched again.
    if (failure_ != Result::kOk) {
        return failure_;
    }
    const auto* in = reinterpret_cast<const unsigned char*>(data);
    size_t offset = 0;
    bool output_pending = false;  // the last call filled the chunk: more may follow
    for (;;) {
        // zlib takes at most 4 GiB a call; pieces keep avail_in in range.
        if (stream_.avail_in == 0 && offset < size) {
            // 1 GiB fits zlib's uInt count: 5 GiB of input goes in as five pieces.
            size_t piece = std::min<size_t>(size - offset, size_t{1} << 30);
            stream_.next_in = const_cast<unsigned char*>(in + offset);
            stream_.avail_in = static_cast<uInt>(piece);
            offset += piece;
        }
        // With the input used up, inflate may still hold output that did not fit the last chunk,
        // so a full chunk earns another call.
        if (stream_.avail_in == 0 && !output_pending) {
            break;
        }
        if (at_member_end_) {
            // The input ends right at a member's end. The flag stays set, so Complete can be true,
            // and a later Feed may still bring another member.
            if (stream_.avail_in == 0) {
                break;
            }
            if (format_ != GzipCoder::kGzip) {
                debug_log(3, "decompress: got error: %s\n", zlib_error_text(Z_DATA_ERROR));
                return failure_ = Result::kBadData;
            }
            // More input after a member's end must be the next member.
            inflateReset(&stream_);
            // inflateReset leaves next_in and avail_in alone, so the remaining bytes are read as
            // the next member's header. Complete is false again until that member ends as well.
            at_member_end_ = false;
        }
        // Between pieces of output: a worker's long decoding (a small input
        // may decode to much) takes its turns with the other handlers.
        handler_checkpoint();
        stream_.next_out = chunk_.get();
        stream_.avail_out = kChunkSize;
        int rc = inflate(&stream_, Z_NO_FLUSH);
        const size_t have = kChunkSize - stream_.avail_out;
        // Z_NEED_DICT is an error because no preset dictionary is ever supplied. Z_BUF_ERROR is
        // not listed: it means only that no progress was possible, and is handled below.
        if (rc == Z_MEM_ERROR || rc == Z_DATA_ERROR || rc == Z_NEED_DICT || rc == Z_STREAM_ERROR) {
            debug_log(3, "decompress: got error: %s\n",
                      zlib_error_text(rc == Z_NEED_DICT ? Z_DATA_ERROR : rc));
            return failure_ = Result::kBadData;
        }
        if (have > 0) {
            // produced_ never exceeds max_output_, so the difference cannot wrap, while a sum
            // could with the default of UINT64_MAX. A chunk that passes the limit is withheld
            // whole: with a limit of 20000 and 16384 produced, one of 3616 passes and one of 3617
            // is refused.
            if (have > max_output_ - produced_) {
                debug_log(3, "decompress: output larger than %llu bytes\n",
                          static_cast<unsigned long long>(max_output_));
                return failure_ = Result::kTooLarge;
            }
            produced_ += have;
            if (!sink(reinterpret_cast<const char*>(chunk_.get()), have)) {
                return failure_ = Result::kSinkFailed;
            }
        }
        output_pending = stream_.avail_out == 0;
        if (rc == Z_STREAM_END) {
            at_member_end_ = true;
            ++members_;
            output_pending = false;
        } else if (rc == Z_BUF_ERROR && stream_.avail_in == 0 && offset == size) {
            break;  // no progress without more input
        }
    }
    // kOk says only that nothing was wrong so far; a truncated stream ends here too. avail_in is 0
    // at each break, so no unread byte of the caller's buffer is needed by the next call.
    return Result::kOk;
}

bool GzipCoder::Decompress(const std::string& in, std::string& out, int format, size_t max_output) {
    if (format != kGzip && format != kZlib) {
        return false;
    }
    GzipStreamDecoder decoder(format, max_output);
    GzipStreamDecoder::Result result =
        decoder.Feed(in.data(), in.size(), [&out](const char* data, size_t size) {
            append_growing(out, data, size);
            return true;
        });
    // Feed alone would accept a truncated stream; Complete rejects it, and empty input too, as no
    // member has ended.
    return result == GzipStreamDecoder::Result::kOk && decoder.Complete();
}
