#pragma once

// Reply bodies read from files while they are sent: a stored document goes
// out in pieces, whatever its size and however slowly the client reads.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "net/body_budget.h"
#include "net/http_message.h"

class FileBodySource : public ReplyBodySource {
  public:
    // Opens path for reading; null when it cannot be opened or is no regular
    // file. What is sent is the file as opened: a file renamed over path or
    // the removal of path afterwards does not change it.
    static std::unique_ptr<FileBodySource> Open(const std::string& path);
    // Takes over |fd|, open for reading, of a regular file that nothing
    // changes any more (a temporary file written whole); its size is the
    // file's now. Null, with |fd| closed, when it is no regular file.
    static std::unique_ptr<FileBodySource> Adopt(int fd);
    ~FileBodySource() override;
    FileBodySource(const FileBodySource&) = delete;
    FileBodySource& operator=(const FileBodySource&) = delete;

    int64_t Size() const override { return size_; }
    // Safe from several threads at once (positioned reads).
    int64_t Read(int64_t offset, char* buffer, size_t size) override;
    // The open file, for fstat; the object keeps it.
    int Descriptor() const { return fd_; }
    // A file written into room of a budget of files holds it from now on,
    // until it is closed (set before the file is shared).
    void HoldRoom(BodyReservation room) { room_ = std::move(room); }
    const BodyReservation* Room() const override { return room_.Held() > 0 ? &room_ : nullptr; }

    // The file gzip-coded at level (byte for byte what GzipCoder::Compress
    // makes of its contents) into a file without a name in folder dir,
    // which is removed when the returned source ends. Null, logged, when the
    // file cannot be read or the coded file cannot be written, and when the
    // coding would take more than |max_size| bytes (it is then given up
    // where it passes them).
    std::unique_ptr<FileBodySource> GzipToTemporary(const std::string& dir, int level,
                                                    int64_t max_size = INT64_MAX);

  private:
    FileBodySource(int fd, int64_t size) : fd_(fd), size_(size) {}

    int fd_;
    int64_t size_;
    BodyReservation room_;  // given back once fd_ is closed
};

// A reply body read from a file that other replies send from too: the file
// stays open while any of them, or another holder, has it.
class SharedFileBodySource : public ReplyBodySource {
  public:
    explicit SharedFileBodySource(std::shared_ptr<FileBodySource> file) : file_(std::move(file)) {}

    int64_t Size() const override { return file_->Size(); }
    int64_t Read(int64_t offset, char* buffer, size_t size) override {
        return file_->Read(offset, buffer, size);
    }
    const BodyReservation* Room() const override { return file_->Room(); }

  private:
    std::shared_ptr<FileBodySource> file_;
};

// A new file without a name in |dir|, open for reading and writing, that the
// system removes when its last descriptor closes; -1 (errno set) on failure.
int open_temporary_file(const std::string& dir);
