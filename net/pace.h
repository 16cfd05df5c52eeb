#pragma once

// Pace: the one rule for a peer's progress, kept by request heads, request
// bodies and replies alike. Time is cut into windows; each window must
// bring a rate's bytes (one byte at least), or the rest of what was left
// when it began. A peer that stalls or trickles below the rate is cut at
// its window's end, however it spreads its bytes within a window, while one
// that keeps the rate goes on as long as it takes. The window's length and
// the rate are the caller's: a squeezed holder of room (body_budget.h) is
// judged over a shorter window at a higher rate.

#include <algorithm>
#include <cstdint>

struct Pace {
    int64_t start_ms = 0;     // the window in progress began then,
    int64_t start_bytes = 0;  // with so many bytes done
    int64_t window_ms = 1;

    void Start(int64_t now, int64_t bytes, int64_t window) {
        start_ms = now;
        start_bytes = bytes;
        window_ms = std::max<int64_t>(window, 1);
    }
    int64_t End() const { return start_ms + window_ms; }
    // At the window's end: whether bytes (done so far) brought rate bytes a
    // second over it, or left (what was left when it began; -1 when not
    // known). A window that was kept is followed by the next, as long.
    bool Kept(int64_t now, int64_t bytes, int64_t rate, int64_t left = -1) {
        int64_t required = std::max<int64_t>(rate * window_ms / 1000, 1);
        if (left >= 0) {
            required = std::min(required, left);
        }
        if (bytes - start_bytes < required) {
            return false;
        }
        Start(now, bytes, window_ms);
        return true;
    }
};
