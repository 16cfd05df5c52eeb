#pragma once

// A process-wide bound on the memory SQLite holds, for the server: stored
// documents come from uploads, and however many of them are open and busy
// at once, SQLite as a whole stays under the bound. An allocation that
// would pass it fails, and SQLite answers the statement that asked with
// SQLITE_NOMEM (rolling back as it does for any failed statement) instead
// of the process running out of memory. The server's own database shares
// the bound: a failed allocation there fails that one request, which is
// sound for the same reason.
//
// SQLite's own heap limits (sqlite3_soft_heap_limit64,
// sqlite3_hard_heap_limit64) count memory under one process-wide mutex that
// every allocation takes, which the server turns off: with documents open
// on many threads that mutex is where their note reads meet. This bound
// counts with one atomic integer instead, in an allocator given to SQLite
// (SQLITE_CONFIG_MALLOC) over the C library's: each block carries its size
// in an 8-byte prefix, as SQLite's own allocator keeps it where the C
// library cannot tell a block's size, and each thread takes from the count
// a megabyte at a time, so threads seldom meet on it
// (bench/sqlite_heap_bench.sh measures the cost).
//
// The bound is a backstop: each document connection already bounds what one
// statement can make (document_hardening.h), and the list of open documents
// bounds how many there are.

#include <cstdint>

// The most SQLite may hold on a machine with `physical_bytes` of memory (-1
// or 0: unknown) whose document connections take values of up to
// `max_value_bytes`: half the machine's memory (4 GiB when unknown), and
// never less than what one statement on the largest value needs (three
// copies of it: the bound parameter, the row being built, the value read
// back) with some room for everything else.
int64_t sqlite_heap_bound_for(int64_t physical_bytes, int64_t max_value_bytes);

// The machine's physical memory in bytes; -1 when it cannot be read.
int64_t physical_memory_bytes();

// Gives SQLite the counting allocator with `bound_bytes` as the most it may
// hold at once. Only before SQLite's first use (or after sqlite3_shutdown):
// false, and nothing changed, when SQLite is running or refuses. Once
// installed, a later call only sets the bound anew.
bool install_sqlite_heap_bound(int64_t bound_bytes);

// The bytes counted against the bound now: what SQLite holds through the
// counting allocator (prefixes included) and the credit threads keep for
// their next blocks (at most 2 MiB a thread); 0 when it is not installed.
int64_t sqlite_heap_used();

// The bound in force; -1 when the allocator is not installed.
int64_t sqlite_heap_bound();
