#pragma once

// The sizes a worker's handler cuts its long, simple work into, so that it
// reaches a checkpoint (foundation/handler_turn.h) well within a slice:
// copies and file reads or writes of a large body go in pieces of
// kCopyPieceBytes (a few hundred microseconds each, page faults of fresh
// memory included); work that looks at every byte (a parse, a scan, an
// escape) checkpoints every kScanPieceBytes. Freeing or growing a buffer of
// many MiB takes milliseconds too (its pages go back to the system, or it
// is copied whole): the helpers below do it in pieces.
//
// Each piece after the first starts with a checkpoint: call them with no
// lock held that another handler may take.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "foundation/handler_turn.h"

constexpr size_t kCopyPieceBytes = size_t{1} << 20;
constexpr int64_t kScanPieceBytes = int64_t{64} << 10;
// Elements of a vector moved between two checkpoints (room_in_pieces).
constexpr int64_t kMovedPerCheckpoint = 4096;

// memcpy(to, from, size), in pieces.
void copy_in_pieces(char* to, const char* from, size_t size);
// out += data, in pieces.
void append_in_pieces(std::string& out, const char* data, size_t size);
// strlen(text.c_str()): where its first NUL byte is (its size without
// one), looked for in pieces.
size_t c_length_in_pieces(const std::string& text);
// Gives the whole pages within [data, data + size) back to the system, in
// pieces: their contents are lost (they read as zeros). For a buffer about
// to be freed, which then frees at once.
void release_pages(void* data, size_t size);
// Frees text's buffer (text is left empty), its pages given back to the
// system in pieces first.
void free_in_pieces(std::string& text);
// text.reserve(capacity), the text copied into its new buffer and the old
// one freed in pieces.
void reserve_in_pieces(std::string& text, size_t capacity);
// out += data as a string grows (to twice its capacity when full), its
// growth in pieces (reserve_in_pieces): for output of a size not known
// before.
void append_growing(std::string& out, const char* data, size_t size);

// Room for one more element in v: when it is full, its capacity doubles as
// push_back's would, the elements moved into the new buffer in pieces (a
// vector of many elements grows without one long move).
template <typename T>
void room_in_pieces(std::vector<T>& v) {
    if (v.size() < v.capacity()) {
        return;
    }
    std::vector<T> grown;
    grown.reserve(std::max<size_t>(16, 2 * v.capacity()));
    CheckpointEvery checkpoints(kMovedPerCheckpoint);
    for (T& item : v) {
        grown.push_back(std::move(item));
        checkpoints.Count();
    }
    v.swap(grown);
}
