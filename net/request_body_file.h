#pragma once

// RequestBodyFile: the body of a request whose route takes it as a file (a
// route entered with kRouteStreamsBody, the upload). The server's loop
// writes the body into it as it arrives, de-chunked and inflated, and runs
// the route's handler only once it is whole; so no handler waits for a
// peer. The file lives in the server's temporary folder under a new name of
// kBodyFileNameLength random lower-case hexadecimal digits, private to the
// server's user, and is written through the safe-write helper: until the
// handler takes it, it has the helper's ".part" suffix.
//
// The file belongs to its request: when the request ends it is removed,
// unless the handler has moved it elsewhere and said so (Keep). A handler
// may run more than once on the same request (when it has to wait for a
// document, it gives up its slot and runs again later); Take is made for
// that: the second call finds the file taken.

#include <cstddef>
#include <cstdint>
#include <string>

#include "foundation/safe_file.h"

// Digits of a body file's name.
constexpr size_t kBodyFileNameLength = 16;

class RequestBodyFile {
  public:
    RequestBodyFile() = default;
    ~RequestBodyFile();
    RequestBodyFile(const RequestBodyFile&) = delete;
    RequestBodyFile& operator=(const RequestBodyFile&) = delete;

    // The server's side. Creates a new file in folder; false (logged) when
    // it cannot.
    bool Open(const std::string& folder);
    // Appends decoded body bytes; false on the first failed write.
    bool Write(const char* data, size_t size);
    // Decoded bytes written so far.
    int64_t Size() const { return writer_.BytesWritten(); }
    // The errno value of a failed Open or Write; 0 for none.
    int Error() const { return writer_.Error(); }

    // The handler's side. Flushes the whole body to disk and gives the file
    // its name (Path); true at once when it was taken before. False when the
    // file cannot be completed (it is gone then).
    bool Take();
    // The file's name in the temporary folder (it has it once taken).
    const std::string& Path() const { return target_; }
    // The handler moved the taken file elsewhere: the request's end leaves
    // that name alone.
    void Keep() { kept_ = true; }

  private:
    SafeFileWriter writer_;
    std::string target_;  // what writer_ renames its ".part" file to
    bool taken_ = false;
    bool kept_ = false;
};
