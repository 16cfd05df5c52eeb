#pragma once

// The zlib stage: deflate at level 4 with the zlib header in write mode;
// inflate in read mode, of a stream with the zlib header when the header flag
// is set, of raw deflate data otherwise.
//
// The stream is set up by the first SetMode (IOProcess::PushLayer). A failed
// set-up is logged and leaves GetZlibResult() other than 0 right after the
// push; the stage then does nothing.
//
// Process answers 0; -1 (doing nothing) once an earlier call met a zlib error
// or the end of the compressed stream. Input beyond the input limit (see
// IOLayerBase::SetInputLimit) is dropped with a log line and never reaches
// zlib, so bytes after a stream of known length (cipher fill bytes) are not
// inflated. Output is produced in steps of the kBufferSize-byte buffer and
// passed on as it comes; total out equals the bytes passed on.
//
// The buffer is large (the stage always lives on the heap, owned by its
// chain): inflate decodes the last few hundred bytes of every output step in
// its slow path and copies every step into its window, and every step is one
// call of the next stage (a file write, or a parser run); 64 KiB steps keep
// that under a few per cent of the codec's own time. The output bytes do not
// depend on the step size.
//
// Finalize runs the stream to its end (Z_FINISH), ends it, and answers the
// next stage's result, or when last the count the finish produced.
//
// Output limits (read mode), checked at every output step, so a stream that
// claims more is stopped after at most one step beyond a limit, and that
// step is not passed on: the stage is failed (IsOutputLimitReached) and does
// nothing more.
//  - SetOutputLimit: the most bytes the stage passes on over its life.
//  - SetOutputBound: the most bytes it may have passed on once inflate has
//    consumed a given number of compressed bytes, asked anew at every step
//    with the count consumed so far (zlib's own count: bytes after the end
//    of the stream are never consumed). What a stream inflates to is so
//    bounded by what was read of it, not by what surrounds it in its file.
//
// Failure (Failed()): a zlib error; in write mode a finish that did not end
// the stream; in read mode a stream that had not ended when Finalize ran
// (truncated, or cut short by the input limit). A read chain's caller tells a
// complete stream by IsStreamEnded() or by the chain's HasFailed().

#include <zlib.h>

#include <cstdint>
#include <functional>
#include <utility>

#include "document/io/io_layer_base.h"

class IOLayerZlib : public IOLayerBase {
  public:
    static constexpr int kBufferSize = 64 * 1024;
    static constexpr int kLevel = 4;

    // `header`: read mode expects the zlib header (true) or raw deflate data.
    // Writing always writes the header.
    explicit IOLayerZlib(bool header);
    ~IOLayerZlib() override;

    void SetMode(int mode) override;
    char* GetBuffer() override { return reinterpret_cast<char*>(buffer_); }
    int Process(char* data, int length) override;
    int Finalize() override;

    // The last zlib result: 0 while all is well, 1 (Z_STREAM_END) at the end
    // of the stream, negative after a failure (also of the set-up).
    int GetZlibResult() const { return zlib_result_; }
    // The compressed stream reached its end.
    bool IsStreamEnded() const { return stream_ended_; }
    // The most output for the compressed bytes consumed so far.
    using OutputBound = std::function<int64_t(int64_t consumed)>;

    // The most bytes the stage passes on; -1 (the default) for no limit.
    void SetOutputLimit(int64_t limit) { output_limit_ = limit; }
    // The most bytes passed on for what was consumed; none by default.
    void SetOutputBound(OutputBound bound) { output_bound_ = std::move(bound); }
    // The stream was stopped for producing more than an output limit.
    bool IsOutputLimitReached() const { return output_limit_reached_; }
    // The limit that stopped it, and the compressed bytes consumed by then.
    int64_t GetLimitReached() const { return limit_reached_; }
    int64_t GetConsumedAtLimit() const { return consumed_at_limit_; }

  private:
    // Runs deflate or inflate over the stream's input with `flush` and passes
    // the output on; answers the bytes produced by this run.
    int RunCodec(int flush);
    void EndStream();

    bool header_;
    z_stream stream_{};
    int zlib_result_ = 0;
    bool set_up_ = false;       // SetMode ran
    bool initialized_ = false;  // the stream is live and must be ended
    bool stream_ended_ = false;
    // The limit in force now: the smaller of the two limits; -1 for none.
    int64_t CurrentOutputLimit() const;

    int64_t output_limit_ = -1;
    OutputBound output_bound_;
    bool output_limit_reached_ = false;
    int64_t limit_reached_ = -1;
    int64_t consumed_at_limit_ = 0;
    unsigned char buffer_[kBufferSize];
};
