#pragma once

// Elapsed-time measurement and its text.

#include <cstdint>
#include <string>

// Measures elapsed time on the monotonic clock (CLOCK_MONOTONIC), so changes
// of the wall clock do not disturb it. Started at construction.
class Stopwatch {
  public:
    Stopwatch();

    void Restart();
    int64_t GetElapsedMs() const;   // whole milliseconds since the (re)start
    int64_t GetElapsedSec() const;  // whole seconds since the (re)start

  private:
    int64_t start_ns_;  // CLOCK_MONOTONIC, nanoseconds
};

// "%d:%02d:%02d.%03d" of hours, minutes, seconds and milliseconds
// (3723004 -> "1:02:03.004").
void format_elapsed_ms(int64_t milliseconds, std::string& out);

// Processor time used by the process (the C library's clock) in milliseconds.
int clock_ms();
