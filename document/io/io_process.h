#pragma once

// A chain of byte-stream stages, built for one load or one save.
//
// Build: make the IOProcess with its mode, push the stages in data-flow order
// (opening the file stage's file, keying the cipher stage, setting the
// redirect stage's callback, a zlib stage's input limit), then call Process
// (read) or Write (write) as often as needed, then Finalize once.
//
// The chains of the document formats:
//   save .qbd, export      write  File64
//   note/branch as text    write  String
//   load .qbd              read   File64 (the caller parses its buffer)
//   save .qbz              write  Zlib -> File64
//   load .qbz              read   File64 -> Zlib -> Redirect (parser)
//   save .qbe              write  Zlib -> Enc -> File64  (version 1: no Zlib)
//   load .qbe              read   File64 -> Enc -> Zlib -> Redirect
//
// Reading loop: Process(buffer, chunk, more) until `more` is false (the file
// stage read nothing more), then Finalize. The file stage fills its chunk
// whole unless the file ends, so a chunk that is a multiple of 8 keeps the
// cipher's 8-byte blocks aligned.
//
// Results: a call answers what the first stage answers (see the stages). That
// tells whether bytes reached the file only when the file stage is first; in
// a longer chain ask HasFailed after Finalize: it is true when any stage met a
// write or read error, a zlib error, a zlib stream that did not end, or a
// refused callback. A save answers 10 and removes its output when it is true;
// a load of a compressed or encrypted file answers 5.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "document/io/io_layer_base.h"

class IOProcess {
  public:
    static constexpr int kModeRead = IOLayerBase::kModeRead;
    static constexpr int kModeWrite = IOLayerBase::kModeWrite;

    explicit IOProcess(int mode) : mode_(mode) {}
    virtual ~IOProcess();
    IOProcess(const IOProcess&) = delete;
    IOProcess& operator=(const IOProcess&) = delete;

    // Appends a stage (the chain owns it from now on): the current last
    // stage's next becomes `layer`, and the layer gets the chain's mode.
    // Returns the layer, for the caller to keep a plain pointer to it.
    IOLayerBase* PushLayer(std::unique_ptr<IOLayerBase> layer);
    template <typename Layer>
    Layer* Push(std::unique_ptr<Layer> layer) {
        return static_cast<Layer*>(PushLayer(std::move(layer)));
    }

    // Passes `data` to the first stage and answers its result; `produced`
    // becomes true when the first stage's last output was above 0 (in a
    // reading chain: the file stage read something, so another call is worth
    // making). 0, with `produced` false, for an empty chain.
    int Process(char* data, int length, bool& produced);
    // Write mode: the first stage's result for the bytes (summed over the
    // pieces of kWritePiece bytes they are passed on in, a handler's
    // checkpoint after each; the first negative one ends the write); 0 for
    // an empty chain.
    int Write(const char* data, int length);
    // Some hundred microseconds of deflate or cipher work.
    static constexpr int kWritePiece = 16 * 1024;
    // 0 for a null text; an empty text answers 0 without calling any stage;
    // otherwise Write of its bytes.
    int WriteString(const char* text);
    int WriteString(const std::string& text);
    // Finalizes the first stage, which passes the call down the chain;
    // answers its result, 0 for an empty chain.
    int Finalize();
    // Deletes every stage (a file stage closes its file unless detached).
    void Clear();

    int GetMode() const { return mode_; }
    int GetLayerCount() const { return static_cast<int>(layers_.size()); }
    // The stage at `index` in data-flow order; null when out of range.
    IOLayerBase* GetLayer(int index) const;
    // Bytes handed to Process and Write so far.
    int64_t GetProcessedBytes() const { return processed_; }
    // Some stage has failed (see the file comment).
    bool HasFailed() const;

  private:
    std::vector<std::unique_ptr<IOLayerBase>> layers_;
    int mode_;
    int64_t processed_ = 0;
};
