#include "server/heap_release.h"

#include <malloc.h>

namespace {

// A sanitizer's allocator serves malloc in its builds.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QB_SANITIZER_HEAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QB_SANITIZER_HEAP 1
#endif
#endif
#ifdef QB_SANITIZER_HEAP
constexpr bool kGlibcHeap = false;
#else
constexpr bool kGlibcHeap = true;
#endif

// Free space an arena keeps at its top before a free gives it back. Also
// fixes the size from which blocks are mapped on their own at glibc's
// default of 128 KiB, no longer raised by the blocks a load frees.
constexpr int kHeapTrimThreshold = 1 << 20;

}  // namespace

bool set_heap_trim_threshold() {
    if (!kGlibcHeap) {
        return true;
    }
    return mallopt(M_TRIM_THRESHOLD, kHeapTrimThreshold) == 1;
}

void release_free_heap() {
    if (kGlibcHeap) {
        malloc_trim(0);
    }
}
