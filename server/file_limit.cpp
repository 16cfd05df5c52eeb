/*
 * Raises the process's soft limit on open files and divides it between documents and connections.
 * The value raise_file_limit returns is what both cap functions take; a negative one means unknown
 * and selects the fallback. connection_cap calls open_document_cap itself, so both work from the
 * same split.
 */
#include "server/file_limit.h"

#include <sys/resource.h>

#include <algorithm>

#include "server/open_document_table.h"

namespace {

// The kernel's ceiling for RLIMIT_NOFILE when the hard limit is "unlimited"
// (fs.nr_open's default).
constexpr rlim_t kUnlimitedFallback = 1024 * 1024;

}  // namespace

int64_t raise_file_limit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return -1;
    }
    if (limit.rlim_cur != limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        // An infinite soft limit can be refused, so a finite one is tried; the getrlimit below
        // tells what took effect.
        if (setrlimit(RLIMIT_NOFILE, &raised) != 0 && limit.rlim_max == RLIM_INFINITY) {
            raised.rlim_cur = kUnlimitedFallback;
            setrlimit(RLIMIT_NOFILE, &raised);
        }
        if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
            return -1;
        }
    }
    if (limit.rlim_cur == RLIM_INFINITY) {
        return INT64_MAX;
    }
    return static_cast<int64_t>(limit.rlim_cur);
}

int open_document_cap(int64_t file_limit) {
    if (file_limit < 0) {
        return kDefaultMaxOpenDocuments;
    }
    const int64_t reserve = std::max(kFileReserve, file_limit / 2);
    // Limit 1024 reserves 512 and gives 256 documents; limit 40 reserves 64, goes negative and is
    // clamped to 1.
    const int64_t cap = (file_limit - reserve) / kFilesPerDocument;
    return static_cast<int>(std::clamp<int64_t>(cap, 1, kMaxOpenDocuments));
}

int64_t default_open_document_bytes(int64_t physical_bytes) {
    return physical_bytes > 0 ? physical_bytes / 4 : kUnknownMemoryDocumentBytes;
}

int64_t connection_cap(int64_t file_limit, int64_t most) {
    if (file_limit < 0) {
        return most;
    }
    const int64_t documents = int64_t{open_document_cap(file_limit)} * kFilesPerDocument;
    // For 1024: (1024 - 512 - 64) / 2 = 224. The clamp needs |most| to be at least 1.
    const int64_t cap = (file_limit - documents - kFileReserve) / kFilesPerConnection;
    return std::clamp<int64_t>(cap, 1, most);
}
