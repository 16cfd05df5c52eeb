/*
 * Counts the holders of each pixbuf in one mutex-guarded map keyed by pointer, and releases the
 * GObject when the last holder leaves. An entry exists only while its count is at least 1.
 */
#include "document/pix_memory_manager.h"

#include <map>
#include <mutex>

#include "foundation/debug_log.h"

namespace {

struct Registry {
    std::mutex mutex;  // guards counts
    std::map<GdkPixbuf*, int> counts;
};

// Never destroyed: pictures may still be released by static objects that
// are torn down after this one would be.
Registry& registry() {
    static Registry* instance = new Registry;
    return *instance;
}

}  // namespace

void PixMemoryManager::AddRef(GdkPixbuf* pixbuf) {
    if (!pixbuf) {
        return;
    }
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    ++r.counts[pixbuf];
}

bool PixMemoryManager::RemoveRef(GdkPixbuf* pixbuf) {
    if (!pixbuf) {
        return false;
    }
    Registry& r = registry();
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        auto it = r.counts.find(pixbuf);
        if (it == r.counts.end()) {
            debug_log(3, "PixMemoryManager: unrefing pixmap that was not registered\n");
            return false;
        }
        if (it->second >= 2) {
            --it->second;
            return false;
        }
        r.counts.erase(it);
    }
    // The entry is gone and the lock is free before the pixbuf is released: g_object_unref can run
    // other code, and a call from there back into this class would lock the same std::mutex twice.
    debug_log(5, "PixMemoryManager::RemoveRef, deleting object: %p\n", static_cast<void*>(pixbuf));
    g_object_unref(pixbuf);
    return true;
}

int PixMemoryManager::GetRefCount(GdkPixbuf* pixbuf) {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    // Unlike operator[], find adds no entry with a count of 0 for an unknown pixbuf.
    auto it = r.counts.find(pixbuf);
    return it == r.counts.end() ? 0 : it->second;
}

int PixMemoryManager::GetCount() {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    return static_cast<int>(r.counts.size());
}
