#include "foundation/stopwatch.h"

#include <gtest/gtest.h>

#include <time.h>

#include <chrono>
#include <thread>

// Checked against the standard library's monotonic clock read around it:
// the stopwatch's reading lies between the time known to have passed and the
// time measured outside it.
TEST(Stopwatch, MeasuresAndRestarts) {
    using Clock = std::chrono::steady_clock;
    auto ms_since = [](Clock::time_point t) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
    };
    const auto before = Clock::now();
    Stopwatch watch;
    const auto started = Clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    const auto inner = ms_since(started);
    const int64_t elapsed = watch.GetElapsedMs();
    const auto outer = ms_since(before);
    EXPECT_GE(elapsed, inner);
    EXPECT_LE(elapsed, outer);
    EXPECT_GE(watch.GetElapsedMs(), elapsed);  // never goes back
    EXPECT_EQ(watch.GetElapsedSec(), watch.GetElapsedMs() / 1000);

    // After a restart only the time since it counts (not the 30 ms before).
    const auto restart_before = Clock::now();
    watch.Restart();
    const int64_t after_restart = watch.GetElapsedMs();
    EXPECT_LE(after_restart, ms_since(restart_before));
}

TEST(Stopwatch, FormatElapsed) {
    const std::pair<int64_t, const char*> cases[] = {
        {3723004, "1:02:03.004"},         {999, "0:00:00.999"},   {0, "0:00:00.000"},
        {59999, "0:00:59.999"},           {60000, "0:01:00.000"}, {360000000, "100:00:00.000"},
        {8640000000LL, "2400:00:00.000"},
    };
    for (auto [ms, expected] : cases) {
        std::string text = "old";
        format_elapsed_ms(ms, text);
        EXPECT_EQ(text, expected) << ms;
    }
}

TEST(Stopwatch, ProcessorClockFollowsProcessCpuTime) {
    auto cpu_ms = [] {
        struct timespec ts;
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
        return ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
    };
    const int start = clock_ms();
    const auto cpu_start = cpu_ms();
    volatile uint64_t sink = 0;
    while (cpu_ms() - cpu_start < 50) {
        for (int i = 0; i < 100000; ++i) {
            sink = sink + i;
        }
    }
    const int used = clock_ms() - start;
    EXPECT_GE(used, 45);
    // The two readings of the process's clock may drift apart by a tick or
    // two on a busy virtual machine; wall time would pass it by far more.
    EXPECT_LE(used, (cpu_ms() - cpu_start) * 6 / 5 + 5);
}
