#!/bin/sh
# How long another user waits while long handlers run, and how long
# handlers run between safe points: the server program and, when given, a
# baseline program (e.g. a release build of an older commit), measured case
# by case in the same run, alternating which goes first. Each case starts a
# server pinned (taskset) to 1 core, then to 4, times the other user's four
# probes idle and beside an attack, RUNS tries each, and prints the medians'
# ratio and the failed tries; then it stops the server (SIGTERM) and prints
# the longest run between safe points the server logged for each route
# ("not reported" by a program that logs none):
# 1. probes: (a) a new connection, login and a small note read, (b) a small
#    note read on a logged-in connection, (c) a 1.5 MiB note read and (d) a
#    512 KiB note write on it; attacks: A, 8 accounts x 2 connections
#    reading a READ_MB (20) MB note gzip-coded, each account its own
#    document, again and again; B, the same with LARGE_READ_MB (100) MB;
#    C, 8 accounts x 2 connections writing WRITE_MIB (24) MiB notes again
#    and again; D, 32 accounts' pipelined gzip reads of one shared document
#    (as attack_turns_bench.sh). Goal: <= 3x idle, no failed try.
# 2. beside D, the shared document's owner's 4 KiB and 256 KiB writes to
#    it: goal <= 33x idle.
# 3. on 4 cores, A's 16 connections alone for THROUGHPUT_SECONDS (30): the
#    reads served and the server's processor cores, a line a program.
# 4. the longest run between safe points a route, over every case: goal
#    <= 4,000 us.
# Run by hand (never in CI) from the repository root:
#   bench/slices_bench.sh [--quick] [SERVER [BASELINE]]
# SERVER defaults to build/release/server/QbSyncServer (make release). E.g.
# against the release build of an older commit in another folder:
#   git worktree add /tmp/qb-old <commit> && make -C /tmp/qb-old release
#   bench/slices_bench.sh build/release/server/QbSyncServer \
#     /tmp/qb-old/build/release/server/QbSyncServer
# --quick: a smoke run of a few minutes (2 tries a probe, notes of 2 and
# 4 MB, writes of 2 MiB, a 5 s window), each default below overridable.
# The whole run takes some 20 minutes a program (--quick: some 3).
# Prerequisites (Debian): python3, taskset, and what the server's build
# needs (qb_make_document is built in BUILD_DIR, default build/bench).
# Environment: RUNS (5), MODES ("1,4"), CASES ("A,B,C,D"), READ_MB,
# LARGE_READ_MB, WRITE_MIB, THROUGHPUT_SECONDS (above); SERVER_CORES (the
# last 4 of the machine's), ONE_CORE (the first of them), ATTACK_CORES
# (the first nproc - 5), VICTIM_CORES (the one before SERVER_CORES), as in
# attack_connections_bench.sh; ATTACK_PROCESSES (4), ATTACK_SECONDS (1800;
# --quick 300) and ATTACK_REPLIES (5,000,000): each attack process ends by
# itself after that long or once the attack had that many replies;
# SPACING (s between tries, 0.5), MAKE_DOCUMENT, BUILD_DIR, JOBS (3),
# BENCH_DIR (folder of the run's files, /tmp).
set -eu

ROOT=$(cd "$(dirname "$0")/.." && pwd)
. "$ROOT/bench/bench_lib.sh"

if [ "${1:-}" = --quick ]; then
    shift
    export RUNS=${RUNS:-2} READ_MB=${READ_MB:-2} LARGE_READ_MB=${LARGE_READ_MB:-4} \
        WRITE_MIB=${WRITE_MIB:-2} THROUGHPUT_SECONDS=${THROUGHPUT_SECONDS:-5} \
        ATTACK_SECONDS=${ATTACK_SECONDS:-300}
fi
SERVER=${1:-${SERVER:-$ROOT/build/release/server/QbSyncServer}}
BASELINE=${2:-${BASELINE:-}}
for program in "$SERVER" ${BASELINE:+"$BASELINE"}; do
    [ -x "$program" ] || { echo "not a program: $program" >&2; exit 1; }
done
SERVER=$(realpath "$SERVER")
[ -z "$BASELINE" ] || BASELINE=$(realpath "$BASELINE")

CORES=$(nproc)
if [ -z "${SERVER_CORES:-}" ] && [ "$CORES" -lt 6 ]; then
    echo "$CORES cores: set SERVER_CORES, ATTACK_CORES and VICTIM_CORES" >&2
    exit 1
fi
export SERVER_CORES=${SERVER_CORES:-$((CORES - 4))-$((CORES - 1))}
export ATTACK_CORES=${ATTACK_CORES:-0-$((CORES - 6))} VICTIM_CORES=${VICTIM_CORES:-$((CORES - 5))}
export ATTACK_SECONDS=${ATTACK_SECONDS:-1800} ATTACK_REPLIES=${ATTACK_REPLIES:-5000000}
BUILD_DIR=${BUILD_DIR:-$ROOT/build/bench}
JOBS=${JOBS:-3}
BENCH_DIR=${BENCH_DIR:-/tmp}
LOAD_CORES=""

require_tools cmake python3 taskset
# D's 320 connections and the script's own files.
if [ "$(ulimit -n)" != unlimited ] && [ "$(ulimit -n)" -lt 8192 ]; then
    ulimit -n 8192 || { echo "cannot raise the open-file limit to 8192" >&2; exit 1; }
fi
build_make_document "$BUILD_DIR"

make_driver_work_dir qb-slices
echo "== machine: $CORES cores; server on $SERVER_CORES (1 core: ${ONE_CORE:-the first})," \
    "attack clients on $ATTACK_CORES, the other user on $VICTIM_CORES"
run_driver "$ROOT/bench/slices_bench.py" "$SERVER" "$MAKE_DOCUMENT" "$WORK" ${BASELINE:+"$BASELINE"}
