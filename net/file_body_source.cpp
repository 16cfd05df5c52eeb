#include "net/file_body_source.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "foundation/debug_log.h"
#include "net/gzip_coder.h"

namespace {

// Bytes read from the file at a time; a multiple of the coder's piece.
constexpr size_t kReadBlock = 64 * 1024;

// A new file without a name in dir, open for reading and writing; -1 on
// failure. It is removed when its last descriptor closes.
int open_unnamed_file(const std::string& dir) {
    int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) {
        return fd;
    }
    // A file system without unnamed files: a named one, unlinked at once.
    std::string pattern = dir + "/.gzip-XXXXXX";
    fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd >= 0) {
        ::unlink(pattern.c_str());
    }
    return fd;
}

bool write_all(int fd, const char* data, size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

std::unique_ptr<FileBodySource> FileBodySource::Open(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return nullptr;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return nullptr;
    }
    return std::unique_ptr<FileBodySource>(new FileBodySource(fd, st.st_size));
}

FileBodySource::~FileBodySource() {
    ::close(fd_);
}

int64_t FileBodySource::Read(int64_t offset, char* buffer, size_t size) {
    for (;;) {
        ssize_t n = ::pread(fd_, buffer, size, offset);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        return n;
    }
}

std::unique_ptr<FileBodySource> FileBodySource::GzipToTemporary(const std::string& dir, int level) {
    const int out = open_unnamed_file(dir);
    if (out < 0) {
        debug_log(2, "Failed to make a temporary file in %s for a gzip reply\n", dir.c_str());
        return nullptr;
    }
    std::unique_ptr<FileBodySource> coded(new FileBodySource(out, 0));
    GzipStreamEncoder encoder(level, GzipCoder::kGzip);
    bool written = true;
    const ByteSink sink = [&](const char* data, size_t size) {
        written = written && write_all(out, data, size);
        coded->size_ += static_cast<int64_t>(size);
        return written;
    };
    std::vector<char> block(kReadBlock);
    for (int64_t offset = 0; offset < size_;) {
        // Whole blocks (but the last), so the coder's pieces fall where
        // they fall for the whole text.
        size_t filled = 0;
        const size_t want = static_cast<size_t>(
            std::min<int64_t>(static_cast<int64_t>(kReadBlock), size_ - offset));
        while (filled < want) {
            const int64_t n =
                Read(offset + static_cast<int64_t>(filled), block.data() + filled, want - filled);
            if (n <= 0) {
                debug_log(2, "Failed reading a file to gzip (%lld of %lld bytes)\n",
                          static_cast<long long>(offset + static_cast<int64_t>(filled)),
                          static_cast<long long>(size_));
                return nullptr;
            }
            filled += static_cast<size_t>(n);
        }
        if (!encoder.Feed(block.data(), filled, sink)) {
            break;
        }
        offset += static_cast<int64_t>(filled);
    }
    if (!encoder.Finish(sink) || !written) {
        debug_log(2, "Failed writing the gzip reply to a temporary file in %s\n", dir.c_str());
        return nullptr;
    }
    return coded;
}

std::unique_ptr<FileBodySource> FileBodySource::CopyToTemporary(const std::string& dir) {
    const int out = open_unnamed_file(dir);
    if (out < 0) {
        debug_log(2, "Failed to make a temporary file in %s for a reply\n", dir.c_str());
        return nullptr;
    }
    std::unique_ptr<FileBodySource> copy(new FileBodySource(out, size_));
    std::vector<char> block(kReadBlock);
    for (int64_t offset = 0; offset < size_;) {
        const size_t want = static_cast<size_t>(
            std::min<int64_t>(static_cast<int64_t>(kReadBlock), size_ - offset));
        const int64_t n = Read(offset, block.data(), want);
        if (n <= 0 || !write_all(out, block.data(), static_cast<size_t>(n))) {
            debug_log(2, "Failed copying a reply to a temporary file in %s (%lld of %lld bytes)\n",
                      dir.c_str(), static_cast<long long>(offset), static_cast<long long>(size_));
            return nullptr;
        }
        offset += n;
    }
    return copy;
}

void set_encoded_file_body(xHttpResponse& response, std::unique_ptr<FileBodySource> file,
                           const std::string& accept_encoding, const std::string& temp_dir) {
    if (accept_encoding == "gzip") {
        std::unique_ptr<FileBodySource> coded = file->GzipToTemporary(temp_dir, kReplyGzipLevel);
        if (coded != nullptr) {
            response.header.SetHeader("Content-Encoding", "gzip");
            file = std::move(coded);
        } else {
            // As SetEncodedBody does when its coder fails.
            debug_log(3, "Failed to gzip a body of %lld bytes, sending it uncoded\n",
                      static_cast<long long>(file->Size()));
        }
    }
    response.SetBodySource(std::move(file));
}
