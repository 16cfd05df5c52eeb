#include "foundation/stopwatch.h"

#include <gtest/gtest.h>

#include <time.h>

#include <chrono>
#include <thread>

TEST(Stopwatch, MeasuresAndRestarts) {
    Stopwatch watch;
    EXPECT_GE(watch.GetElapsedMs(), 0);
    EXPECT_LT(watch.GetElapsedMs(), 1000);  // "just started", with room for a loaded machine
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    const int64_t elapsed = watch.GetElapsedMs();
    EXPECT_GE(elapsed, 30);
    EXPECT_GE(watch.GetElapsedMs(), elapsed);  // never goes back
    EXPECT_EQ(watch.GetElapsedSec(), watch.GetElapsedMs() / 1000);
    watch.Restart();
    EXPECT_LT(watch.GetElapsedMs(), elapsed);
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
    EXPECT_GE(start, 0);
    volatile uint64_t sink = 0;
    while (cpu_ms() - cpu_start < 50) {
        for (int i = 0; i < 100000; ++i) {
            sink = sink + i;
        }
    }
    const int used = clock_ms() - start;
    EXPECT_GE(used, 45);
    EXPECT_LE(used, cpu_ms() - cpu_start + 5);
}
