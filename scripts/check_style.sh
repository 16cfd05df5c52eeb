#!/bin/sh
# Fails on any style finding in the tree's C++ sources: the layout that
# clang-format gives them (.clang-format) and the naming and braces rules of
# .clang-tidy (every finding an error). `make test` runs it, so the style
# stays.
#
# Usage: scripts/check_style.sh BUILD_DIR [JOBS]
# BUILD_DIR holds compile_commands.json (CMAKE_EXPORT_COMPILE_COMMANDS); the
# benchmarks, which CMake does not build, are checked with the flags their
# scripts compile them with.
set -eu

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD_DIR=$(cd "$1" && pwd)
JOBS=${2:-$(nproc)}
cd "$ROOT"

if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    SOURCES=$(git ls-files '*.cpp' '*.h')
    BENCH=$(git ls-files 'bench/*.cpp')
else
    SOURCES=$(find foundation net document server admin tests bench \
        \( -name '*.cpp' -o -name '*.h' \) | sort)
    BENCH=$(find bench -name '*.cpp' | sort)
fi

echo "== clang-format: $(echo "$SOURCES" | wc -l) files"
# shellcheck disable=SC2086
clang-format --dry-run --Werror $SOURCES

LOG=$BUILD_DIR/clang-tidy.log
echo "== clang-tidy: the sources of $BUILD_DIR/compile_commands.json and bench/ (log: $LOG)"
status=0
# Test files compiled in batches are checked in their batch's unit (the
# build's Unity/unity_*_cxx.cxx), each once. The configuration is given, as
# the build folder, where those units are, may lie outside the tree.
run-clang-tidy -p "$BUILD_DIR" -j "$JOBS" -quiet -config="$(cat "$ROOT/.clang-tidy")" \
    "^$ROOT/(foundation|net|document|server|admin|tests)/" \
    "^$BUILD_DIR/.*/Unity/unity_[0-9]+_cxx\.cxx\$" > "$LOG" 2>&1 || status=1
BENCH_FLAGS="-std=c++20 -I$ROOT $(pkg-config --cflags glib-2.0 gdk-pixbuf-2.0 libxml-2.0)"
# shellcheck disable=SC2086
echo "$BENCH" | xargs -P "$JOBS" -I{} clang-tidy -quiet {} -- $BENCH_FLAGS >> "$LOG" 2>&1 || status=1
if [ "$status" -ne 0 ] || grep -q -e 'warning:' -e 'error:' "$LOG"; then
    grep -A3 -e 'warning:' -e 'error:' "$LOG" | head -200
    echo "clang-tidy: $(grep -c -e 'warning:' -e 'error:' "$LOG") findings (all in $LOG)" >&2
    exit 1
fi
echo "style: clean"
