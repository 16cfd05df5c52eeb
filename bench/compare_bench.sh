#!/bin/sh
# "/document/compare" of a 10000-note document against a client's copy with
# 100 changed notes, beside RapidJSON parsing the same request body in the
# same process (compare_bench.cpp): the compare handler is called directly
# on the prepared request, without TLS and HTTP framing, for ".qbd" and
# ".qbdb". The ratio printed is (compare handler) / (RapidJSON parse); the
# goal is 2 or less.
# Run by hand from the repository root: bench/compare_bench.sh
# Environment: NOTES (10000), CHANGED (100), RUNS (21, medians taken),
# BUILD_DIR (build/bench), JOBS (3), BENCH_DIR (/tmp).
set -eu

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD_DIR=${BUILD_DIR:-$ROOT/build/bench}
NOTES=${NOTES:-10000}
CHANGED=${CHANGED:-100}
RUNS=${RUNS:-21}
JOBS=${JOBS:-3}
BENCH_DIR=${BENCH_DIR:-/tmp}

for tool in cmake g++ pkg-config; do
    command -v "$tool" >/dev/null 2>&1 || { echo "missing: $tool" >&2; exit 1; }
done

echo "== building the release libraries and qb_make_document in $BUILD_DIR"
cmake -S "$ROOT" -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Release -DQB_TESTS=ON >/dev/null
cmake --build "$BUILD_DIR" --target qb_server qb_make_document -j "$JOBS" >/dev/null

WORK=$(mktemp -d "$BENCH_DIR/qb-compare-bench.XXXXXX")
trap 'rm -rf "$WORK"' EXIT INT TERM

g++ -std=c++20 -O2 -I"$ROOT" $(pkg-config --cflags gdk-pixbuf-2.0 glib-2.0) \
    "$ROOT/bench/compare_bench.cpp" \
    "$BUILD_DIR/server/libqb_server.a" "$BUILD_DIR/net/libqb_net.a" \
    "$BUILD_DIR/document/libqb_document.a" "$BUILD_DIR/foundation/libqb_foundation.a" \
    $(pkg-config --libs gdk-pixbuf-2.0 glib-2.0 gobject-2.0 gio-2.0) \
    -lsqlite3 -lssl -lcrypto -lz -pthread -o "$WORK/compare_bench"

for ext in qbd qbdb; do
    "$BUILD_DIR/tests/e2e/qb_make_document" "$WORK/doc.$ext" "$NOTES" >/dev/null
    "$WORK/compare_bench" "$WORK/run-$ext" "$WORK/doc.$ext" "" "$RUNS" "$CHANGED"
done
