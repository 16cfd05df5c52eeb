#!/bin/sh
# "/document/tree" of a large document (NOTES notes, ".qbd"), the server as
# built against BEFORE_SERVER (a release build of another tree, for instance
# one without the change) in the same run: RUNS runs alternated, each a new
# server reading the tree READS times on one kept-alive connection, plain
# and gzip-coded. Printed: the median seconds of a read per variant, and
# ours / before. The machine's load (uptime) at the start and the end.
#
# Run by hand from the repository root:
#   BEFORE_SERVER=/path/to/QbSyncServer bench/tree_room_bench.sh
# Environment: NOTES (50000), READS (20), RUNS (3), SERVER_CORES (0-3),
# LOAD_CORES (4-7), BUILD_DIR (build/release), JOBS (3), BENCH_DIR (/tmp).
set -eu

ROOT=$(cd "$(dirname "$0")/.." && pwd)
. "$ROOT/bench/bench_lib.sh"
BUILD_DIR=${BUILD_DIR:-$ROOT/build/release}
NOTES=${NOTES:-50000}
READS=${READS:-20}
RUNS=${RUNS:-3}
SERVER_CORES=${SERVER_CORES:-0-3}
LOAD_CORES=${LOAD_CORES:-4-7}
JOBS=${JOBS:-3}
BENCH_DIR=${BENCH_DIR:-/tmp}
BEFORE_SERVER=${BEFORE_SERVER:?set BEFORE_SERVER to the server to compare with}

require_tools cmake openssl python3 taskset mkfifo
build_release_server
make_pids_work_dir qb-tree-room
echo "== load at the start: $(uptime)"
openssl req -x509 -newkey rsa:2048 -nodes -days 30 -subj /CN=bench \
    -keyout "$WORK/key.pem" -out "$WORK/cert.pem" 2>/dev/null
cat "$WORK/key.pem" "$WORK/cert.pem" > "$WORK/server.pem"
"$BUILD_DIR/tests/e2e/qb_make_document" "$WORK/tree.qbd" "$NOTES" >/dev/null

for gzip in 0 1; do
    ours="" before=""
    for run in $(seq "$RUNS"); do
        for v in ours before; do
            if [ $v = ours ]; then SERVER="$BUILD_DIR/server/QbSyncServer"; else SERVER="$BEFORE_SERVER"; fi
            start_server "$WORK/${v}_${gzip}_$run" "$WORK/server.pem"
            set -- $(taskset -c "$LOAD_CORES" python3 "$ROOT/bench/tree_room_bench.py" \
                "$ROOT/bench" "$SYNC_PORT" "$WORK/tree.qbd" "$READS" "$gzip")
            server_alive "$WORK/${v}_${gzip}_$run"
            stop_process "$SYNC_PID"
            if [ $v = ours ]; then ours="$ours $1"; else before="$before $1"; fi
            echo "   gzip=$gzip run $run $v: $1 s a read, $2 bytes"
        done
    done
    o=$(median $ours) b=$(median $before)
    echo "== gzip=$gzip: ours $o s, before $b s a read; ours / before $(ratio "$o" "$b")"
done
echo "== load at the end: $(uptime)"
