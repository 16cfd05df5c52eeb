#include "foundation/progress.h"

#include <glib.h>

#include "foundation/debug_log.h"

thread_local constinit std::atomic<int> g_progress_total_size{0};
thread_local constinit std::atomic<int> g_progress_current_size{0};
std::atomic<bool> g_progress_abort{false};

namespace {

// Set once by the host at start-up; read by whichever thread pumps.
std::atomic<EventPumpHook> event_pump_hook{nullptr};

}  // namespace

void SetTotalSize(int total) {
    debug_log(5, "Progress: SetTotalSize %d\n", total);
    g_progress_total_size = total;
    g_progress_current_size = 0;
}

void SetCurrentSize(int current) {
    const int total = g_progress_total_size;
    if (current > total) {
        debug_log(3, "Progress: invalid progress state detected %d/%d!\n", current, total);
    }
    g_progress_current_size = current;
}

void set_event_pump_hook(EventPumpHook hook) {
    event_pump_hook = hook;
}

void pump_events(int count) {
    if (EventPumpHook hook = event_pump_hook) {
        hook(count);
    }
}

void pump_glib_events(int count) {
    // Inside nested loops (a modal dialog run from a handler) dispatching more
    // events would re-enter handlers that are still running.
    if (g_main_depth() >= 2) {
        return;
    }
    for (int i = 0; g_main_context_pending(nullptr); ++i) {
        if (g_main_context_iteration(nullptr, FALSE) || i >= count) {
            break;
        }
    }
}
