#pragma once

// Placeholder of the timing-shuffle hook: compiles to nothing.
#define QB_HANDOFF(where) ((void)0)
