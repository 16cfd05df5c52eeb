#include "foundation/handoff_jitter.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

namespace {

#ifdef QB_JITTER
// Marks from three threads, then a line of its own: the seed must come once,
// before it, whichever thread met the first mark.
[[noreturn]] void mark_from_threads(const char* seed) {
    setenv("QB_JITTER_SEED", seed, 1);
    std::thread first([] {
        for (int i = 0; i < 50; ++i) {
            QB_HANDOFF("test");
        }
    });
    std::thread second([] {
        for (int i = 0; i < 50; ++i) {
            QB_HANDOFF("test");
        }
    });
    QB_HANDOFF("test");
    first.join();
    second.join();
    std::fputs("marked\n", stderr);
    std::exit(0);
}
#endif

// A failing run is repeated from the seed it printed, so the printed seed is
// the one in use: the given one when it is a number.
TEST(HandoffJitter, PrintsTheSeedInUseOnce) {
#ifndef QB_JITTER
    GTEST_SKIP() << "the marks pause only in a build with QB_JITTER=ON (make jitter)";
#else
    GTEST_FLAG_SET(death_test_style, "fast");
    EXPECT_EXIT(mark_from_threads("4242"), testing::ExitedWithCode(0),
                "^jitter seed: 4242\nmarked\n$");
    EXPECT_EXIT(mark_from_threads("18446744073709551615"), testing::ExitedWithCode(0),
                "^jitter seed: 18446744073709551615\nmarked\n$");
    // Not a number: a random seed, printed, and the reason.
    EXPECT_EXIT(mark_from_threads("42x"), testing::ExitedWithCode(0),
                "^jitter seed: [0-9]+ \\(QB_JITTER_SEED is no decimal number\\)\nmarked\n$");
#endif
}

}  // namespace
