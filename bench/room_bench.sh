#!/bin/sh
# The room that bodies and replies take, attacked, beside another user. Each
# case times that user's probe (a new TLS connection, "/login", then one read
# or write of a document of its own) on an idle QbSyncServer and during the
# attack on the same server, SAMPLES tries each, and prints for each probe
# the ratio of the medians (goal <= 3x), the slowest try during the attack
# (goal <= 5 s) and the tries' statuses (goal: all 200), with the server's
# processor cores while sampled and what became of the attack's connections
# (those the server answered or closed are opened again 2 s later).
# Attackers are accounts of their own, from 127.0.0.2; trickled bodies send
# TRICKLE_RATE (1.5 KiB) a second and never their last bytes, slow readers
# read READ_RATE (3 KiB) a second through a 16 KiB receive buffer and ask
# again once a reply is whole.
# case1: each of 2 accounts holds two upload heads ("/document/upload",
#    Content-Length 1 GiB and 0.75 GiB) trickled from the start; each of 2
#    other accounts has READERS (4) slow readers of a 7 MiB note of its own.
#    Probe: a read of a 1.5 MiB note.
# case2: as case1, plus HELD_ACCOUNTS (8) accounts x HELD_BODIES (64)
#    "/document/note/write" bodies of 1 MiB, HELD_SENT (half) of each sent
#    at once, then trickled. Probes: 128 KiB and 512 KiB note writes.
# case3: 10 slow readers of one account's 100 MiB note, and 3 accounts each
#    holding a trickled 1 GiB upload head. Probe: 2 MiB note writes.
# case4: MaxOpenDocumentBytes = BOUND_MIB (100) MiB; one user keeps LOADERS
#    (4) loads ("/document/tree") going over 16 documents of TURN_RUNS_KIB
#    (400) KiB of short formatted runs (about 25 times that once loaded:
#    the 16 do not fit), for LOAD_SECONDS (60); the probe, a read of the
#    first note of the other user's own document, runs every 0.5 s: once
#    for a NOTES-note document, once (a fresh server) for one whose note is
#    VICTIM_RUNS_KIB (1,000) KiB of runs. Goal: every try 200, median
#    <= 3x alone; the loads' statuses are printed.
# case5: one user's honest upload of 1 GiB sent at full speed, beside
#    another user's 0.75 GiB upload trickled and, 2 s later, its 1 GiB head
#    in line, trickled too. Printed: its status (goal 201, what the route
#    answers) and time.
# SCALE (1) multiplies the attacks' sizes (the bodies, the readers' notes and
# the honest upload; not the probes' nor case4's, which LOAD_SECONDS shortens):
# SCALE=0.02 SAMPLES=5 LOAD_SECONDS=10 is a smoke run of a few minutes.
#
# Run by hand from the repository root: bench/room_bench.sh
# e.g. the new code, then the old, pinned, the clients elsewhere:
#   SERVER_CORES=4-7 LOAD_CORES=0-3 BUILD_DIR=build/release bench/room_bench.sh
#   SERVER_CORES=4-7 LOAD_CORES=0-3 SOURCE_DIR=/work/base \
#     BUILD_DIR=/work/base/build/release bench/room_bench.sh
# (or SERVER=/path/to/QbSyncServer: that program as it is, nothing built).
# Prerequisites (Debian): python3, taskset, and what the server's build needs.
# Environment: SAMPLES (15), SPACING (s between tries, 0.5), NOTES (1000),
# SERVER_CORES, LOAD_CORES, ATTACK_CORES, VICTIM_CORES (taskset lists, as in
# attack_connections_bench.sh), ONLY (texts apart by commas: only the cases
# whose name holds one run, e.g. "case1,case4"), SCALE, TRICKLE_RATE,
# READ_RATE, READERS, HELD_ACCOUNTS, HELD_BODIES, HELD_SENT, LOAD_SECONDS,
# LOADERS, BOUND_MIB, TURN_RUNS_KIB, VICTIM_RUNS_KIB (above); SOURCE_DIR
# (the tree whose server is built, default this one), BUILD_DIR (default
# SOURCE_DIR/build/bench), SERVER (default BUILD_DIR's; when set, nothing
# is built for it), MAKE_DOCUMENT (qb_make_document; default built from
# this tree, in BUILD_DIR when SOURCE_DIR is this tree, else in
# build/bench here), JOBS (3), BENCH_DIR (folder of the run's files, /tmp).
set -eu

ROOT=$(cd "$(dirname "$0")/.." && pwd)
. "$ROOT/bench/bench_lib.sh"
SOURCE_DIR=$(cd "${SOURCE_DIR:-$ROOT}" && pwd)
BUILD_DIR=${BUILD_DIR:-$SOURCE_DIR/build/bench}
JOBS=${JOBS:-3}
BENCH_DIR=${BENCH_DIR:-/tmp}
LOAD_CORES=${LOAD_CORES:-}
export SAMPLES=${SAMPLES:-15} NOTES=${NOTES:-1000} SERVER_CORES=${SERVER_CORES:-}

require_tools cmake python3 taskset
# Case2's 540 connections and the script's own files.
if [ "$(ulimit -n)" != unlimited ] && [ "$(ulimit -n)" -lt 8192 ]; then
    ulimit -n 8192 || { echo "cannot raise the open-file limit to 8192" >&2; exit 1; }
fi

TOOLS_DIR=$BUILD_DIR
[ "$SOURCE_DIR" = "$ROOT" ] || TOOLS_DIR=$ROOT/build/bench
if [ -z "${SERVER:-}" ]; then
    echo "== building the release QbSyncServer of $SOURCE_DIR in $BUILD_DIR"
    cmake -S "$SOURCE_DIR" -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Release >/dev/null
    cmake --build "$BUILD_DIR" --target QbSyncServer -j "$JOBS" >/dev/null
    SERVER=$BUILD_DIR/server/QbSyncServer
fi
build_make_document "$TOOLS_DIR"

make_driver_work_dir qb-room
echo "== server $SERVER"
run_driver "$ROOT/bench/room_bench.py" "$SERVER" "$MAKE_DOCUMENT" "$WORK"
