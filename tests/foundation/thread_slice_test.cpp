// A thread's kernel slice: asked for, it is what the kernel then reports,
// and the thread's nice value stays as it was.

#include "foundation/thread_slice.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace {

int own_nice() {
    errno = 0;
    return getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)));
}

TEST(ThreadSlice, AskedForItIsTheThreadsAndItsNiceValueStays) {
    std::thread([] {
        // A nice value of its own (raising it needs no privilege).
        ASSERT_EQ(setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), 3), 0);
        ASSERT_TRUE(set_thread_slice(200 * 1000));
        EXPECT_EQ(own_nice(), 3) << "the slice alone changes";
        const uint64_t slice = thread_slice();
        if (slice == 0) {
            GTEST_SKIP() << "this kernel keeps no slice of a thread's own";
        }
        EXPECT_EQ(slice, 200U * 1000);
        ASSERT_TRUE(set_thread_slice(300 * 1000));
        EXPECT_EQ(thread_slice(), 300U * 1000);
    }).join();
}

}  // namespace
