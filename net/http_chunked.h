#pragma once

// Decoding of a chunked HTTP body held in memory.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

// Replaces the chunked body that starts at offset in text by its data, in
// place; what precedes offset (the head) stays. True when the terminating
// zero-size chunk was reached (anything after it is dropped). Decoding stops
// with false at a size line without CR LF or without hexadecimal digits, a
// chunk larger than the bytes that follow it, or chunk data not followed by
// CR LF; text then keeps the head and the complete chunks before that point.
// Sizes are read without overflow and body bytes are never logged.
bool decode_chunked_body(std::string& text, size_t offset);

// Streaming decoder of a chunked request body: chunk size lines (with any
// extension after ";"), chunk data each followed by CR LF, the zero-size last
// chunk and the trailer lines up to the empty line. Every line must end with
// CR LF. Lines are bounded (kMaxChunkLine), so are the trailer
// (kMaxChunkTrailer) and the sizes (no overflow); anything else is bad
// framing.
class ChunkedDecoder {
  public:
    enum class State { kNeedMore, kDone, kBad };

    static constexpr size_t kMaxChunkLine = 4096;
    static constexpr size_t kMaxChunkTrailer = 64 * 1024;

    // Decodes from data, handing chunk data to sink as it comes (sink gets
    // pointers into data). used receives the bytes taken: everything up to
    // the end of the body, so bytes after it (the next message) stay.
    // kBad also when the sink refuses data.
    template <typename Sink>
    State Feed(const char* data, size_t size, size_t& used, Sink&& sink);

    State GetState() const { return state_; }

  private:
    enum class Phase { kSizeLine, kData, kDataEnd, kTrailer, kDone };
    // Reads one line into line_; true when complete (the CR LF is dropped).
    bool TakeLine(const char* data, size_t size, size_t& pos, size_t limit);
    bool ParseSizeLine();

    Phase phase_ = Phase::kSizeLine;
    State state_ = State::kNeedMore;
    std::string line_;
    bool line_done_ = false;  // line_ holds a complete line already taken
    uint64_t remaining_ = 0;  // data bytes of the current chunk still to come
    size_t trailer_bytes_ = 0;
};

template <typename Sink>
ChunkedDecoder::State ChunkedDecoder::Feed(const char* data, size_t size, size_t& used,
                                           Sink&& sink) {
    size_t pos = 0;
    while (state_ == State::kNeedMore && pos < size) {
        switch (phase_) {
            case Phase::kSizeLine:
                if (!TakeLine(data, size, pos, kMaxChunkLine)) {
                    break;
                }
                if (!ParseSizeLine()) {
                    state_ = State::kBad;
                    break;
                }
                phase_ = remaining_ == 0 ? Phase::kTrailer : Phase::kData;
                break;
            case Phase::kData: {
                size_t n = static_cast<size_t>(std::min<uint64_t>(remaining_, size - pos));
                if (!sink(data + pos, n)) {
                    state_ = State::kBad;
                    break;
                }
                pos += n;
                remaining_ -= n;
                if (remaining_ == 0) {
                    phase_ = Phase::kDataEnd;
                }
                break;
            }
            case Phase::kDataEnd:
                if (!TakeLine(data, size, pos, 2)) {
                    break;
                }
                if (!line_.empty()) {
                    state_ = State::kBad;  // chunk data longer than its size
                    break;
                }
                phase_ = Phase::kSizeLine;
                break;
            case Phase::kTrailer: {
                const size_t before = pos;
                const bool whole = TakeLine(data, size, pos, kMaxChunkTrailer);
                trailer_bytes_ += pos - before;
                if (trailer_bytes_ > kMaxChunkTrailer) {
                    state_ = State::kBad;
                    break;
                }
                if (whole && line_.empty()) {
                    phase_ = Phase::kDone;
                    state_ = State::kDone;
                }
                break;
            }
            case Phase::kDone:
                state_ = State::kDone;
                break;
        }
    }
    used = pos;
    return state_;
}
