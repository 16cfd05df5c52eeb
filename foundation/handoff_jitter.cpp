#include "foundation/handoff_jitter.h"

#ifdef QB_JITTER

#include <sched.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <thread>

namespace {

// SplitMix64: spreads a seed and a thread's number over a whole 64-bit state,
// so neighbouring numbers give unrelated sequences.
uint64_t split_mix(uint64_t& state) {
    uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

uint64_t read_seed() {
    uint64_t seed = 0;
    const char* text = std::getenv("QB_JITTER_SEED");
    bool given = false;
    if (text != nullptr && *text != '\0') {
        char* end = nullptr;
        errno = 0;
        unsigned long long value = std::strtoull(text, &end, 10);
        given = errno == 0 && *end == '\0';
        seed = value;
    }
    if (!given) {
        std::random_device device;
        seed = (static_cast<uint64_t>(device()) << 32) ^ device();
    }
    std::fprintf(stderr, "jitter seed: %llu%s\n", static_cast<unsigned long long>(seed),
                 text != nullptr && !given ? " (QB_JITTER_SEED is no decimal number)" : "");
    return seed;
}

// The process's seed, read and printed at the first mark (a function-local
// static: its first use is the only one that waits).
uint64_t process_seed() {
    static const uint64_t seed = read_seed();
    return seed;
}

// Threads in the order they met their first mark.
std::atomic<uint64_t> threads_seen{0};

struct ThreadGenerator {
    ThreadGenerator() {
        uint64_t mix = process_seed() ^ (threads_seen.fetch_add(1) * 0xD1B54A32D192ED03ULL);
        state = split_mix(mix);
    }
    uint64_t Next() { return split_mix(state); }
    uint64_t state;
};

}  // namespace

void handoff_jitter(const char* where) {
    (void)where;
    thread_local ThreadGenerator generator;
    uint64_t draw = generator.Next();
    // One mark in eight sleeps up to 2 ms (long enough for another thread to
    // run a whole step), one in eight up to 100 us, one in four yields the
    // processor; the rest go straight on. A suite then takes a little longer,
    // not many times as long.
    uint64_t kind = draw & 7;
    uint64_t amount = draw >> 3;
    if (kind == 0) {
        std::this_thread::sleep_for(std::chrono::microseconds(amount % 2001));
    } else if (kind == 1) {
        std::this_thread::sleep_for(std::chrono::microseconds(amount % 101));
    } else if (kind <= 3) {
        sched_yield();
    }
}

#endif
