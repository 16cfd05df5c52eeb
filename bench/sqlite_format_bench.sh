#!/bin/sh
# Load of a 10000-note document from ".qbdb" and ".qbde" and 1000 single-note
# edits with a save after each, through the SQLite formats, beside the same
# statements run directly through SQLite's C API on the same file with the
# same synchronous setting (FULL). Prints the times and the ratios.
# Run by hand from the repository root: bench/sqlite_format_bench.sh
# Environment: NOTES (10000), EDITS (1000), RUNS (5 loads, best taken),
# BUILD_DIR, WORK_DIR (a folder on a real disk: fsync matters).
set -eu

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD_DIR=${BUILD_DIR:-$ROOT/build-bench}
NOTES=${NOTES:-10000}
EDITS=${EDITS:-1000}
RUNS=${RUNS:-5}
NPROC=$(nproc)

for tool in cmake g++ pkg-config; do
    command -v "$tool" >/dev/null 2>&1 || { echo "missing: $tool" >&2; exit 1; }
done

echo "== building the release libraries in $BUILD_DIR"
cmake -S "$ROOT" -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$BUILD_DIR" --target qb_document -j "$NPROC" >/dev/null

WORK=$(mktemp -d "${WORK_DIR:-$BUILD_DIR}/sqlite-bench.XXXXXX")
trap 'rm -rf "$WORK"' EXIT INT TERM

g++ -std=c++20 -O2 -I"$ROOT" $(pkg-config --cflags gdk-pixbuf-2.0 glib-2.0) \
    "$ROOT/bench/sqlite_format_bench.cpp" \
    "$BUILD_DIR/document/libqb_document.a" "$BUILD_DIR/foundation/libqb_foundation.a" \
    $(pkg-config --libs gdk-pixbuf-2.0 glib-2.0 gobject-2.0 gio-2.0) \
    -lsqlite3 -lssl -lcrypto -lz -pthread -o "$WORK/sqlite_format_bench"

"$WORK/sqlite_format_bench" "$WORK" "$NOTES" "$EDITS" "$RUNS"
