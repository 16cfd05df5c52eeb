#!/bin/sh
# Principals taking turns, where they take them: P keeps work waiting, A and
# B keep one request each and send the next as soon as theirs is answered,
# so each comes back while the other is served.
# 1. The structures (turns_bench.cpp): a loop's ready connections, the
#    workers' queue with one handler at a time and a document's waiters,
#    driven in exactly that pattern for TURNS (1000) turns: each
#    principal's turns, and P's share (goal >= 30 %). With BASE_SOURCE (an
#    older source tree) the same program is built against its structures
#    and run beside.
# 2. The server, black box (turns_bench.py), on each of CORE_MODES (default
#    "1,4"): P, A and B writing notes of one document (its lock), and
#    reading gzip-coded notes of documents of their own (the workers'
#    queue), for SECONDS each: P's share of the answers (goal >= 30 %);
#    a DOWNLOAD_NOTES-note ".qbd" download alone and beside PINGERS (64)
#    users each pinging one request at a time: the ratio (goal <= 65x) and
#    the pings not answered 200 (goal: none). With BASE (an older server
#    program) each case runs on it too, in the same run.
# The machine's load is printed at the start and the end.
#
# Run by hand from the repository root: bench/turns_bench.sh
# e.g. SERVER_CORES=4-7 ATTACK_CORES=0-3 BASE=/path/to/old/QbSyncServer \
#      BASE_SOURCE=/path/to/old/tree bench/turns_bench.sh
# Environment: TURNS, CORE_MODES, SECONDS (20), PINGERS, BASE, BASE_SOURCE,
# and as attack_turns_bench.sh (SERVER_CORES, ONE_CORE, ATTACK_CORES,
# NOTE_KIB, DOWNLOAD_NOTES, ONLY, SOURCE_DIR, BUILD_DIR, SERVER, JOBS,
# BENCH_DIR).
set -eu

ROOT=$(cd "$(dirname "$0")/.." && pwd)
. "$ROOT/bench/bench_lib.sh"
SOURCE_DIR=${SOURCE_DIR:-$ROOT}
BUILD_DIR=${BUILD_DIR:-$SOURCE_DIR/build/bench}
SERVER=${SERVER:-$BUILD_DIR/server/QbSyncServer}
JOBS=${JOBS:-3}
BENCH_DIR=${BENCH_DIR:-/tmp}
TURNS=${TURNS:-1000}
BASE=${BASE:-}
BASE_SOURCE=${BASE_SOURCE:-}
export CORE_MODES=${CORE_MODES:-1,4} BASE

for tool in cmake g++ python3 taskset; do
    command -v "$tool" >/dev/null 2>&1 || { echo "missing: $tool" >&2; exit 1; }
done
[ -z "$BASE" ] || [ -x "$BASE" ] || { echo "BASE: $BASE is not a program" >&2; exit 1; }
if [ "$(ulimit -n)" != unlimited ] && [ "$(ulimit -n)" -lt 8192 ]; then
    ulimit -n 8192 || { echo "cannot raise the open-file limit to 8192" >&2; exit 1; }
fi

echo "== building QbSyncServer and qb_make_document in $BUILD_DIR"
cmake -S "$SOURCE_DIR" -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Release -DQB_TESTS=ON >/dev/null
cmake --build "$BUILD_DIR" --target QbSyncServer qb_make_document -j "$JOBS" >/dev/null

make_driver_work_dir qb-turns56

# The structures' program, built against a tree: its turn keeper where it
# has one, else its older structures.
build_structures() {
    tree=$1
    sources=""
    for file in net/turn_keeper.cpp net/ready_turns.cpp; do
        [ -f "$tree/$file" ] && sources="$sources $tree/$file"
    done
    # shellcheck disable=SC2086
    g++ -std=c++20 -O2 -I"$tree" "$ROOT/bench/turns_bench.cpp" $sources -o "$2"
}

echo "== machine load at the start: $(uptime)"
echo "== 1. the structures, $TURNS turns"
build_structures "$SOURCE_DIR" "$WORK/turns_ours"
echo "-- ours"
"$WORK/turns_ours" "$TURNS"
if [ -n "$BASE_SOURCE" ]; then
    build_structures "$BASE_SOURCE" "$WORK/turns_base"
    echo "-- base ($BASE_SOURCE)"
    "$WORK/turns_base" "$TURNS"
fi

echo "== 2. the server, black box"
python3 "$ROOT/bench/turns_bench.py" "$SERVER" "$BUILD_DIR/tests/e2e/qb_make_document" \
    "$WORK" &
wait_driver
