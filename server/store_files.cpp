#include "server/store_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "document/db/database_snapshot.h"
#include "foundation/paths.h"

namespace {

// The permission bits of a file's mode (with set-user-ID, set-group-ID and
// sticky).
constexpr mode_t kModeBits = 07777;

// Flushes a file or folder to disk; false when it cannot be opened or synced.
bool sync_path(const std::string& path, int flags) {
    int fd = ::open(path.c_str(), flags | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

}  // namespace

bool ensure_private_file(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, kPrivateFileMode);
    if (fd < 0) {
        return false;
    }
    struct stat st;
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
              ((st.st_mode & kModeBits) == kPrivateFileMode || ::fchmod(fd, kPrivateFileMode) == 0);
    ::close(fd);
    return ok;
}

bool move_file_durably(const std::string& from, const std::string& to) {
    if (!sync_path(from, O_RDONLY)) {
        return false;
    }
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
        // File systems without RENAME_NOREPLACE: a hard link refuses an
        // existing target just the same.
        if (errno != EINVAL && errno != ENOSYS) {
            return false;
        }
        if (::link(from.c_str(), to.c_str()) != 0) {
            return false;
        }
        ::unlink(from.c_str());
    }
    // A failed folder sync leaves the move done but maybe not yet durable;
    // the caller goes on (its database commit syncs on its own).
    sync_path(get_entry_folder(to), O_RDONLY | O_DIRECTORY);
    return true;
}

bool remove_file(const std::string& path) {
    return ::unlink(path.c_str()) == 0 || errno == ENOENT;
}

bool remove_side_files(const std::string& path) {
    bool removed = true;
    for (const char* suffix : kDatabaseSideSuffixes) {
        removed = remove_file(path + suffix) && removed;
    }
    return removed;
}

bool has_side_files(const std::string& path) {
    for (const char* suffix : kDatabaseSideSuffixes) {
        struct stat st;
        if (::lstat((path + suffix).c_str(), &st) == 0 || errno != ENOENT) {
            return true;
        }
    }
    return false;
}

bool get_file_info(const std::string& path, int64_t& size, time_t& modified) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return false;
    }
    size = static_cast<int64_t>(st.st_size);
    modified = st.st_mtime;
    return true;
}
