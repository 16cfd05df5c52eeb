#pragma once

// ScratchFile: bytes that do not fit in memory for a while, kept in a file
// that has no name: a request body arriving slowly, a reply waiting for a
// slow reader. The file is made in a given folder without a name (or named
// and removed at once where the file system cannot), private to the
// process's user, and is gone when the object is: nothing is left behind by
// a crash either. Its content is never meant to outlive the process, so it
// is not written through the safe-write helper: there is no target to keep
// whole.
//
// One thread uses a scratch file at a time.

#include <cstddef>
#include <cstdint>
#include <string>

class ScratchFile {
  public:
    ScratchFile() = default;
    ~ScratchFile();
    ScratchFile(const ScratchFile&) = delete;
    ScratchFile& operator=(const ScratchFile&) = delete;

    // Makes the file in folder; false (logged) when it cannot.
    bool Open(const std::string& folder);
    // Appends size bytes; false on the first failed or short write, after
    // which every further call fails. The bytes of a call that failed are
    // not counted in Size, even those that reached the file.
    bool Append(const char* data, size_t size);
    // Bytes appended so far.
    int64_t Size() const { return size_; }
    // The errno value of the failure that ended the file (Open's or
    // Append's; EBADF for an Append to a file never opened); 0 while it has
    // not failed. Never 0 once Append, or Open of a file not open yet,
    // returned false.
    int Error() const { return error_; }
    // Copies up to size bytes from offset into buffer: the count copied (0
    // at the end), or -1 when reading failed.
    int64_t ReadAt(int64_t offset, char* buffer, size_t size) const;
    // The whole content into out (resized to Size()); false when reading
    // failed.
    bool ReadAll(std::string& out) const;
    // Gives the bytes back to the file system in pieces, with a handler's
    // checkpoint (handler_turn.h) between them: a file of many MiB dropped
    // at once takes milliseconds. Size() is 0 afterwards. Never with a lock
    // held that another handler may take.
    void Empty();

  private:
    int fd_ = -1;
    int error_ = 0;
    int64_t size_ = 0;
};
