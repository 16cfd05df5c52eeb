/*
 * Owns one Linux file descriptor and does unbuffered reads, writes, seeks and whole-file locks on
 * it. Open closes whatever the object held and stores the new descriptor only after its checks
 * have passed, so a failed Open leaves the object closed. Read, Write, ReadLine and Seek share the
 * kernel's file offset, so each one moves where the next starts. Failed writes are noted for the
 * thread through disk_room.h, and the messages go to debug_log, whose own log file is written
 * through this class.
 */
#include "foundation/file64.h"

#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "foundation/debug_log.h"
#include "foundation/disk_room.h"

namespace {

// Log texts show the descriptor where the handle value used to be.
void* handle_value(int fd) {
    return reinterpret_cast<void*>(static_cast<intptr_t>(fd));
}

// A whole-file open-file-description lock request: offset 0, length 0 (to the
// end of the file and beyond, so the file's size does not matter).
bool set_ofd_lock(int fd, short type) {
    struct flock fl = {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 0;
    fl.l_pid = 0;  // must be 0 for OFD locks
    // F_OFD_SETLK returns at once instead of waiting. The lock belongs to this opening of the
    // file, so two File64 objects in one process conflict just as two processes do.
    return fcntl(fd, F_OFD_SETLK, &fl) == 0;
}

}  // namespace

File64::File64() = default;

// Unlock must come first, because Close clears fd_ and locked_, after which Unlock would do
// nothing.
File64::~File64() {
    Unlock();
    Close();
}

// The source is left with fd_ -1 and locked_ false, so its destructor neither closes nor unlocks
// what moved here.
File64::File64(File64&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      path_(other.path_),
      locked_(std::exchange(other.locked_, false)) {}

File64& File64::operator=(File64&& other) noexcept {
    if (this != &other) {
        Unlock();
        Close();
        fd_ = std::exchange(other.fd_, -1);
        path_ = other.path_;
        locked_ = std::exchange(other.locked_, false);
    }
    return *this;
}

// These errors concern descriptor limits or memory, not the path, so the same open may succeed
// once resources are released.
bool File64::IsOutOfResources(int error) {
    return error == EMFILE || error == ENFILE || error == ENOMEM;
}

// Always returns false, so a failing branch of Open can log and return in one statement.
bool File64::FailOpen(const std::string& path, const std::string& reason) {
    debug_log(3, "Error '%s' when opening file (%s)\n", reason.c_str(), path.c_str());
    return false;
}

bool File64::Open(const std::string& path, unsigned flags, unsigned create_mode) {
    Close();
    open_error_ = 0;

    // kFileOpenAlways serves as the mask for the disposition bits. Flags with none of them are
    // refused before the path is touched.
    const unsigned disposition = flags & kFileOpenAlways;
    if (disposition == 0) {
        return FailOpen(path, GetErrorText(EINVAL));
    }
    const bool want_write = (flags & kFileWrite) != 0;
    int oflags = O_CLOEXEC | O_NOCTTY;
    if (disposition != kFileOpenExisting) {
        oflags |= O_CREAT;
    }
    const mode_t mode = static_cast<mode_t>(create_mode & 07777);

    int fd;
    if (want_write) {
        // Read-write where allowed, so that a shared lock can be taken too.
        do {
            fd = ::open(path.c_str(), oflags | O_RDWR, mode);
        } while (fd < 0 && errno == EINTR);
        // A file that grants write but not read permission can still be opened write-only,
        // provided the caller did not ask to read.
        if (fd < 0 && errno == EACCES && (flags & kFileRead) == 0) {
            do {
                fd = ::open(path.c_str(), oflags | O_WRONLY, mode);
            } while (fd < 0 && errno == EINTR);
        }
    } else {
        do {
            fd = ::open(path.c_str(), oflags | O_RDONLY, mode);
        } while (fd < 0 && errno == EINTR);
    }
    if (fd < 0) {
        // Saved before the logging in FailOpen can change errno. Failures further down, such as a
        // directory or a locked file, leave open_error_ at 0.
        open_error_ = errno;
        return FailOpen(path, GetErrorText(open_error_));
    }

    struct stat st;
    if (fstat(fd, &st) != 0) {
        const int e = errno;
        ::close(fd);
        return FailOpen(path, GetErrorText(e));
    }
    // Linux lets a directory be opened read-only, so it has to be turned away here.
    if (S_ISDIR(st.st_mode)) {
        ::close(fd);
        return FailOpen(path, GetErrorText(EISDIR));
    }

    if (want_write && S_ISREG(st.st_mode)) {
        // A handle that locks the file keeps writers out. The probe lock also
        // covers the truncation, so a live, locked file is never emptied.
        if (!set_ofd_lock(fd, F_WRLCK)) {
            const int e = errno;
            ::close(fd);
            // A conflicting lock may be reported with either of these codes.
            if (e == EAGAIN || e == EACCES) {
                return FailOpen(path, "The file is locked by another handle");
            }
            return FailOpen(path, GetErrorText(e));
        }
        // O_TRUNC in the open call would empty the file before the lock was tested, hence the
        // separate truncation here.
        if (disposition == kFileCreate && ftruncate(fd, 0) != 0) {
            const int e = errno;
            ::close(fd);
            return FailOpen(path, GetErrorText(e));
        }
        // The probe lock is not kept: a caller that wants to hold the file must call Lock, which
        // can still fail.
        set_ofd_lock(fd, F_UNLCK);
    }

    fd_ = fd;
    path_ = path;
    locked_ = false;
    debug_log(4, "Opened file handle %p [%s]\n", handle_value(fd_), path_.c_str());
    return true;
}

void File64::Close() {
    if (fd_ >= 0) {
        debug_log(4, "Closing file handle %p [%s]\n", handle_value(fd_), path_.c_str());
        // Linux releases the descriptor even when close reports EINTR: no retry.
        ::close(fd_);
    }
    fd_ = -1;
    locked_ = false;
}

// Returns the bytes read, which may be fewer than count, 0 at the end of the file, or -1 on an
// error.
int File64::Read(void* buffer, int count) {
    if (count < 0) {
        debug_log(3, "Error '%s' when reading file\n", GetErrorText(EINVAL).c_str());
        return -1;
    }
    ssize_t n;
    do {
        n = ::read(fd_, buffer, static_cast<size_t>(count));
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        debug_log(3, "Error '%s' when reading file\n", GetErrorText(errno).c_str());
        return -1;
    }
    return static_cast<int>(n);
}

int File64::Write(const void* buffer, int count) {
    if (count < 0) {
        debug_log(2, "Error %d writing to file handle %p [%s]\n", EINVAL, handle_value(fd_),
                  path_.c_str());
        return -1;
    }
    // A short write (a full disk) is continued, so that its cause is reported.
    const char* p = static_cast<const char*>(buffer);
    size_t left = static_cast<size_t>(count);
    // If 60 of 100 bytes are taken, p advances by 60 and the next round writes the other 40. A
    // failure in a later round returns -1 although earlier bytes are already in the file.
    while (left > 0) {
        const ssize_t n = ::write(fd_, p, left);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            // Noted, so that a save that failed here is answered by its
            // cause (disk_room.h): a full disk passes, another fault does
            // not.
            note_write_failure(errno);
            // When this is the log's own file, deliver_text leaves the file target out while
            // t_writing_log_file is set, so the message does not come back here.
            debug_log(2, "Error %d writing to file handle %p [%s]\n", errno, handle_value(fd_),
                      path_.c_str());
            return -1;
        }
        if (n == 0) {
            note_write_failure(ENOSPC);  // no progress without an error: a full disk's
            return -1;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    return count;
}

// Reads a block of up to size - 1 bytes, cuts it at the first line feed and seeks back to the byte
// after it. From offset 100 with "ab\r\ncd" read, at is 3, length is 2 and the offset becomes 104.
int File64::ReadLine(char* buffer, int size) {
    if (size < 1) {
        return -1;
    }
    const int64_t start = Tell();
    const int n = Read(buffer, size - 1);
    if (n <= 0) {
        buffer[0] = '\0';
        return n;
    }
    const char* lf = static_cast<const char*>(memchr(buffer, '\n', static_cast<size_t>(n)));
    // Without a line feed the whole block is returned and the offset stays after it, so a line
    // longer than the buffer arrives in pieces.
    if (lf == nullptr) {
        buffer[n] = '\0';
        return n;
    }
    const int at = static_cast<int>(lf - buffer);
    int length = at;
    if (length > 0 && buffer[length - 1] == '\r') {
        --length;
    }
    buffer[length] = '\0';
    // Tell gives -1 where the descriptor cannot seek, such as a pipe.
    if (start >= 0) {
        Seek(start + at + 1);
    }
    return length;
}

// Appends to out without clearing it. A count of 2500 is asked for as 1024, 1024 and 452 bytes; an
// error ends the loop like the end of the file, and the total so far is returned.
int File64::ReadAll(std::string& out, int count) {
    char piece[1024];
    int total = 0;
    while (total < count) {
        const int want = count - total < static_cast<int>(sizeof(piece))
                             ? count - total
                             : static_cast<int>(sizeof(piece));
        const int n = Read(piece, want);
        if (n <= 0) {
            break;
        }
        out.append(piece, static_cast<size_t>(n));
        total += n;
    }
    return total;
}

int64_t File64::GetSize() const {
    struct stat st;
    if (fd_ < 0 || fstat(fd_, &st) != 0) {
        return -1;
    }
    return static_cast<int64_t>(st.st_size);
}

int64_t File64::Tell() const {
    return static_cast<int64_t>(::lseek(fd_, 0, SEEK_CUR));
}

int64_t File64::Seek(int64_t position) {
    return static_cast<int64_t>(::lseek(fd_, static_cast<off_t>(position), SEEK_SET));
}

int64_t File64::SeekToEnd() {
    return static_cast<int64_t>(::lseek(fd_, 0, SEEK_END));
}

// On a closed object both calls give -1, so the answer is true and a loop that waits for the end
// stops.
bool File64::IsEOF() const {
    return GetSize() == Tell();
}

bool File64::Flush() {
    return fd_ >= 0 && ::fsync(fd_) == 0;
}

// Locking again changes the mode of the lock already held; if that is refused, the earlier lock
// and locked_ stay as they were.
bool File64::Lock(bool exclusive) {
    if (fd_ < 0) {
        return false;
    }
    if (!set_ofd_lock(fd_, exclusive ? F_WRLCK : F_RDLCK)) {
        return false;
    }
    debug_log(4, "Locked file handle %p, exclusive=%d, already locked=%d [%s]\n", handle_value(fd_),
              exclusive ? 1 : 0, locked_ ? 1 : 0, path_.c_str());
    locked_ = true;
    return true;
}

void File64::Unlock() {
    if (fd_ < 0 || !locked_) {
        return;
    }
    set_ofd_lock(fd_, F_UNLCK);
    locked_ = false;
    debug_log(4, "Unlocked file handle %p [%s]\n", handle_value(fd_), path_.c_str());
}

// Gives up the descriptor without closing or unlocking it, so whoever took its number before this
// call must close it.
void File64::Detach() {
    fd_ = -1;
    locked_ = false;
}

// Follows symbolic links and accepts directories; any stat failure, a denied search permission
// included, counts as absent.
bool File64::Exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// A path that is already gone counts as removed. lstat looks at a link itself, so a dangling link
// is still unlinked.
bool File64::Remove(const std::string& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
        return errno == ENOENT || errno == ENOTDIR;
    }
    // Unlinking needs no write permission on the file itself, so a read-only
    // file needs no attribute change first.
    return ::unlink(path.c_str()) == 0;
}

int64_t File64::GetFileSize(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
        return -1;
    }
    return static_cast<int64_t>(st.st_size);
}

int64_t File64::GetDiskFreeSpace(const std::string& path) {
    struct statvfs vfs;
    if (::statvfs(path.c_str(), &vfs) != 0) {
        return -1;
    }
    // f_bavail leaves out blocks reserved for privileged users and counts in units of f_frsize:
    // 1000 blocks of 4096 bytes give 4096000.
    return static_cast<int64_t>(vfs.f_bavail) * static_cast<int64_t>(vfs.f_frsize);
}

// A code above INT_MAX would turn negative in the cast, so it skips the lookup and gets the
// numbered fallback text.
std::string File64::GetErrorText(unsigned code) {
    if (code == 0) {
        return std::string();
    }
    // strerrordesc_np is thread-safe and, unlike strerror, says when a code has
    // no text.
    const char* text = code <= INT_MAX ? strerrordesc_np(static_cast<int>(code)) : nullptr;
    if (text != nullptr) {
        return std::string(text);
    }
    char fallback[48];
    snprintf(fallback, sizeof(fallback), "System error (%u)", code);
    return std::string(fallback);
}
