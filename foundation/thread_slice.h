#pragma once

// How long the kernel lets the calling thread run before another that waits
// for the processor may take it over, and so how soon this thread gets the
// processor back: a thread that runs briefly and often (an event loop) waits
// less behind one that computes at length, with the same share of the
// processor as before. Linux 6.12 and later take the request (a fair-class
// thread's custom slice, bounded by the kernel to 0.1-100 ms); earlier
// kernels ignore it.

#include <cstdint>

// Asks for slices of |ns| for the calling thread, keeping its policy and
// nice value. False when the kernel refused it (the thread keeps its
// slices) or the thread is not in the fair class.
bool set_thread_slice(uint64_t ns);

// The slice the calling thread asked for: 0 when it asked for none, or the
// kernel does not say.
uint64_t thread_slice();
