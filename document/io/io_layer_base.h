#pragma once

// One stage of a byte-stream chain (IOProcess).
//
// The HTML-based formats read and write their files as one stream of bytes
// passing through a chain of stages in data-flow order: a writing chain ends
// in a sink (file or string); a reading chain starts with a source (file) and
// ends where the decoded bytes are handed on (the parser, or another file).
// Between them sit the transforming stages: zlib and Blowfish.
//
// Every stage passes what it produces to `next` (null for the last stage).
// The chain owns all stages; a stage never owns its next one.
//
// Failure: besides the per-stage result conventions (see each stage), a stage
// that meets a write error, a read error, a broken or unfinished zlib stream or
// a refused callback marks itself failed. The mark is sticky; the chain reports
// it through IOProcess::HasFailed, so a caller learns of a failure anywhere in
// the chain even where the result of a call cannot show it (a zlib stage
// always answers 0 in write mode).

#include <cstdint>

class IOLayerBase {
  public:
    static constexpr int kModeRead = 1;
    static constexpr int kModeWrite = 2;

    IOLayerBase() = default;
    virtual ~IOLayerBase() = default;
    IOLayerBase(const IOLayerBase&) = delete;
    IOLayerBase& operator=(const IOLayerBase&) = delete;

    // Called once by IOProcess::PushLayer with the chain's mode: kModeWrite
    // encodes, any other value decodes.
    virtual void SetMode(int mode) { mode_ = mode; }
    // The stage's own output buffer; only the zlib stage has one, every other
    // stage answers null.
    virtual char* GetBuffer() = 0;
    // Takes `length` bytes in and passes what it produces on to the next
    // stage. In write mode the bytes are only read. In read mode the first
    // stage (a file) fills `data` with up to `length` bytes; a decrypting
    // stage decrypts them in place. The result follows each stage's own rule.
    virtual int Process(char* data, int length) = 0;
    // Flushes what the stage still holds to the next stage, then finalizes
    // the next stage. Called once, after the last Process; the stage is not
    // used again afterwards.
    virtual int Finalize() = 0;

    int GetMode() const { return mode_; }
    bool IsWriting() const { return mode_ == kModeWrite; }
    // What the stage produced (or, for a file stage, read or wrote) in its
    // last Process.
    int GetLastOutput() const { return last_output_; }
    // The most bytes the stage takes in over its life; -1 (the default) for
    // no limit. Only the zlib stage honours it.
    void SetInputLimit(int64_t limit) { input_limit_ = limit; }
    int64_t GetInputLimit() const { return input_limit_; }
    int64_t GetTotalIn() const { return total_in_; }
    int64_t GetTotalOut() const { return total_out_; }
    IOLayerBase* GetNext() const { return next_; }
    void SetNext(IOLayerBase* next) { next_ = next; }
    // The stage met a failure (see the file comment).
    bool Failed() const { return failed_; }

  protected:
    void MarkFailed() { failed_ = true; }
    // Passes bytes to the next stage; 0 when there is none.
    int PassOn(char* data, int length) { return next_ ? next_->Process(data, length) : 0; }
    int FinalizeNext() { return next_ ? next_->Finalize() : 0; }
    // The end of a source's or sink's Process: counts `count` bytes in and
    // out, makes it the last output, and passes the bytes on when there is a
    // next stage and the count is above 0 (answering its result), else
    // answers the count.
    int EndSourceStep(char* data, int count) {
        if (count > 0) {
            total_in_ += count;
            total_out_ += count;
        }
        last_output_ = count;
        if (next_ && count > 0) {
            return next_->Process(data, count);
        }
        return count;
    }

    int mode_ = 0;
    int last_output_ = 0;
    int64_t input_limit_ = -1;
    int64_t total_in_ = 0;
    int64_t total_out_ = 0;
    IOLayerBase* next_ = nullptr;  // not owned
    bool failed_ = false;
};
