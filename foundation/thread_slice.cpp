#include "foundation/thread_slice.h"

#include <sys/syscall.h>
#include <unistd.h>

namespace {

// The kernel's sched_attr, as sched_getattr and sched_setattr take it (its
// first version, 48 bytes; the kernel fills or reads that much).
struct SchedAttr {
    uint32_t size;
    uint32_t policy;
    uint64_t flags;
    int32_t nice;
    uint32_t priority;
    uint64_t runtime;  // a fair-class thread's custom slice, in ns
    uint64_t deadline;
    uint64_t period;
};
static_assert(sizeof(SchedAttr) == 48, "the kernel's first sched_attr");

constexpr uint32_t kSchedOther = 0;
constexpr uint32_t kSchedBatch = 3;

bool read_attr(SchedAttr& attr) {
    attr = SchedAttr{};
    return syscall(SYS_sched_getattr, 0, &attr, static_cast<unsigned>(sizeof attr), 0U) == 0;
}

}  // namespace

bool set_thread_slice(uint64_t ns) {
    SchedAttr attr;
    if (!read_attr(attr) || (attr.policy != kSchedOther && attr.policy != kSchedBatch)) {
        return false;
    }
    // Its policy and nice value as they are: only the slice changes.
    attr.size = sizeof attr;
    attr.flags = 0;
    attr.runtime = ns;
    return syscall(SYS_sched_setattr, 0, &attr, 0U) == 0;
}

uint64_t thread_slice() {
    SchedAttr attr;
    return read_attr(attr) ? attr.runtime : 0;
}
