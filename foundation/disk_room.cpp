/*
 * Keeps each thread's last write failure and works out how much of a file system may be filled
 * before its margin is touched.
 */
#include "foundation/disk_room.h"

#include <errno.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <climits>
#include <utility>

namespace {

constexpr int64_t kMinMargin = int64_t{64} << 20;
constexpr int64_t kMaxMargin = int64_t{4} << 30;

thread_local int last_write_failure = 0;

}  // namespace

bool is_out_of_room(int error) {
    return error == ENOSPC || error == EDQUOT;
}

void note_write_failure(int error) {
    last_write_failure = error;
}

int take_write_failure() {
    return std::exchange(last_write_failure, 0);
}

// At 20 GiB the tenth, 2 GiB, stands; at 100 GiB, 10 GiB is cut to 4 GiB; at 500 MiB, 50 MiB is
// raised to 64 MiB.
int64_t disk_margin(int64_t total) {
    return std::max(kMinMargin, std::min(total / 10, kMaxMargin));
}

int64_t disk_room(const std::string& folder) {
    struct statvfs fs;
    if (folder.empty() || ::statvfs(folder.c_str(), &fs) != 0) {
        return INT64_MAX;
    }
    const int64_t unit = static_cast<int64_t>(fs.f_frsize);
    const int64_t total = static_cast<int64_t>(fs.f_blocks) * unit;
    const int64_t free = static_cast<int64_t>(fs.f_bavail) * unit;
    return free - disk_margin(total);
}
