#pragma once

// The decimal integer a text begins with, read the way the C library's
// strtoll reads it, but without its dependence on the locale and with bounds
// of the caller's choosing.

#include <cstdint>
#include <limits>
#include <string_view>

// Reads, in order: C white space (' ' and '\t' to '\r') when `skip_space`, an
// optional '+' or '-', then decimal digits up to the first other byte, which
// ends the number without error. The value saturates at `min_value` or
// `max_value` instead of overflowing; 0 when no digit follows (then clamped
// like any value). Requires min_value <= max_value.
int64_t read_leading_integer(std::string_view text, bool skip_space = true,
                             int64_t min_value = std::numeric_limits<int64_t>::min(),
                             int64_t max_value = std::numeric_limits<int64_t>::max());
