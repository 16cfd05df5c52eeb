/*
 * Replaces a file's content by way of a sibling ".part" file, so that the target's name leads to
 * the old bytes or to the complete new ones. A SafeFileWriter goes through Open, Write and Commit
 * in that order, and Commit flushes before it renames. The first failure sticks in failed_, which
 * turns later writes away and makes Commit discard the sibling. A non-empty part_ marks a file
 * that Abort, and through it the destructor, still has to remove.
 */
#include "foundation/safe_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "foundation/debug_log.h"
#include "foundation/disk_room.h"
#include "foundation/paths.h"

mode_t replacement_file_mode(const std::string& target) {
    struct stat st;
    // stat follows symbolic links, so a link to a regular file yields that file's bits: 0640 there
    // gives 0640, while a directory or a missing target gives 0600.
    if (::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        return st.st_mode & 0777;
    }
    return 0600;
}

bool sync_folder(const std::string& folder) {
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

SafeFileWriter::~SafeFileWriter() {
    Abort();
}

bool SafeFileWriter::Open(const std::string& target, mode_t mode) {
    // Must come before part_ is overwritten: Abort needs the old name to remove the unfinished
    // file of an earlier use.
    Abort();
    target_ = target;
    part_ = part_path(target);
    failed_ = false;
    error_ = 0;
    written_ = 0;
    // A leftover of an earlier crash (or a planted link) is removed, and the
    // new file is created exclusively so nothing else is written through.
    ::unlink(part_.c_str());
    fd_ = ::open(part_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd_ < 0) {
        NoteFailure(errno);
        debug_log(2, "Cannot create %s: %s\n", part_.c_str(), std::strerror(error_));
        // Emptied so that Abort does not unlink a name under which this object created nothing.
        part_.clear();
        return false;
    }
    // The umask may have narrowed the mode; the caller's mode is what it asked.
    if (::fchmod(fd_, mode) != 0) {
        failed_ = true;
    }
    return !failed_;
}

bool SafeFileWriter::Write(const void* data, size_t size) {
    if (fd_ < 0 || failed_) {
        failed_ = true;
        return false;
    }
    const char* p = static_cast<const char*>(data);
    // write may take fewer bytes than asked: of 10 bytes with a first result of 4, the next round
    // offers the remaining 6.
    while (size > 0) {
        ssize_t n = ::write(fd_, p, size);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            // A write that makes no progress without an error is a full
            // file system's.
            NoteFailure(n < 0 ? errno : ENOSPC);
            debug_log(2, "Write to %s failed: %s\n", part_.c_str(), std::strerror(error_));
            return false;
        }
        p += n;
        size -= static_cast<size_t>(n);
        written_ += n;
    }
    return true;
}

bool SafeFileWriter::Commit() {
    if (fd_ < 0) {
        return false;
    }
    bool ok = !failed_;
    if (ok && ::fsync(fd_) != 0) {
        NoteFailure(errno);
        ok = false;
    }
    // Runs after a failed write or flush too, since the descriptor must be released either way;
    // its own error counts only when nothing failed before.
    if (::close(fd_) != 0 && ok) {
        NoteFailure(errno);
        ok = false;
    }
    fd_ = -1;
    if (ok && ::rename(part_.c_str(), target_.c_str()) != 0) {
        debug_log(2, "Cannot move %s over %s: %s\n", part_.c_str(), target_.c_str(),
                  std::strerror(errno));
        ok = false;
    }
    if (!ok) {
        ::unlink(part_.c_str());
        part_.clear();
        failed_ = true;
        return false;
    }
    // From here on the writer owns no file, so a false from the folder flush comes with the target
    // already replaced.
    part_.clear();
    // The rename is done; a folder that cannot be flushed only weakens its
    // durability across a power cut, which is reported.
    return sync_folder(get_entry_folder(target_));
}

void SafeFileWriter::NoteFailure(int error) {
    failed_ = true;
    if (error_ == 0) {
        error_ = error;
        note_write_failure(error);
    }
}

void SafeFileWriter::Abort() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    if (!part_.empty()) {
        ::unlink(part_.c_str());
        part_.clear();
    }
}

bool write_file_safely(const std::string& target, const void* data, size_t size, mode_t mode) {
    SafeFileWriter writer;
    // A step that fails skips the rest, and the writer's destructor removes what is left of the
    // ".part" file.
    return writer.Open(target, mode) && writer.Write(data, size) && writer.Commit();
}

std::string part_path(const std::string& target) {
    return target + ".part";
}

PartMove move_part_into_place(const std::string& target) {
    const std::string part = part_path(target);
    // A read-only descriptor is enough for fsync. A symbolic link under this name fails to open
    // and so ends as kSyncFailed.
    const int fd = ::open(part.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    bool synced = fd >= 0 && ::fsync(fd) == 0;
    if (fd >= 0) {
        synced = ::close(fd) == 0 && synced;
    }
    if (!synced) {
        ::unlink(part.c_str());
        return PartMove::kSyncFailed;
    }
    if (::rename(part.c_str(), target.c_str()) != 0) {
        ::unlink(part.c_str());
        return PartMove::kRenameFailed;
    }
    return sync_folder(get_entry_folder(target)) ? PartMove::kDone : PartMove::kFolderSyncFailed;
}
