/*
 * Times intervals by subtracting two monotonic nanosecond readings, dividing only when a result is
 * asked for; it also formats milliseconds as text and reads processor time.
 */
#include "foundation/stopwatch.h"

#include <time.h>

#include <cstdio>

namespace {

int64_t monotonic_ns() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);  // cannot fail for this clock
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

}  // namespace

Stopwatch::Stopwatch() : start_ns_(monotonic_ns()) {}

void Stopwatch::Restart() {
    start_ns_ = monotonic_ns();
}

int64_t Stopwatch::GetElapsedMs() const {
    // The division drops the remainder, so 1999999 ns gives 1.
    return (monotonic_ns() - start_ns_) / 1000000;
}

int64_t Stopwatch::GetElapsedSec() const {
    return (monotonic_ns() - start_ns_) / 1000000000;
}

void format_elapsed_ms(int64_t milliseconds, std::string& out) {
    const int64_t s = milliseconds / 1000;
    const int64_t hours = s / 3600;
    // Whole minutes less those already counted as hours: 3723 s gives 62 - 60 = 2.
    const int64_t minutes = s / 60 - hours * 60;
    char buffer[64];
    snprintf(buffer, sizeof buffer, "%lld:%02d:%02d.%03d", static_cast<long long>(hours),
             static_cast<int>(minutes), static_cast<int>(s % 60),
             static_cast<int>(milliseconds % 1000));
    out = buffer;
}

int clock_ms() {
    const clock_t used = clock();
    // clock reports failure as -1, which must be caught before scaling.
    if (used == static_cast<clock_t>(-1)) {
        return -1;
    }
    return static_cast<int>(static_cast<int64_t>(used) * 1000 / CLOCKS_PER_SEC);
}
