#!/bin/sh
# Document format benchmark: loading and saving a 10000-note document as
# ".qbd", ".qbz" and ".qbe" beside libxml2 parsing and writing the same HTML,
# zlib inflating and deflating the same stream and OpenSSL's Blowfish on the
# same body (see document_bench.cpp).
# libxml2 is a peer for this benchmark only: its development package is
# installed here when missing and nothing else links it.
# Run by hand from the repository root: bench/document_bench.sh [runs]
# Environment: BUILD_DIR (default build-bench), BENCH_DIR (default /tmp).
set -eu

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD_DIR=${BUILD_DIR:-$ROOT/build-bench}
BENCH_DIR=${BENCH_DIR:-/tmp}
NPROC=$(nproc)
JOBS=${JOBS:-$NPROC}

if ! pkg-config --exists libxml-2.0; then
    echo "== installing libxml2-dev (benchmark peer)"
    SUDO=$([ "$(id -u)" -eq 0 ] && echo "" || echo sudo)
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends libxml2-dev
fi

echo "== building the release libraries in $BUILD_DIR"
cmake -S "$ROOT" -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$BUILD_DIR" --target qb_document -j "$JOBS" >/dev/null

WORK=$(mktemp -d /tmp/qb-doc-bench.XXXXXX)
trap 'rm -rf "$WORK"' EXIT INT TERM

g++ -std=c++20 -O2 -I"$ROOT" "$ROOT/bench/document_bench.cpp" \
    "$BUILD_DIR/document/libqb_document.a" "$BUILD_DIR/foundation/libqb_foundation.a" \
    $(pkg-config --cflags --libs libxml-2.0 gdk-pixbuf-2.0 glib-2.0 gobject-2.0 gio-2.0) \
    -lsqlite3 -lssl -lcrypto -lz -pthread -o "$WORK/document_bench"

"$WORK/document_bench" "${1:-7}" "$BENCH_DIR"
