#include "document/io/io_layer_zlib.h"

#include <algorithm>

#include "foundation/debug_log.h"

namespace {

// The zlib version the stream is set up against; any 1.x library serves.
constexpr const char* kAssumedZlibVersion = "1.2.11";

}  // namespace

IOLayerZlib::IOLayerZlib(bool header) : header_(header) {}

IOLayerZlib::~IOLayerZlib() {
    EndStream();
}

void IOLayerZlib::SetMode(int mode) {
    mode_ = mode;
    if (set_up_) {
        return;
    }
    set_up_ = true;
    int result;
    if (IsWriting()) {
        result = deflateInit_(&stream_, kLevel, kAssumedZlibVersion, sizeof(z_stream));
    } else {
        result = inflateInit2_(&stream_, header_ ? MAX_WBITS : -MAX_WBITS, kAssumedZlibVersion,
                               sizeof(z_stream));
    }
    if (result != Z_OK) {
        zlib_result_ = result;
        MarkFailed();
        debug_log(4, "Error initializing zlib compression engine: %d\n", result);
        if (result == Z_VERSION_ERROR) {
            debug_log(4, "Zlib version mismatch (assumed: %s, real: %s)\n", kAssumedZlibVersion,
                      zlibVersion());
        }
    } else {
        initialized_ = true;
    }
    stream_.next_in = nullptr;
    stream_.avail_in = 0;
    stream_.next_out = buffer_;
    stream_.avail_out = kBufferSize;
}

int64_t IOLayerZlib::CurrentOutputLimit() const {
    int64_t limit = output_limit_;
    if (output_bound_) {
        const int64_t bound = output_bound_(static_cast<int64_t>(stream_.total_in));
        if (limit < 0 || (bound >= 0 && bound < limit)) {
            limit = bound;
        }
    }
    return limit;
}

int IOLayerZlib::RunCodec(int flush) {
    zlib_result_ = Z_OK;
    int produced_total = 0;
    for (;;) {
        stream_.next_out = buffer_;
        stream_.avail_out = kBufferSize;
        int result = IsWriting() ? deflate(&stream_, flush) : inflate(&stream_, flush);
        int produced = kBufferSize - static_cast<int>(stream_.avail_out);
        // Without flushing, "no progress possible" only means that zlib wants
        // more input: the normal end of a run, not an error.
        if (result == Z_BUF_ERROR && flush == Z_NO_FLUSH) {
            result = Z_OK;
        }
        zlib_result_ = result;
        const int64_t limit = produced > 0 ? CurrentOutputLimit() : -1;
        if (limit >= 0 && total_out_ + produced > limit) {
            output_limit_reached_ = true;
            limit_reached_ = limit;
            consumed_at_limit_ = static_cast<int64_t>(stream_.total_in);
            zlib_result_ = Z_DATA_ERROR;
            MarkFailed();
            debug_log(3, "Zlib: the stream inflates to more than %lld bytes: stopped\n",
                      static_cast<long long>(limit));
            break;
        }
        if (produced > 0) {
            total_out_ += produced;
            produced_total += produced;
            last_output_ = produced;
            PassOn(reinterpret_cast<char*>(buffer_), produced);
        }
        if (result == Z_STREAM_END) {
            stream_ended_ = true;
            break;
        }
        if (result != Z_OK) {
            MarkFailed();
            debug_log(4, "Zlib error: %s\n", stream_.msg ? stream_.msg : zError(result));
            break;
        }
        // A full output buffer may leave output pending inside zlib even when
        // all input is taken: go on until zlib had room to spare.
        if (flush == Z_NO_FLUSH && stream_.avail_in == 0 && stream_.avail_out > 0) {
            break;
        }
    }
    return produced_total;
}

int IOLayerZlib::Process(char* data, int length) {
    if (zlib_result_ != Z_OK || !initialized_) {
        return -1;
    }
    if (length <= 0) {
        return 0;
    }
    int64_t take = length;
    if (input_limit_ >= 0 && total_in_ + take > input_limit_) {
        debug_log(4, "IOLayerZlib::Process Reached end of stream!\n");
        take = std::max<int64_t>(0, input_limit_ - total_in_);
    }
    if (take > 0) {
        stream_.next_in = reinterpret_cast<Bytef*>(data);
        stream_.avail_in = static_cast<uInt>(take);
        last_output_ = RunCodec(Z_NO_FLUSH);
        total_in_ += take;
        // Input after the end of the stream stays unused.
        stream_.next_in = nullptr;
        stream_.avail_in = 0;
    }
    return 0;
}

int IOLayerZlib::Finalize() {
    int produced = 0;
    // A stream stopped at the output limit is not run any further.
    if (initialized_ && !output_limit_reached_) {
        stream_.next_in = nullptr;
        stream_.avail_in = 0;
        produced = RunCodec(Z_FINISH);
        if (!stream_ended_) {
            // A stream that did not end: truncated input, or a deflate that
            // could not finish.
            MarkFailed();
        }
    }
    debug_log(4, "IOLayerZlib::Finalize (%d bytes)\n", produced);
    EndStream();
    if (next_) {
        return next_->Finalize();
    }
    return produced;
}

void IOLayerZlib::EndStream() {
    if (!initialized_) {
        return;
    }
    if (IsWriting()) {
        deflateEnd(&stream_);
    } else {
        inflateEnd(&stream_);
    }
    initialized_ = false;
}
