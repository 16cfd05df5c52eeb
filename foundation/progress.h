#pragma once

// Process-wide progress counters, the abort flag and the event pump.
//
// Long loads, saves and HTTP transfers set the total they expect
// (SetTotalSize), advance the current amount as they go (SetCurrentSize), test
// the abort flag between pieces (stopping with their "aborted" result when it is
// set) and let the host's main loop run (pump_events). The counters belong to
// the operation running on the calling thread: each thread has its own pair,
// so the server's connection threads, which load and save different
// documents at once, never see or log each other's progress. Callers may read
// and write them directly, e.g. to save and restore them around a nested
// operation on the same thread.

#include <atomic>

extern thread_local constinit std::atomic<int> g_progress_total_size;    // 0 at start
extern thread_local constinit std::atomic<int> g_progress_current_size;  // 0 at start
// Process-wide: a host sets it (from any thread) to cancel what runs; neither
// program sets it.
extern std::atomic<bool> g_progress_abort;

// On the calling thread's counters: total = `total`, current = 0; logs
// "Progress: SetTotalSize %d\n" at level 5.
void SetTotalSize(int total);

// current = `current`, also when it exceeds the total, which is logged first
// ("Progress: invalid progress state detected %d/%d!\n", level 3).
void SetCurrentSize(int current);

// The host's event pump: runs at most about `count` pending events of its
// main loop and returns. Installed once at start-up, before worker threads
// exist.
using EventPumpHook = void (*)(int count);

// Installs `hook` (nullptr removes it).
void set_event_pump_hook(EventPumpHook hook);

// Calls the installed hook with `count`; does nothing when none is installed
// (the server installs none).
void pump_events(int count);

// A pump for hosts that run a GLib main loop on the calling thread: returns at
// once inside two or more nested main loops; otherwise runs non-blocking
// iterations of the default main context while events are pending, stopping
// after the first iteration that dispatched something or after `count` + 1
// iterations that dispatched nothing.
void pump_glib_events(int count);
