#!/bin/sh
# Safe-point benchmark: the longest run of the document library's work
# between two checkpoints, for saves of a 100000-note document in every
# format, a 100 MB note written and a 24 MiB note body read (see
# safe_points_bench.cpp).
# Run by hand from the repository root: bench/safe_points_bench.sh
# Environment: BUILD_DIR (default build/release), BENCH_DIR (default /tmp).
set -eu

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD_DIR=${BUILD_DIR:-$ROOT/build/release}
BENCH_DIR=${BENCH_DIR:-/tmp}
JOBS=${JOBS:-$(nproc)}

echo "== building the release libraries in $BUILD_DIR"
cmake -S "$ROOT" -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$BUILD_DIR" --target qb_document -j "$JOBS" >/dev/null

WORK=$(mktemp -d "$BENCH_DIR/qb-safe-points.XXXXXX")
trap 'rm -rf "$WORK"' EXIT INT TERM

g++ -std=c++20 -O2 -I"$ROOT" $(pkg-config --cflags gdk-pixbuf-2.0 glib-2.0) \
    "$ROOT/bench/safe_points_bench.cpp" \
    "$BUILD_DIR/document/libqb_document.a" "$BUILD_DIR/foundation/libqb_foundation.a" \
    $(pkg-config --libs gdk-pixbuf-2.0 glib-2.0 gobject-2.0 gio-2.0) \
    -lsqlite3 -lssl -lcrypto -lz -pthread -rdynamic -o "$WORK/safe_points_bench"

"$WORK/safe_points_bench" "$WORK"
[ -n "${KEEP_BENCH:-}" ] && cp "$WORK/safe_points_bench" "$KEEP_BENCH"
true
