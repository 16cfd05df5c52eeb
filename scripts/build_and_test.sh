#!/bin/sh
# What `make test` runs on a configured build folder: builds it, runs every
# test through ctest (the memory test on a release build, build/bench) and
# checks the style (scripts/check_style.sh). The style
# check runs alongside, from the start, at the lowest priority: it takes the
# cores the build and the tests leave idle (links, tests waiting on their
# peers and timers) and gives them back the moment those want them. Fails
# when the build, a test or the style check fails; the style check's report
# comes after the tests'.
#
# Usage: scripts/build_and_test.sh BUILD_DIR [JOBS]
set -u

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD_DIR=$(cd "$1" && pwd)
JOBS=${2:-$(nproc)}
STYLE_LOG=$BUILD_DIR/style.log
RELEASE_DIR=$ROOT/build/bench

nice -n 19 "$ROOT/scripts/check_style.sh" "$BUILD_DIR" "$JOBS" > "$STYLE_LOG" 2>&1 &
style_pid=$!
# A build or test run that is interrupted takes the style check along.
trap 'kill "$style_pid" 2>/dev/null' INT TERM HUP

status=0
if cmake --build "$BUILD_DIR" -j "$JOBS"; then
    (cd "$BUILD_DIR" && ctest --output-on-failure -j "$JOBS" --timeout 600) || status=1
else
    status=1
fi

# The server's resident memory is the C library allocator's, which a
# sanitizer build replaces: the tests that measure it run on a release build
# of their own.
echo "== release build for the memory test ($RELEASE_DIR)"
if cmake -S "$ROOT" -B "$RELEASE_DIR" -DCMAKE_BUILD_TYPE=Release -DQB_TESTS=ON >/dev/null &&
    cmake --build "$RELEASE_DIR" -j "$JOBS" --target QbSyncServer qb_make_document; then
    (cd "$RELEASE_DIR" && ctest --output-on-failure --timeout 600 \
        -R '^e2e_document_(memory|load_bound)$') ||
        status=1
else
    status=1
fi

echo "== style check (log: $STYLE_LOG)"
if ! wait "$style_pid"; then
    status=1
fi
cat "$STYLE_LOG"
exit "$status"
