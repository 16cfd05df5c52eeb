#!/bin/sh
# The bound on open documents' memory while documents load, and the time a
# load of short formatted runs takes beside libxml2, on a release build.
#
# 1. Load time: documents of one note whose text is short formatted runs
#    ("<B>a</B>b" again and again; qb_make_document --runs) of 12 and
#    LOAD_MIB (48) MiB, each loaded through the document library into a new
#    document (NoteDocument::Load, no memory budget), beside libxml2's HTML
#    parser reading the same file into its tree (htmlReadFile): the median
#    of RUNS runs each in CPU time of the thread, alternately (see
#    document_load_bound_bench.cpp). Goal: ours within 2x libxml2 at
#    LOAD_MIB; the two sizes show how each grows with its input.
# 2. Memory: QbSyncServer with MaxOpenDocumentBytes=BOUND_MIB (100) MiB on
#    the cores SERVER_CORES. A victim user opens a NOTES-note ".qbd" of its
#    own and reads one of its notes IDLE_SAMPLES times alone; then 15 users
#    each open a crafted document at once ("/document/tree"): 8 of them a
#    ".qbd" of CRAFT_MIB (12) MiB of runs, 7 a ".qbz" of LOAD_MIB MiB of
#    runs (1.2 MiB compressed), each far larger than the bound once
#    loaded; ROUNDS times, while the victim reads its note over and over
#    until every load of the round is answered. Printed: the loads'
#    answers (goal: each 200 or 503), the server's peak resident memory
#    (VmHWM; goal: at most the bound + 64 MiB) and its memory afterwards,
#    the victim's median read during the loads over its median alone (goal:
#    at most 3x) and its failed reads (goal: none), and that the server is
#    still up.
# The machine's load (uptime) is printed at the start and the end.
#
# libxml2 is a peer for this benchmark only: its development package is
# installed here when missing and nothing else links it.
# Run by hand from the repository root: bench/document_load_bound_bench.sh
# Environment: RUNS (5), ROUNDS (5), LOAD_MIB (48), CRAFT_MIB (12),
# BOUND_MIB (100), NOTES (1000), IDLE_SAMPLES (500), SERVER_CORES (0-3),
# LOAD_CORES (4-7), BUILD_DIR (build/bench), JOBS (3), BENCH_DIR (/tmp).
set -eu

ROOT=$(cd "$(dirname "$0")/.." && pwd)
. "$ROOT/bench/bench_lib.sh"
BUILD_DIR=${BUILD_DIR:-$ROOT/build/bench}
RUNS=${RUNS:-5}
ROUNDS=${ROUNDS:-5}
LOAD_MIB=${LOAD_MIB:-48}
CRAFT_MIB=${CRAFT_MIB:-12}
BOUND_MIB=${BOUND_MIB:-100}
NOTES=${NOTES:-1000}
IDLE_SAMPLES=${IDLE_SAMPLES:-500}
SERVER_CORES=${SERVER_CORES:-0-3}
LOAD_CORES=${LOAD_CORES:-4-7}
JOBS=${JOBS:-3}
BENCH_DIR=${BENCH_DIR:-/tmp}
SLACK_MIB=64

if ! pkg-config --exists libxml-2.0; then
    echo "== installing libxml2-dev (benchmark peer)"
    SUDO=$([ "$(id -u)" -eq 0 ] && echo "" || echo sudo)
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends libxml2-dev
fi
require_tools cmake g++ openssl python3 taskset mkfifo pkg-config
build_release_server
cmake --build "$BUILD_DIR" --target qb_document -j "$JOBS" >/dev/null

make_pids_work_dir qb-load-bound

echo "== machine load at the start: $(uptime)"
MAKE="$BUILD_DIR/tests/e2e/qb_make_document"
"$MAKE" --runs "$WORK/runs12.qbd" $((12 << 20))
"$MAKE" --runs "$WORK/runs$LOAD_MIB.qbd" $((LOAD_MIB << 20))
"$MAKE" --runs "$WORK/crafted.qbd" $((CRAFT_MIB << 20))
"$MAKE" --runs "$WORK/crafted.qbz" $((LOAD_MIB << 20))
"$MAKE" "$WORK/victim.qbd" "$NOTES"

echo "== 1. load time: our load beside libxml2's HTML parse of the same file," \
    "median of $RUNS in thread CPU time"
g++ -std=c++20 -O2 -I"$ROOT" "$ROOT/bench/document_load_bound_bench.cpp" \
    "$BUILD_DIR/document/libqb_document.a" "$BUILD_DIR/foundation/libqb_foundation.a" \
    $(pkg-config --cflags --libs libxml-2.0 gdk-pixbuf-2.0 glib-2.0 gobject-2.0 gio-2.0) \
    -lsqlite3 -lssl -lcrypto -lz -pthread -o "$WORK/document_load_bound_bench"
taskset -c "$SERVER_CORES" "$WORK/document_load_bound_bench" "$RUNS" "$WORK/runs12.qbd" \
    "$WORK/runs$LOAD_MIB.qbd"

echo "== 2. memory: 15 users open a crafted document each at once, $ROUNDS rounds," \
    "MaxOpenDocumentBytes=$BOUND_MIB MiB; a victim reads its own open document"
openssl req -x509 -newkey rsa:2048 -nodes -days 30 -subj /CN=bench \
    -keyout "$WORK/key.pem" -out "$WORK/cert.pem" 2>/dev/null
cat "$WORK/key.pem" "$WORK/cert.pem" > "$WORK/server.pem"
SERVER="$BUILD_DIR/server/QbSyncServer"
start_server "$WORK/home" "$WORK/server.pem" "[Service]
MaxOpenDocumentBytes=$((BOUND_MIB << 20))"
CRAFTED=""
for i in 1 2 3 4 5 6 7 8; do CRAFTED="$CRAFTED$WORK/crafted.qbd,"; done
for i in 1 2 3 4 5 6; do CRAFTED="$CRAFTED$WORK/crafted.qbz,"; done
CRAFTED="$CRAFTED$WORK/crafted.qbz"
out=$(taskset -c "$LOAD_CORES" python3 "$ROOT/bench/document_load_bound_bench.py" \
    "$ROOT/bench" "$SYNC_PORT" "$SYNC_PID" "$CRAFTED" "$WORK/victim.qbd" "$ROUNDS" \
    "$IDLE_SAMPLES")
server_alive "$WORK/home"
echo "   $out"
value() { echo "$out" | awk -v k="$1" '{ for (i = 1; i < NF; i++) if ($i == k) print $(i + 1) }'; }
hwm_mib=$(($(value hwm_kib) / 1024))
printf 'loads answered (status:count): %s (goal: 200 or 503 only)\n' "$(value statuses)"
printf 'peak RSS %d MiB, RSS afterwards %d MiB (goal: peak <= %d MiB)\n' "$hwm_mib" \
    $(($(value rss_kib) / 1024)) $((BOUND_MIB + SLACK_MIB))
printf 'victim read: %s ms alone, %s ms during the loads (%s samples): %sx (goal <= 3x), %s failed\n' \
    "$(value idle_ms)" "$(value loaded_ms)" "$(value loaded_samples)" \
    "$(ratio "$(value loaded_ms)" "$(value idle_ms)")" "$(value failures)"
printf 'server up after the loads: yes\n'
echo "== machine load at the end: $(uptime)"
