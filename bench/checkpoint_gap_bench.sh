#!/bin/sh
# The longest run between two safe points of a handler's long work, path by
# path (checkpoint_gap_bench.cpp): a spilled body read back, a reply placed
# in a scratch file, a gzip body inflated, a JSON body parsed, the compare,
# tree, property, attachment and note routes on a NOTES-note document and
# on one with a 100 MB note, all called directly on this thread with a turn
# that notes the thread's CPU time at each checkpoint (the wall clock would
# count other processes' time on a shared machine). Each line prints the
# longest gap beside a memcpy of the path's bytes in one stretch (the peer:
# the least a path without safe points holds its token for), and gap / goal
# (4 ms). A route's save (the document library's) lies between two
# checkpoints of its own.
# Run by hand from the repository root: bench/checkpoint_gap_bench.sh
# Environment: NOTES (100000), BUILD_DIR (build/bench), JOBS (3), BENCH_DIR
# (/tmp).
set -eu

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD_DIR=${BUILD_DIR:-$ROOT/build/bench}
NOTES=${NOTES:-100000}
JOBS=${JOBS:-3}
BENCH_DIR=${BENCH_DIR:-/tmp}

for tool in cmake g++ pkg-config; do
    command -v "$tool" >/dev/null 2>&1 || { echo "missing: $tool" >&2; exit 1; }
done

echo "== building the release libraries in $BUILD_DIR"
cmake -S "$ROOT" -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$BUILD_DIR" --target qb_server -j "$JOBS" >/dev/null

WORK=$(mktemp -d "$BENCH_DIR/qb-gap-bench.XXXXXX")
trap 'rm -rf "$WORK"' EXIT INT TERM

g++ -std=c++20 -O2 -I"$ROOT" $(pkg-config --cflags gdk-pixbuf-2.0 glib-2.0) \
    "$ROOT/bench/checkpoint_gap_bench.cpp" \
    "$BUILD_DIR/server/libqb_server.a" "$BUILD_DIR/net/libqb_net.a" \
    "$BUILD_DIR/document/libqb_document.a" "$BUILD_DIR/foundation/libqb_foundation.a" \
    $(pkg-config --libs gdk-pixbuf-2.0 glib-2.0 gobject-2.0 gio-2.0) \
    -lsqlite3 -lssl -lcrypto -lz -pthread -o "$WORK/checkpoint_gap_bench"

"$WORK/checkpoint_gap_bench" "$WORK/run" "$NOTES"
