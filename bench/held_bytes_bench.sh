#!/bin/sh
# The memory QbSyncServer holds for connections that keep what they were
# given: CONNECTIONS (4,000) TLS connections on loopback from 127.0.0.2-9,
# each with a logged-in user's session, half of them with a small reply
# unread (24 pipelined "/user/list" of about 12 KB each, nothing read, the
# client's buffers small, so the server holds the last one) and half with a
# "Content-Encoding: gzip" "/document/note/write" body half sent (21 of
# 42 KB coded, of random letters inflating to 64 KiB; USERS (4) users).
# Printed for each server: the seconds the connections took to set, and the server's resident
# memory once it settled (VmRSS) and at its peak (VmHWM), beside the bound
# the README states: the connections' part (the table's 4,096 places times
# the per-connection figure of net/connection_memory.h, which the start-up
# log gives) plus the memory budgets of bodies (256 MiB) and replies
# (32 MiB), and the server's peak before the connections (its base), and
# how many bodies or replies were cut or refused before the sample (the
# connections must be set within the 30 s pace windows). Goal:
# peak - base <= the bound. The server is the tree's release build, and,
# when BEFORE_SERVER is a program, that one in the same run, with the ratio
# of their peaks above the base. The machine's load (uptime) is printed at
# the start and the end.
#
# Run by hand from the repository root: bench/held_bytes_bench.sh
# Prerequisites (Debian): python3, and what the server's build needs; a hard
# limit on open files of at least 16,384 and 3 * CONNECTIONS (the script
# raises the soft one).
# Environment: CONNECTIONS (4000), PROCESSES (client processes, 8), USERS
# (4), KIND ("both", the default, as above; "reply", "gzip", "idle" or
# "lines" for every connection one kind, "idle" being one "/ping" answered
# and read, "lines" a head of 60 KiB in 15,000 header lines for a body not
# sent),
# BEFORE_SERVER (default /work/base/build/release/server/QbSyncServer
# when there; empty: none), SERVER_CORES (0-3) and LOAD_CORES (4-7), taskset
# core lists, BUILD_DIR (default build/release), JOBS (build jobs, 4),
# BENCH_DIR (folder of the run's files, /tmp).
set -eu

ROOT=$(cd "$(dirname "$0")/.." && pwd)
. "$ROOT/bench/bench_lib.sh"
BUILD_DIR=${BUILD_DIR:-$ROOT/build/release}
CONNECTIONS=${CONNECTIONS:-4000}
PROCESSES=${PROCESSES:-8}
USERS=${USERS:-4}
DEFAULT_BEFORE=/work/base/build/release/server/QbSyncServer
[ -x "$DEFAULT_BEFORE" ] || DEFAULT_BEFORE=""
BEFORE_SERVER=${BEFORE_SERVER-$DEFAULT_BEFORE}
SERVER_CORES=${SERVER_CORES:-0-3}
LOAD_CORES=${LOAD_CORES:-4-7}
JOBS=${JOBS:-4}
BENCH_DIR=${BENCH_DIR:-/tmp}

require_tools cmake openssl python3 taskset mkfifo
ulimit -n "$(( CONNECTIONS * 3 > 16384 ? CONNECTIONS * 3 : 16384 ))"
echo "== load at the start: $(uptime)"
echo "== building the release QbSyncServer in $BUILD_DIR"
cmake -S "$ROOT" -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$BUILD_DIR" --target QbSyncServer -j "$JOBS" >/dev/null
make_pids_work_dir held_bytes
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$WORK/key.pem" -out "$WORK/cert.pem" \
    -days 2 -subj /CN=localhost 2>/dev/null
cat "$WORK/key.pem" "$WORK/cert.pem" > "$WORK/server.pem"

# Runs server $2 (named $1) under the load; prints its line and sets PEAK_MIB
# (its peak above its base).
measure() {
    name=$1
    SERVER=$2
    home="$WORK/$name"
    start_server "$home" "$WORK/server.pem" \
        "$(printf '[Logging]\nLogScreenLevel=2\nLogFilePath=%s\nLogFileLevel=4' "$home/server.log")"
    base=$(awk '/^VmHWM:/ { print $2 }' "/proc/$SYNC_PID/status")
    out=$(taskset -c "$LOAD_CORES" python3 "$ROOT/bench/held_bytes_bench.py" "$SYNC_PORT" \
        "$SYNC_PID" "$CONNECTIONS" "$PROCESSES" "$USERS" "$home/server.log")
    server_alive "$home"
    rss=$(echo "$out" | awk '/^RSS / { print $2 }')
    hwm=$(echo "$out" | awk '/^RSS / { print $4 }')
    PEAK_MIB=$(( (hwm - base) / 1024 ))
    bound=$(grep -o 'holding [0-9]* MiB at most' "$home/server.log" | awk '{ print $2 }' || true)
    echo "$name: $(echo "$out" | grep '^SET ')"
    echo "$name: $(echo "$out" | grep '^CUT ')"
    echo "$name: RSS $((rss / 1024)) MiB, peak (VmHWM) $((hwm / 1024)) MiB," \
        "base $((base / 1024)) MiB, peak - base $PEAK_MIB MiB"
    if [ -n "$bound" ]; then
        echo "$name: bound $((bound + 288)) MiB (connections $bound + bodies 256 + replies 32)"
    else
        echo "$name: no bound stated"
    fi
    stop_process "$SYNC_PID"
}

measure new "$BUILD_DIR/server/QbSyncServer"
NEW_MIB=$PEAK_MIB
if [ -n "$BEFORE_SERVER" ]; then
    measure before "$BEFORE_SERVER"
    echo "peak above base, new / before: $(ratio "$NEW_MIB" "$PEAK_MIB")"
fi
echo "== load at the end: $(uptime)"
