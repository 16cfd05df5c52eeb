#!/bin/sh
# Attacks on the loops' turns and the body budget. Beside each, another
# user's login plus a note read (a new TLS connection, "/login",
# "/document/note" on a NOTES-note ".qbd", close) is timed on an idle
# QbSyncServer and during the attack on the same server, the median of
# SAMPLES each; the ratio is printed (goal <= 3x, no failed try):
# 1. one logged-in user pipelining PIPELINE (16) "/document/note" reads of
#    a NOTE_KIB (56) KiB note with "Accept-Encoding: gzip" on each of 30,
#    300 and 1,000 connections; and "/ping" the same way on 1,000;
#    then three patterns, each of which also prints the failed tries, the
#    processors the machine had busy over it and those this script's
#    processes took (the rest: other work's, at most), the load average,
#    and the bytes the server's console (stdout and stderr, at its default
#    level) wrote meanwhile:
#    a. one user's 4 connections, each downloading ("/document/download",
#       no gzip) a DOWNLOAD_NOTES-note ".qbd" (54,000: about 34 MB) again
#       as soon as its reply is whole, read as fast as the client can, a
#       process each; the downloads' rate is printed;
#    b. 32 accounts, each with 10 connections pipelining reads as in 1
#       (its own session; 320 connections in all);
#    c. 2 connections from each of ADDRESSES (400) addresses (127.0.0.2
#       on, none ending in 0 or 255), each pipelining PIPELINE "/ping"
#       without a session (answered 401), again as soon as they are
#       answered;
#    each of these (1's four cases and a-c) runs with the server on each of
#    CORE_MODES (e.g. "4,1": the first 4 cores of SERVER_CORES, and
#    ONE_CORE alone: a server of one event loop), the mode in the case's
#    name, and then prints the failed tries and the machine's load too;
#    goal for each in each mode: <= 3x, no failed try;
# 2. 280 connections of one user that each send a "/document/note/write"
#    head of a 1 MiB body and trickle it at 2 KiB/s; and one such body of
#    64 MiB, 48 MiB of it sent at once (the oldest), beside 215 of 1 MiB;
# 3. one user's "/document/note" reads whose JSON bodies hold one 64 MiB
#    string, each sent again when answered, on a server of one core (one
#    loop: the other user's read shares it);
# 4. (the replayed logins of attack_connections_bench.sh, from 249
#    addresses, for comparison, then) the same logins on connections that
#    each named the admin's live session in a "/ping" first.
# Then, over RUNS (20) runs on servers under a file limit of 256 (a table
# of 32): a logged-in user's kept-alive connection from 127.0.0.2, used a
# second before 300 connections from that address each send one byte of a
# TLS record; once the server has ended all of them but the table's places,
# the user's next request: the runs in which it was answered (goal: all),
# and those whose console, at its default level, names a connection that
# gave up its place (goal: all).
# And two faults as a client sees them: a download of a large document
# with a "/ping" sent 2 s later and nothing read (the server's processor
# seconds over the next STALL_SECONDS (20), and whether the reply was still
# whole 50 s later or cut); four uploads of UPLOAD_MIB (1000) MiB sent at
# once at full speed (their statuses).
# Every case prints the processor cores the server used while sampled. A
# case that cannot run says so, and the next one runs.
#
# Run by hand from the repository root: bench/attack_turns_bench.sh
# e.g. the three patterns on 4 cores and on 1, the clients on others:
#   SERVER_CORES=4-7 ATTACK_CORES=0-2 VICTIM_CORES=3 CORE_MODES=4,1 \
#   ONLY=downloads,accounts,no\ session bench/attack_turns_bench.sh
# Prerequisites (Debian): python3, and what the server's build needs.
# Environment: as bench/attack_connections_bench.sh (SAMPLES, here 8 by
# default, SPACING, SERVER_CORES, LOAD_CORES, ATTACK_CORES, VICTIM_CORES,
# ATTACK_PROCESSES, ONLY, SOURCE_DIR, BUILD_DIR, SERVER, JOBS, BENCH_DIR),
# and PIPELINE, NOTE_KIB, ONE_CORE (the core of the one-loop server: the
# first of SERVER_CORES, or 0), CORE_MODES (counts of the server's cores
# apart by commas; empty, the default: each case once on SERVER_CORES, as
# named without a mode), DOWNLOAD_NOTES (54000), ADDRESSES (400), RUNS,
# STALL_SECONDS and UPLOAD_MIB. ONLY takes texts of the cases' names: "gzip reads", "pings,"
# (1), "downloads" (a), "accounts" (b), "no session" (c), "[1 core]" (the
# one-core runs), and so on.
set -eu

ROOT=$(cd "$(dirname "$0")/.." && pwd)
. "$ROOT/bench/bench_lib.sh"
SOURCE_DIR=${SOURCE_DIR:-$ROOT}
BUILD_DIR=${BUILD_DIR:-$SOURCE_DIR/build/bench}
SERVER=${SERVER:-$BUILD_DIR/server/QbSyncServer}
JOBS=${JOBS:-3}
BENCH_DIR=${BENCH_DIR:-/tmp}
LOAD_CORES=${LOAD_CORES:-}
export SAMPLES=${SAMPLES:-8} NOTES=${NOTES:-1000} SERVER_CORES=${SERVER_CORES:-}

for tool in cmake python3 taskset; do
    command -v "$tool" >/dev/null 2>&1 || { echo "missing: $tool" >&2; exit 1; }
done
# The pipelining attack's 1,000 connections and the script's own files.
if [ "$(ulimit -n)" != unlimited ] && [ "$(ulimit -n)" -lt 8192 ]; then
    ulimit -n 8192 || { echo "cannot raise the open-file limit to 8192" >&2; exit 1; }
fi

echo "== building QbSyncServer and qb_make_document in $BUILD_DIR"
cmake -S "$SOURCE_DIR" -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Release -DQB_TESTS=ON >/dev/null
cmake --build "$BUILD_DIR" --target QbSyncServer qb_make_document -j "$JOBS" >/dev/null

make_driver_work_dir qb-turns
run_driver "$ROOT/bench/attack_turns_bench.py" "$SERVER" "$BUILD_DIR/tests/e2e/qb_make_document" \
    "$WORK"
