#pragma once

// What the server's heap gives back to the system once documents close.
//
// glibc's malloc serves each thread from an arena of its own and keeps what
// the thread frees there for its next allocations. A worker that loaded a
// document and later saw it closed keeps the document's pages: a worker's
// arena ends up holding about one large document, so the process holds
// many times the bound on open documents after they closed. Two things
// give those pages back:
// - a fixed trim threshold: glibc otherwise raises the free space an arena
//   keeps at its top to twice the largest block it handed out by mmap (up
//   to 64 MiB an arena), so the top of every arena that saw a load stays;
// - a trim of every arena after a document closed, for the free pages
//   below each top, which only that trim returns.
// Neither costs note reads: they leave no arena top past the threshold (no
// heap system calls in a run of reads), and a trim runs once per close (a
// few milliseconds with 20,000-note documents in the arenas). Bounding the
// arenas instead (M_ARENA_MAX) gives back about as much, but the threads
// then meet at the arena lock and every read costs about a quarter more CPU.
// bench/document_memory_bench.sh measures both ways beside nginx.
//
// In a sanitizer build the sanitizer's allocator serves malloc, and both
// are no-ops.

// Sets the trim threshold. Once, at start-up, before other threads run.
// False when the C library refused it.
bool set_heap_trim_threshold();

// Gives the free pages of every arena back to the system. Any thread, no
// lock of the caller's held: it takes each arena's lock in turn.
void release_free_heap();
