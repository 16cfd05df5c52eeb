#pragma once

// Large strings and lists made in parts. A note's text, its HTML or its
// formatting list may be a hundred megabytes: copying that much at once, or
// a string or vector moving into a larger buffer as it grows, is a run of
// tens of milliseconds with no safe point. These copy and move in parts of
// some hundred microseconds, a handler's checkpoint after each
// (foundation/handler_turn.h); below a part they do what the plain calls do.

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/handler_turn.h"

// Bytes copied between two checkpoints.
constexpr size_t kStringPart = size_t{1} << 20;

// Makes room in `out` for `more` bytes after what it holds: when it must
// grow, at least to twice its capacity, moving its bytes in parts.
void reserve_in_parts(std::string& out, size_t more);
// Appends `text` to `out` in parts (growing it as reserve_in_parts does).
void append_in_parts(std::string& out, std::string_view text);

// Room in `list` for `more` items after what it holds: when it must grow,
// at least to twice its capacity, moving its items a part at a time.
template <typename T>
void reserve_in_parts(std::vector<T>& list, size_t more) {
    const size_t needed = list.size() + more;
    if (needed <= list.capacity()) {
        return;
    }
    const size_t room = std::max(needed, 2 * list.capacity());
    const size_t items_per_part = std::max<size_t>(1, kStringPart / sizeof(T) / 4);
    if (list.size() <= items_per_part) {
        list.reserve(room);
        return;
    }
    std::vector<T> grown;
    grown.reserve(room);
    for (size_t i = 0; i < list.size(); ++i) {
        grown.push_back(std::move(list[i]));
        if ((i + 1) % items_per_part == 0) {
            handler_checkpoint();
        }
    }
    list.swap(grown);
    // The moved-from items go in parts too: each may own memory.
    for (size_t left = grown.size(); left > 0;) {
        const size_t part = std::min(left, items_per_part);
        grown.resize(left - part);
        left -= part;
        handler_checkpoint();
    }
}
