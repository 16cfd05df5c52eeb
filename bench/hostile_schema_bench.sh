#!/bin/sh
# Note writes on stored ".qbdb" files with the schemas and headers a hostile
# upload may choose and the load takes (more tables, a table of its own with
# many indexes, more columns with defaults, another page size, text in
# UTF-16, auto-vacuum, a page cache asked for in the header), beside the same
# writes on the clean document, and beside SQLite's C API running the same
# UPDATE, COMMIT and BEGIN on each file. Prints milliseconds per write and the
# ratios: format over direct, and each file over the clean one (the load
# takes only files that stay within 2). A long note (200 kB) and a short one
# (1 kB), synchronous=FULL.
# Run by hand from the repository root: bench/hostile_schema_bench.sh
# Environment: NOTES (2000), WRITES (200 per run), RUNS (3, best taken),
# BUILD_DIR, WORK_DIR (a folder on a real disk: fsync matters).
set -eu

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD_DIR=${BUILD_DIR:-$ROOT/build-bench}
NOTES=${NOTES:-2000}
WRITES=${WRITES:-200}
RUNS=${RUNS:-3}
NPROC=$(nproc)

for tool in cmake g++ pkg-config sqlite3; do
    command -v "$tool" >/dev/null 2>&1 || { echo "missing: $tool" >&2; exit 1; }
done

echo "== building the release libraries in $BUILD_DIR"
cmake -S "$ROOT" -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$BUILD_DIR" --target qb_document -j "$NPROC" >/dev/null

WORK=$(mktemp -d "${WORK_DIR:-$BUILD_DIR}/hostile-schema-bench.XXXXXX")
trap 'rm -rf "$WORK"' EXIT INT TERM

g++ -std=c++20 -O2 -I"$ROOT" $(pkg-config --cflags gdk-pixbuf-2.0 glib-2.0) \
    "$ROOT/bench/hostile_schema_bench.cpp" \
    "$BUILD_DIR/document/libqb_document.a" "$BUILD_DIR/foundation/libqb_foundation.a" \
    $(pkg-config --libs gdk-pixbuf-2.0 glib-2.0 gobject-2.0 gio-2.0) \
    -lsqlite3 -lssl -lcrypto -lz -pthread -o "$WORK/hostile_schema_bench"

echo "== load: $(uptime)"
"$WORK/hostile_schema_bench" "$WORK" "$NOTES" "$WRITES" "$RUNS"
echo "== load: $(uptime)"
