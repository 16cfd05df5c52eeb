#pragma once

// The timing-shuffle mode: QB_HANDOFF("where") marks a place where work
// passes from one thread to another (a post to a loop, a queue's push or
// take, a grant, a step of the stop). Built with the CMake option QB_JITTER
// (make jitter), each mark makes a short random pause, so that orders of
// events that are rare on an idle machine come often and a test that counts
// on one order fails often instead of once in twenty. In every other build
// the mark compiles to nothing.
//
// The pauses are seeded: QB_JITTER_SEED (a decimal number) when set, else a
// random seed. The seed is written once to stderr ("jitter seed: N") at the
// first mark, so a failing run can be repeated with the same pauses (threads
// meet the marks in their own order, so a seed makes an order likely, not
// certain). Each thread draws from a generator of its own, derived from the
// seed and the thread's turn in meeting its first mark: no lock is taken on
// the way.

#ifdef QB_JITTER

// `where` names the hand-off; it is not kept.
void handoff_jitter(const char* where);

#define QB_HANDOFF(where) handoff_jitter(where)

#else

#define QB_HANDOFF(where) ((void)0)

#endif
