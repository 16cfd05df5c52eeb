#pragma once

// Reply bodies read from files while they are sent: a stored document goes
// out in pieces, whatever its size and however slowly the client reads.

#include <cstdint>
#include <memory>
#include <string>

#include "net/http_message.h"

class FileBodySource : public ReplyBodySource {
  public:
    // Opens path for reading; null when it cannot be opened or is no regular
    // file. What is sent is the file as opened: a file renamed over path or
    // the removal of path afterwards does not change it.
    static std::unique_ptr<FileBodySource> Open(const std::string& path);
    ~FileBodySource() override;
    FileBodySource(const FileBodySource&) = delete;
    FileBodySource& operator=(const FileBodySource&) = delete;

    int64_t Size() const override { return size_; }
    int64_t Read(int64_t offset, char* buffer, size_t size) override;

    // The file gzip-coded at level (byte for byte what GzipCoder::Compress
    // makes of its contents) into a file without a name in folder dir,
    // which is removed when the returned source ends. Null, logged, when the
    // file cannot be read or the coded file cannot be written.
    std::unique_ptr<FileBodySource> GzipToTemporary(const std::string& dir, int level);

    // The file's bytes as they are now, copied into a file without a name in
    // folder dir: for a file that is changed in place (a database), taken
    // while nothing writes to it, so the reply stays whole whatever happens
    // to the file afterwards. Null, logged, when the copy fails.
    std::unique_ptr<FileBodySource> CopyToTemporary(const std::string& dir);

  private:
    FileBodySource(int fd, int64_t size) : fd_(fd), size_(size) {}

    int fd_;
    int64_t size_;
};

// file as the reply body: as it is, or, with acceptEncoding exactly "gzip",
// gzip-coded at kReplyGzipLevel through a temporary file in temp_dir with
// the header Content-Encoding "gzip": the bytes SetEncodedBody would send for
// the file's contents. When the coding fails the file goes uncoded, as
// SetEncodedBody sends a text its coder fails on.
void set_encoded_file_body(xHttpResponse& response, std::unique_ptr<FileBodySource> file,
                           const std::string& accept_encoding, const std::string& temp_dir);
