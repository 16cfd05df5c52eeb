#pragma once

// The last stage of a reading chain: hands every buffer it receives to a
// callback (the parser of a load, or an output file of a plain copy).
//
// Process calls the callback, when one is set, and answers the length; a
// callback that answers false (it could not take the bytes: a write error)
// fails the stage, and the stage answers -1 for that and every later call
// without calling the callback again. Finalize answers 0.

#include "document/io/io_layer_base.h"

class File64;

class IOLayerRedirect : public IOLayerBase {
  public:
    // Takes `length` bytes; false when they could not be taken.
    using Callback = bool (*)(const char* data, int length, void* user_data);

    IOLayerRedirect() = default;
    IOLayerRedirect(Callback callback, void* user_data)
        : callback_(callback), user_data_(user_data) {}
    ~IOLayerRedirect() override = default;

    char* GetBuffer() override { return nullptr; }
    int Process(char* data, int length) override;
    int Finalize() override { return 0; }

    void SetCallback(Callback callback, void* user_data) {
        callback_ = callback;
        user_data_ = user_data;
    }

  private:
    Callback callback_ = nullptr;
    void* user_data_ = nullptr;
};

// A Callback that writes the bytes to the File64 given as user data (true
// without one); false when the write fails.
bool write_to_file(const char* data, int length, void* user_data);
