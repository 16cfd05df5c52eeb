#!/bin/sh
# Honest clients on slow links and beside large bodies, slow readers and the
# server's memory under them, on QbSyncServer at its default settings on an
# otherwise idle server unless said. Each figure is printed beside its goal,
# PASS or MISS before it ("--": a figure without a goal of its own). Paced
# clients count and pace wire bytes: a sender puts out its rate's bytes
# every 100 ms, a reader takes its rate's bytes off a small receive buffer.
# 1. Slow honest writes, all at once, each a user of its own with its own
#    copy of a 1000-note ".qbd": "/document/note/write" bodies (the note's
#    HTML of that size) of 600 KiB at 8 KiB/s, 1 MiB at 16, 2 MiB at 32,
#    4 MiB at 32 and at 48, a 4 MiB one gzip-coded (varied text that codes
#    to about GZIP_WIRE_KIB KiB; its rate counts coded bytes) at 16, and a
#    5 MiB attachment ("/document/note/attachment/create", base64 in JSON)
#    at 32 KiB/s: the status, time and rate achieved of each (goal: 200).
#    And a 1 MiB note write at 0.5 KiB/s, half the minimum rate (goal: cut,
#    408 or closed, after its window: between BODY_GAP and 2 x BODY_GAP +
#    5 s after its head).
# 2. Another user's 3 MiB note writes at full speed, with a Content-Length
#    and chunked: IDLE_WRITES of each on the idle server (their median, and
#    that of their bodies' sending), then WRITES of each while one user
#    sends a 1 GiB note write at 80 KiB/s, and WRITES of each while one user
#    holds a head that declares 1 GiB and sends nothing (either one is sent
#    again if the server ends it). Goal: all 200, each within 3 x its idle
#    median plus its idle sending time.
# 3. A reader of a note whose "/document/note" reply is about 8.4 MB,
#    taking it at 1.5 KiB/s for READ_WINDOWS windows of BODY_GAP s (goal:
#    never cut, still open at the end: the bytes taken are printed), and
#    one at 0.5 KiB/s on a server of its own at the same time (goal: cut
#    between BODY_GAP and 2 x BODY_GAP + 5 s after its request).
# 4. On a fresh server with MaxOpenDocumentBytes of OPEN_DOCUMENT_MIB (100)
#    MiB: READERS (200) connections of one user each reading the 8.4 MB
#    note at 1.5 KiB/s; then, on another, BIG_READERS (150) reading a 16 MB
#    note at 80 KiB/s; each held MEMORY_SECONDS (120) while another user
#    reads a small note of its own document back to back. Goals: the
#    server's peak RSS (VmHWM) <= OPEN_DOCUMENT_MIB + BODY_BUDGET_MIB (256,
#    the server's default body budget) + 64 MiB; none of the other user's
#    reads failed (its median over its idle median, of IDLE_READS reads, is
#    printed); no reader cut.
# 5. What must still hold, by the code of attack_turns_bench.sh: 280
#    connections trickling 1 MiB note writes at 2 KiB/s beside another
#    user's login plus read (goal <= 3x its idle median, none failed);
#    four UPLOAD_MIB (1000) MiB uploads at once (goal: all 201); a
#    download of a 120,000-note document (larger than what the sockets'
#    buffers of both ends take) not read, with a "/ping" pipelined behind
#    it (goal: under 1 s of the server's processor time in STALL_SECONDS
#    (20) s, and the connection closed by the server at the end of the
#    reader's first window without progress: within 2 x BODY_GAP + 10 s of
#    the ping).
# The machine's load is printed at the start, before each case and at the
# end. A case that cannot run says so and the others run.
#
# Run by hand from the repository root: bench/honest_clients_bench.sh
# For a before/after comparison, run it again with SERVER set to the other
# build's QbSyncServer.
# Prerequisites (Debian): python3, taskset, and what the server's build needs.
# Environment: CASES (the cases to run, e.g. CASES=1,3; all by default),
# SERVER (the QbSyncServer to run; by default one built from this tree, in
# release, in BUILD_DIR), SOURCE_DIR (the tree to build, this one), BUILD_DIR
# (SOURCE_DIR/build/bench), JOBS (build jobs, 3), SERVER_CORES (0-3) and
# LOAD_CORES (4-7): taskset lists of the servers' and of the clients' cores,
# BODY_GAP (30), READ_WINDOWS (4), WRITES (3), IDLE_WRITES (5), READERS
# (200), BIG_READERS (150), MEMORY_SECONDS (120), IDLE_READS (1000),
# GZIP_WIRE_KIB (650), OPEN_DOCUMENT_MIB (100), BODY_BUDGET_MIB (256),
# SAMPLES (the other user's tries in case 5, 8), SPACING (0.5),
# STALL_SECONDS (20), UPLOAD_MIB (1000), BENCH_DIR (folder of the run's
# files, /tmp).
set -eu

ROOT=$(cd "$(dirname "$0")/.." && pwd)
SOURCE_DIR=${SOURCE_DIR:-$ROOT}
BUILD_DIR=${BUILD_DIR:-$SOURCE_DIR/build/bench}
JOBS=${JOBS:-3}
BENCH_DIR=${BENCH_DIR:-/tmp}
LOAD_CORES=${LOAD_CORES:-4-7}
export SAMPLES="${SAMPLES:-8}" SERVER_CORES="${SERVER_CORES:-0-3}"
. "$ROOT/bench/bench_lib.sh"

require_tools cmake python3 taskset
# 280 trickling connections, 200 readers and the script's own files.
if [ "$(ulimit -n)" != unlimited ] && [ "$(ulimit -n)" -lt 8192 ]; then
    ulimit -n 8192 || { echo "cannot raise the open-file limit to 8192" >&2; exit 1; }
fi

# The server is built too unless SERVER names one.
TARGETS="qb_make_document"
[ -z "${SERVER:-}" ] && TARGETS="QbSyncServer $TARGETS"
SERVER=${SERVER:-$BUILD_DIR/server/QbSyncServer}
echo "== building $TARGETS in $BUILD_DIR (release)"
cmake -S "$SOURCE_DIR" -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Release -DQB_TESTS=ON >/dev/null
# shellcheck disable=SC2086
cmake --build "$BUILD_DIR" --target $TARGETS -j "$JOBS" >/dev/null
[ -x "$SERVER" ] || { echo "no server program at $SERVER" >&2; exit 1; }

make_driver_work_dir qb-honest
echo "== server: $SERVER (cores $SERVER_CORES; clients on $LOAD_CORES)"
run_driver "$ROOT/bench/honest_clients_bench.py" "$SERVER" \
    "$BUILD_DIR/tests/e2e/qb_make_document" "$WORK"
