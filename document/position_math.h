#pragma once

// Arithmetic on rich text positions. Offsets read from uploaded documents can
// be any 32-bit value, so shifting one must not overflow: sums saturate at the
// ends of the int range.

#include <climits>
#include <cstdint>

inline int sat_add(int a, int b) {
    int64_t sum = static_cast<int64_t>(a) + b;
    if (sum > INT_MAX) {
        return INT_MAX;
    }
    if (sum < INT_MIN) {
        return INT_MIN;
    }
    return static_cast<int>(sum);
}

inline int sat_sub(int a, int b) {
    int64_t diff = static_cast<int64_t>(a) - b;
    if (diff > INT_MAX) {
        return INT_MAX;
    }
    if (diff < INT_MIN) {
        return INT_MIN;
    }
    return static_cast<int>(diff);
}

inline int clamp_pos(int position, int length) {
    if (position < 0) {
        return 0;
    }
    return position > length ? length : position;
}
