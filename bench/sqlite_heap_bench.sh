#!/bin/sh
# What bounding SQLite's memory costs concurrent note reads: many threads,
# each reading notes from a database of its own through SQLite's C API, with
# SQLite's allocator and memory statistics off (the peer), with the server's
# counting allocator and its bound, and with SQLite's own heap limits (which
# need its memory statistics, counted under one mutex). Each mode runs in a
# process of its own, ROUNDS times in turn; the best of each is kept.
# Prints reads per second and the ratios to the peer (1.0: no cost).
# Run by hand from the repository root: bench/sqlite_heap_bench.sh
# Environment: THREADS (default: the number of processors), RUN_SECONDS (per
# run, default 3), ROUNDS (default 3), WORK_DIR (default /tmp).
set -eu

ROOT=$(cd "$(dirname "$0")/.." && pwd)
THREADS=${THREADS:-$(nproc)}
SECONDS_PER_RUN=${RUN_SECONDS:-3}
ROUNDS=${ROUNDS:-3}

for tool in g++ pkg-config; do
    command -v "$tool" >/dev/null 2>&1 || { echo "missing: $tool" >&2; exit 1; }
done
pkg-config --exists sqlite3 || { echo "missing: libsqlite3-dev" >&2; exit 1; }

WORK=$(mktemp -d "${WORK_DIR:-/tmp}/sqlite-heap-bench.XXXXXX")
trap 'rm -rf "$WORK"' EXIT INT TERM

g++ -std=c++20 -O2 -I"$ROOT" "$ROOT/bench/sqlite_heap_bench.cpp" \
    "$ROOT/document/db/sqlite_heap_bound.cpp" $(pkg-config --libs sqlite3) -pthread \
    -o "$WORK/sqlite_heap_bench"

best() {
    mode=$1
    top=0
    i=0
    while [ "$i" -lt "$ROUNDS" ]; do
        rate=$("$WORK/sqlite_heap_bench" "$mode" "$WORK" "$THREADS" "$SECONDS_PER_RUN" |
            awk '{print $2}')
        [ "$rate" -gt "$top" ] && top=$rate
        i=$((i + 1))
    done
    echo "$top"
}

echo "== $THREADS threads, ${SECONDS_PER_RUN}s per run, best of $ROUNDS"
NONE=$(best none)
COUNTED=$(best counted)
SQLITE=$(best sqlite)
echo "SQLite's allocator, statistics off (peer): $NONE reads/s"
echo "counting allocator with the bound:         $COUNTED reads/s"
echo "SQLite's heap limits, statistics on:       $SQLITE reads/s"
awk -v n="$NONE" -v c="$COUNTED" -v s="$SQLITE" 'BEGIN {
    printf "ratio counted / peer: %.2f\n", c / n
    printf "ratio sqlite / peer:  %.2f\n", s / n
}'
