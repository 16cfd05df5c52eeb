#include "document/db/sqlite_heap_bound.h"

#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <limits>

namespace {

constexpr int64_t kMiB = int64_t{1} << 20;
constexpr int64_t kUnknownMemoryBound = int64_t{4} << 30;
// Room beside the largest statement: page caches, statements, schemas.
constexpr int64_t kRoom = 64 * kMiB;
constexpr int64_t kValueCopies = 3;

// The size prefix of every block: 8 bytes keep the block 8-byte aligned,
// as SQLite needs.
constexpr int64_t kPrefix = 8;

// Bytes counted against the bound, and the bound. Both atomics, read and
// changed on any thread; no lock is taken. The count holds every block
// SQLite holds (prefixes included) and the credit the threads keep, below.
std::atomic<int64_t> g_used{0};
std::atomic<int64_t> g_bound{-1};
// Set once the allocator is SQLite's; never unset (SQLite keeps it).
std::atomic<bool> g_installed{false};

// Each thread takes bytes from the count a chunk at a time and allocates
// from that credit, so that threads allocating at once rarely meet on the
// count's cache line. A thread keeps at most two chunks of credit and gives
// it all back when it ends; the bound can be passed by no block, and SQLite
// can be short of it by at most two chunks a thread.
constexpr int64_t kChunk = int64_t{1} << 20;

struct ThreadCredit {
    int64_t bytes = 0;
    ~ThreadCredit() {
        g_used.fetch_sub(bytes, std::memory_order_relaxed);
        bytes = 0;
    }
};
thread_local ThreadCredit t_credit;

// Takes `bytes` for a block; false (nothing taken) when the count would
// pass the bound.
bool take(int64_t bytes) {
    ThreadCredit& credit = t_credit;
    if (credit.bytes >= bytes) {
        credit.bytes -= bytes;
        return true;
    }
    const int64_t needed = std::max(bytes - credit.bytes, kChunk);
    const int64_t bound = g_bound.load(std::memory_order_relaxed);
    const int64_t before = g_used.fetch_add(needed, std::memory_order_relaxed);
    if (bound >= 0 && before + needed > bound) {
        g_used.fetch_sub(needed, std::memory_order_relaxed);
        return false;
    }
    credit.bytes += needed - bytes;
    return true;
}

// A freed block's bytes become credit; credit past two chunks goes back.
void give_back(int64_t bytes) {
    ThreadCredit& credit = t_credit;
    credit.bytes += bytes;
    if (credit.bytes > 2 * kChunk) {
        g_used.fetch_sub(credit.bytes - kChunk, std::memory_order_relaxed);
        credit.bytes = kChunk;
    }
}

int64_t* prefix_of(void* block) {
    return static_cast<int64_t*>(block) - 1;
}

void* bounded_malloc(int size) {
    if (size <= 0) {
        return nullptr;
    }
    const int64_t bytes = size + kPrefix;
    if (!take(bytes)) {
        return nullptr;
    }
    auto* block = static_cast<int64_t*>(std::malloc(static_cast<size_t>(bytes)));
    if (!block) {
        give_back(bytes);
        return nullptr;
    }
    block[0] = size;
    return block + 1;
}

void bounded_free(void* block) {
    if (!block) {
        return;
    }
    int64_t* start = prefix_of(block);
    give_back(start[0] + kPrefix);
    std::free(start);
}

int bounded_size(void* block) {
    return block ? static_cast<int>(prefix_of(block)[0]) : 0;
}

// SQLite passes a live block and a size above 0.
void* bounded_realloc(void* block, int size) {
    if (!block) {
        return bounded_malloc(size);
    }
    if (size <= 0) {
        return nullptr;
    }
    int64_t* start = prefix_of(block);
    const int64_t growth = static_cast<int64_t>(size) - start[0];
    if (growth > 0 && !take(growth)) {
        return nullptr;
    }
    auto* moved = static_cast<int64_t*>(std::realloc(start, static_cast<size_t>(size + kPrefix)));
    if (!moved) {
        if (growth > 0) {
            give_back(growth);
        }
        return nullptr;  // the old block stays SQLite's
    }
    if (growth < 0) {
        give_back(-growth);
    }
    moved[0] = size;
    return moved + 1;
}

int bounded_roundup(int size) {
    return (size + 7) & ~7;
}

int bounded_init(void*) {
    return SQLITE_OK;
}

void bounded_shutdown(void*) {}

}  // namespace

int64_t sqlite_heap_bound_for(int64_t physical_bytes, int64_t max_value_bytes) {
    const int64_t value = std::clamp<int64_t>(max_value_bytes, 0, std::numeric_limits<int>::max());
    const int64_t needed = kValueCopies * value + kRoom;
    const int64_t share = physical_bytes > 0 ? physical_bytes / 2 : kUnknownMemoryBound;
    return std::max(share, needed);
}

int64_t physical_memory_bytes() {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page_size = sysconf(_SC_PAGESIZE);
    if (pages <= 0 || page_size <= 0) {
        return -1;
    }
    return static_cast<int64_t>(pages) * static_cast<int64_t>(page_size);
}

bool install_sqlite_heap_bound(int64_t bound_bytes) {
    if (!g_installed.load()) {
        static const sqlite3_mem_methods kMethods = {
            bounded_malloc,  bounded_free, bounded_realloc,  bounded_size,
            bounded_roundup, bounded_init, bounded_shutdown, nullptr,
        };
        if (sqlite3_config(SQLITE_CONFIG_MALLOC, &kMethods) != SQLITE_OK) {
            return false;
        }
        g_installed.store(true);
    }
    g_bound.store(bound_bytes < 0 ? -1 : bound_bytes);
    return true;
}

int64_t sqlite_heap_used() {
    return g_used.load(std::memory_order_relaxed);
}

int64_t sqlite_heap_bound() {
    return g_installed.load() ? g_bound.load() : -1;
}
