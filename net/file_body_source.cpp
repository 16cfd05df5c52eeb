/*
 * Serves the bytes of a regular file by offset, and makes gzip-coded copies of such files in
 * temporary ones. A source owns its descriptor; Open and Adopt take the size once, from fstat on
 * that descriptor, so it belongs to the file actually opened. GzipToTemporary reads block by block
 * through Read into a GzipStreamEncoder, whose sink writes to a second source, handed back only
 * when the whole stream was written.
 */
#include "net/file_body_source.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "foundation/debug_log.h"
#include "foundation/disk_room.h"
#include "foundation/file_utils.h"
#include "net/gzip_coder.h"

namespace {

// Bytes read from the file at a time; a multiple of the coder's piece.
constexpr size_t kReadBlock = 64 * 1024;

}  // namespace

int open_temporary_file(const std::string& dir) {
    int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    // These errors mean unnamed files are not to be had here (EISDIR comes from kernels that do
    // not know O_TMPFILE); others, such as a full disk, go to the caller with errno.
    if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) {
        return fd;
    }
    // A file system without unnamed files: a named one, unlinked at once.
    std::string pattern = dir + "/.reply-XXXXXX";
    // mkostemp puts the chosen name into pattern in place, and that is the name unlinked below.
    fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd >= 0) {
        ::unlink(pattern.c_str());
    }
    return fd;
}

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

std::unique_ptr<FileBodySource> FileBodySource::Adopt(int fd) {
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

std::unique_ptr<FileBodySource> FileBodySource::GzipToTemporary(const std::string& dir, int level,
                                                                int64_t max_size) {
    const int out = open_temporary_file(dir);
    if (out < 0) {
        note_write_failure(errno);
        debug_log(2, "Failed to make a temporary file in %s for a gzip reply\n", dir.c_str());
        return nullptr;
    }
    // coded owns out from here, so every early return below closes the descriptor and the nameless
    // file goes with it. Its size starts at 0 and the sink counts it up.
    std::unique_ptr<FileBodySource> coded(new FileBodySource(out, 0));
    GzipStreamEncoder encoder(level, GzipCoder::kGzip);
    bool written = true;
    bool too_large = false;
    const ByteSink sink = [&](const char* data, size_t size) {
        // Subtracting keeps the test from overflowing when max_size is INT64_MAX. With max_size
        // 100 and 90 bytes written, 10 more pass, while 11 are refused before any of them is
        // written.
        if (static_cast<int64_t>(size) > max_size - coded->size_) {
            too_large = true;
            return false;
        }
        if (written && !write_all(out, data, size)) {
            note_write_failure(errno);
            written = false;
        }
        coded->size_ += static_cast<int64_t>(size);
        return written;
    };
    std::vector<char> block(kReadBlock);
    for (int64_t offset = 0; offset < size_;) {
        // Whole blocks (but the last), so the coder's pieces fall where
        // they fall for the whole text.
        size_t filled = 0;
        // A file of 150000 bytes is read as 65536, 65536 and 18928.
        const size_t want = static_cast<size_t>(
            std::min<int64_t>(static_cast<int64_t>(kReadBlock), size_ - offset));
        while (filled < want) {
            const int64_t n =
                Read(offset + static_cast<int64_t>(filled), block.data() + filled, want - filled);
            // 0 means the file is now shorter than size_; going on would give a well-formed stream
            // of a cut text, so it fails like a read error.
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
    // Finish emits coded bytes too and may itself pass max_size, so too_large is tested after it.
    const bool finished = !too_large && written && encoder.Finish(sink);
    if (too_large) {
        debug_log(5, "The gzip coding of %lld bytes passes %lld bytes: given up\n",
                  static_cast<long long>(size_), static_cast<long long>(max_size));
        return nullptr;
    }
    if (!finished) {
        debug_log(2, "Failed writing the gzip reply to a temporary file in %s\n", dir.c_str());
        return nullptr;
    }
    return coded;
}
