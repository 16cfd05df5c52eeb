/*
 * Keeps overflow bytes in a file that has no name, so the kernel frees it once the descriptor
 * closes. Open obtains the descriptor, Append writes at the file position and raises size_, and
 * ReadAt and ReadAll read by explicit offset without moving that position. The first error from
 * Open or Append stays in error_ and blocks further appends, while reading does not look at it.
 */
#include "foundation/scratch_file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "foundation/debug_log.h"
#include "foundation/disk_room.h"
#include "foundation/handler_turn.h"

namespace {

// What Empty gives back between two checkpoints (well under a millisecond).
constexpr int64_t kEmptyPieceBytes = int64_t{1} << 20;

}  // namespace

ScratchFile::~ScratchFile() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

bool ScratchFile::Open(const std::string& folder) {
    if (fd_ >= 0) {
        return false;
    }
    if (folder.empty()) {
        // No system call has run on this path, so errno is set by hand for the common failure
        // branch below, which copies it into error_.
        errno = ENOENT;  // as the system answers for an empty path
    } else {
        fd_ = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    }
    // EISDIR is the answer of kernels that do not know O_TMPFILE. Errors outside this list end the
    // attempt without trying a named file.
    if (fd_ < 0 && !folder.empty() && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
        // A file system without unnamed files: a new name, removed at once.
        std::string pattern = folder;
        if (pattern.back() != '/') {
            pattern.push_back('/');
        }
        pattern += "scratch-XXXXXX";
        // mkostemp writes the name it chose over the X's, so it needs a writable, zero-terminated
        // copy; the unlink then uses that same buffer.
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
        fd_ = ::mkostemp(name.data(), O_CLOEXEC);
        if (fd_ >= 0) {
            ::unlink(name.data());
        }
    }
    if (fd_ < 0) {
        error_ = errno;
        note_write_failure(error_);
        debug_log(2, "No scratch file in \"%s\" (errno %d)\n", folder.c_str(), error_);
        return false;
    }
    return true;
}

bool ScratchFile::Append(const char* data, size_t size) {
    if (fd_ < 0 || error_ != 0) {
        if (error_ == 0) {
            error_ = EBADF;  // never opened
        }
        return false;
    }
    // Joined to size_ only after the whole call succeeds: if 6 of 10 bytes arrive before an error,
    // size_ does not move.
    int64_t written = 0;
    while (size > 0) {
        const ssize_t n = ::write(fd_, data, size);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            // A write that makes no progress without an error is a full
            // file system's.
            error_ = n < 0 ? errno : ENOSPC;
            note_write_failure(error_);
            debug_log(2, "Writing a scratch file failed (errno %d)\n", error_);
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
        written += n;
    }
    size_ += written;
    return true;
}

int64_t ScratchFile::ReadAt(int64_t offset, char* buffer, size_t size) const {
    if (fd_ < 0 || offset < 0) {
        return -1;
    }
    for (;;) {
        const ssize_t n = ::pread(fd_, buffer, size, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        return n;
    }
}

bool ScratchFile::ReadAll(std::string& out) const {
    out.resize(static_cast<size_t>(size_));
    int64_t done = 0;
    while (done < size_) {
        // One request is capped at 1 GiB and may still return less, so the loop goes on from done;
        // 3 GiB takes at least three rounds.
        const int64_t n = ReadAt(done, out.data() + done,
                                 static_cast<size_t>(std::min<int64_t>(size_ - done, 1 << 30)));
        // A result of 0 before size_ bytes means the file is shorter than what was counted, which
        // is a failure here and not a normal end.
        if (n <= 0) {
            debug_log(2, "Reading a scratch file failed (%lld of %lld bytes)\n",
                      static_cast<long long>(done), static_cast<long long>(size_));
            out.clear();
            return false;
        }
        done += n;
    }
    return true;
}

void ScratchFile::Empty() {
    // Cuts from the end, 1 MiB at a time: 2.5 MiB shrinks to 1.5, 0.5 and then 0, with a
    // checkpoint after the first two cuts.
    for (int64_t left = size_; fd_ >= 0 && left > 0;) {
        left = std::max<int64_t>(0, left - kEmptyPieceBytes);
        if (::ftruncate(fd_, static_cast<off_t>(left)) != 0) {
            break;  // the close gives the rest back
        }
        if (left > 0) {
            handler_checkpoint();
        }
    }
    size_ = 0;
}
