#!/bin/sh
# The cost model of note reads against the writer's real time: notes of
# several shapes (plain text, line feeds, text to escape, empty anchors,
# bold runs, links, custom properties, tags), each made to cost the loop's
# budget of 64 Ki units, are written as "/document/note" writes them; each
# one's median time is printed beside the peer's, a note of as many bytes of
# plain text, with the ratio (near 1: the model prices every shape as the
# writer spends on it; see bench/note_read_cost_bench.cpp). The note of the
# attack that made the model (one letter, 400,000 anchors) is timed too.
# Then the read's other work on a loop in the same units: the gzip coding of
# each reply per reply byte (against kGzipByteCost), and the parse of 64 KiB
# request bodies of several shapes per body byte (against kBodyByteCost).
# Run by hand from the repository root: bench/note_read_cost_bench.sh [runs]
# Environment: BUILD_DIR (default build/bench), JOBS (build jobs, 3),
# BENCH_DIR (default /tmp).
set -eu

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD_DIR=${BUILD_DIR:-$ROOT/build/bench}
JOBS=${JOBS:-3}

for tool in cmake g++ pkg-config; do
    command -v "$tool" >/dev/null 2>&1 || { echo "missing: $tool" >&2; exit 1; }
done

echo "== building the release libraries in $BUILD_DIR"
cmake -S "$ROOT" -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Release -DQB_TESTS=ON >/dev/null
cmake --build "$BUILD_DIR" --target qb_server -j "$JOBS" >/dev/null

WORK=$(mktemp -d "${BENCH_DIR:-/tmp}/qb-read-cost.XXXXXX")
trap 'rm -rf "$WORK"' EXIT INT TERM

g++ -std=c++20 -O2 -I"$ROOT" "$ROOT/bench/note_read_cost_bench.cpp" \
    "$BUILD_DIR/server/libqb_server.a" "$BUILD_DIR/net/libqb_net.a" \
    "$BUILD_DIR/document/libqb_document.a" "$BUILD_DIR/foundation/libqb_foundation.a" \
    $(pkg-config --cflags --libs gdk-pixbuf-2.0 glib-2.0 gobject-2.0 gio-2.0) \
    -lsqlite3 -lssl -lcrypto -lz -pthread -o "$WORK/note_read_cost_bench"

echo "== machine load: $(uptime)"
"$WORK/note_read_cost_bench" "${1:-101}"
