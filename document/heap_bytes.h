#pragma once

// What standard strings and containers hold on the heap, as the C library's
// allocator hands it out: each block carries a size header and is rounded up
// to 16 bytes (32 at least), a large one is mapped in whole pages. Counted a
// little high rather than low: what a memory bound counts with these must
// not fall short of what the process holds.
//
// Node sizes are libstdc++'s (a tree node's links and colour take 32 bytes,
// a hash node's link and cached hash 16); elsewhere they are close.

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace heap_bytes {

// Blocks from this size on are mapped (the allocator's default threshold).
inline constexpr int64_t kMappedBlockBytes = 128 * 1024;
inline constexpr int64_t kPageBytes = 4096;
// The links and colour of a tree node; a hash node's link and cached hash.
inline constexpr int64_t kTreeNodeLinks = 32;
inline constexpr int64_t kHashNodeLinks = 16;

// One allocation of |bytes|; 0 for none.
constexpr int64_t block(int64_t bytes) {
    if (bytes <= 0) {
        return 0;
    }
    if (bytes >= kMappedBlockBytes) {
        return (bytes + 16 + kPageBytes - 1) / kPageBytes * kPageBytes;
    }
    const int64_t rounded = (bytes + 8 + 15) / 16 * 16;
    return rounded < 32 ? 32 : rounded;
}

// What moving the |size| items of a buffer of |capacity| items into a new
// one of |new_capacity| items (each |item_bytes|) takes beyond the old
// buffer's count, for as long as the move lasts and after it: the new
// buffer as it counts once the move is done, and during the move the old
// buffer with the items moved so far. The rest of a new buffer is resident
// only once written (a new mapping's pages, or free heap that was resident
// already), so a buffer that grows to twice its full size needs no more
// than it counts afterwards.
constexpr int64_t move_bytes(int64_t size, int64_t capacity, int64_t new_capacity,
                             int64_t item_bytes) {
    const int64_t old = block(capacity * item_bytes);
    const int64_t after = block(new_capacity * item_bytes);
    const int64_t during = old + block(size * item_bytes);
    const int64_t more = (after > during ? after : during) - old;
    return more < 0 ? 0 : more;
}

// What adding |adding| items to a vector of |size| items in a buffer of
// |capacity| takes beyond that buffer: nothing while they fit, else the
// move into the buffer the vector then takes (twice the capacity, or what
// is needed where that is more).
constexpr int64_t vector_growth(int64_t size, int64_t capacity, int64_t item_bytes,
                                int64_t adding = 1) {
    if (size + adding <= capacity) {
        return 0;
    }
    const int64_t grown = size + adding > 2 * capacity ? size + adding : 2 * capacity;
    return move_bytes(size, capacity, grown, item_bytes);
}

// The most a string keeps inside its object (libstdc++'s; elsewhere close).
inline constexpr int64_t kShortStringCapacity = 15;

// The same for appending |adding| bytes to a string of |size| bytes and
// |capacity| (its terminator takes a byte more); a string kept inside the
// object has no buffer to leave.
constexpr int64_t string_growth(int64_t size, int64_t capacity, int64_t adding) {
    if (size + adding <= capacity) {
        return 0;
    }
    if (capacity <= kShortStringCapacity) {
        return block(size + adding + 1);
    }
    const int64_t grown = size + adding > 2 * capacity ? size + adding : 2 * capacity;
    return move_bytes(size + 1, capacity + 1, grown + 1, 1);
}

// The heap buffer of a string beyond the object; none for a short string
// kept inside the object.
inline int64_t of(const std::string& text) {
    const char* data = text.data();
    const char* object = reinterpret_cast<const char*>(&text);
    if (data >= object && data < object + sizeof text) {
        return 0;
    }
    return block(static_cast<int64_t>(text.capacity()) + 1);
}

// A vector's buffer (its capacity), without what its elements hold.
template <typename T>
int64_t buffer(const std::vector<T>& items) {
    return block(static_cast<int64_t>(items.capacity() * sizeof(T)));
}

// A buffer of |capacity| elements of T.
template <typename T>
int64_t buffer_of(size_t capacity) {
    return block(static_cast<int64_t>(capacity * sizeof(T)));
}

// The nodes of a tree map or set of |count| entries of |value_size| bytes,
// without what the entries hold.
inline int64_t tree_nodes(size_t count, size_t value_size) {
    return static_cast<int64_t>(count) * block(kTreeNodeLinks + static_cast<int64_t>(value_size));
}

// The nodes and bucket array of a hash map, without what the entries hold.
template <typename K, typename V, typename H, typename E>
int64_t hash_nodes(const std::unordered_map<K, V, H, E>& map) {
    return static_cast<int64_t>(map.size()) *
               block(kHashNodeLinks + static_cast<int64_t>(sizeof(std::pair<const K, V>))) +
           block(static_cast<int64_t>(map.bucket_count() * sizeof(void*)));
}

// Whole containers of strings and of what holds none.
inline int64_t of(const std::vector<std::string>& items) {
    int64_t total = buffer(items);
    for (const std::string& item : items) {
        total += of(item);
    }
    return total;
}

inline int64_t of(const std::vector<std::pair<std::string, std::string>>& items) {
    int64_t total = buffer(items);
    for (const auto& [first, second] : items) {
        total += of(first) + of(second);
    }
    return total;
}

inline int64_t of(const std::set<std::string>& items) {
    int64_t total = tree_nodes(items.size(), sizeof(std::string));
    for (const std::string& item : items) {
        total += of(item);
    }
    return total;
}

template <typename V>
int64_t of(const std::map<std::string, V>& items) {
    int64_t total = tree_nodes(items.size(), sizeof(std::pair<const std::string, V>));
    for (const auto& [key, value] : items) {
        total += of(key);
        if constexpr (std::is_same_v<V, std::string>) {
            total += of(value);
        }
    }
    return total;
}

template <typename H, typename E>
int64_t of(const std::unordered_map<std::string, int, H, E>& items) {
    int64_t total = hash_nodes(items);
    for (const auto& [key, value] : items) {
        total += of(key);
    }
    return total;
}

}  // namespace heap_bytes
