#!/bin/sh
# The bound on open documents' memory while documents load, on a release
# build: what loads reserve against what they keep, whether one user's loads
# keep another user's document out, the bound's hold on crafted loads, and
# the time a load of short formatted runs takes beside libxml2.
#
# 1. Reservations: QbSyncServer with a bound far above the documents, its
#    log at level 4 in a file. Documents of LARGE_NOTES (50000) notes as
#    ".qbz", ".qbdb" and ".qbd", of SMALL_NOTES (5000) notes in each
#    format, and one note of RUNS_MIB (4) MiB of short formatted runs
#    ("<B>a</B>b" again and again; qb_make_document --runs) as ".qbd" and
#    ".qbz", each opened once ("/document/tree"). Printed per document: the
#    most its load reserved and what it measures once open, as the server
#    logs them, and their ratio (goal: at most 1.25, and at most the
#    measured size + 2 MiB for a document under 8 MiB).
# 2. Alone under 1.3 times its size: each LARGE_NOTES-note document opened
#    on a fresh server whose bound is 1.3 times what the document measured
#    in 1 (goal: 200), with the server's peak resident memory (VmHWM).
# 3. Load time: documents of one note whose text is short formatted runs of
#    12 and LOAD_MIB (48) MiB, each loaded through the document library
#    into a new document (NoteDocument::Load, no memory budget), beside
#    libxml2's HTML parser reading the same file into its tree
#    (htmlReadFile): the median of RUNS runs each in CPU time of the thread,
#    alternately (see document_load_bound_bench.cpp). Goal: ours within 2x
#    libxml2 at LOAD_MIB; the two sizes show how each grows with its input.
# 4. Crafted loads: QbSyncServer with MaxOpenDocumentBytes=BOUND_MIB (100)
#    MiB on the cores SERVER_CORES. A victim user opens a NOTES-note ".qbd"
#    of its own and reads one of its notes IDLE_SAMPLES times alone; then
#    15 users each open a crafted document at once ("/document/tree"): 8 of
#    them a ".qbd" of CRAFT_MIB (12) MiB of runs, 7 a ".qbz" of LOAD_MIB MiB
#    of runs (1.2 MiB compressed), each far larger than the bound once
#    loaded; ROUNDS times, while the victim reads its note over and over
#    until every load of the round is answered. Printed: the loads'
#    answers (goal: each 200 or 503), the server's peak resident memory
#    (VmHWM; goal: at most the bound + 64 MiB) and its memory afterwards,
#    the victim's median read during the loads over its median alone and
#    its failed reads, and that the server is still up.
# 5. One user's loads beside another user: under the same bound, one user
#    keeps LOADERS (4) loads going at once over 16 ".qbd" documents of
#    TURN_RUNS_KIB (400) KiB of runs, for TURN_SECONDS (30) s, while another
#    user reads its own document over and over: first a NOTES-note ".qbd"
#    (a note), then, on a fresh server, one of VICTIM_RUNS_KIB (1000) KiB of
#    runs (its tree). Printed for each: the loads' answers, the victim's
#    tries and failures (goal: none), its median read during the loads over
#    its median alone (goal: at most 3x).
# The machine's load (uptime) is printed at the start and the end.
#
# libxml2 is a peer for this benchmark only: its development package is
# installed here when missing and nothing else links it.
# Run by hand from the repository root: bench/document_load_bound_bench.sh
# Environment: RUNS (5), ROUNDS (5), LOAD_MIB (48), CRAFT_MIB (12),
# BOUND_MIB (100), NOTES (1000), IDLE_SAMPLES (500), LARGE_NOTES (50000),
# SMALL_NOTES (5000), RUNS_MIB (4), LOADERS (4), TURN_RUNS_KIB (400),
# VICTIM_RUNS_KIB (1000), TURN_SECONDS (30), SERVER_CORES (0-3), LOAD_CORES
# (4-7), BUILD_DIR (build/bench), JOBS (3), BENCH_DIR (/tmp).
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
LARGE_NOTES=${LARGE_NOTES:-50000}
SMALL_NOTES=${SMALL_NOTES:-5000}
RUNS_MIB=${RUNS_MIB:-4}
LOADERS=${LOADERS:-4}
TURN_RUNS_KIB=${TURN_RUNS_KIB:-400}
VICTIM_RUNS_KIB=${VICTIM_RUNS_KIB:-1000}
TURN_SECONDS=${TURN_SECONDS:-30}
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
for ext in qbz qbdb qbd; do "$MAKE" "$WORK/large.$ext" "$LARGE_NOTES"; done
for ext in qbd qbz qbdb; do "$MAKE" "$WORK/small.$ext" "$SMALL_NOTES"; done
for ext in qbe qbde; do "$MAKE" "$WORK/small.$ext" "$SMALL_NOTES" pass; done
for ext in qbd qbz; do "$MAKE" --runs "$WORK/note.$ext" $((RUNS_MIB << 20)); done
"$MAKE" --runs "$WORK/turn.qbd" $((TURN_RUNS_KIB << 10))
"$MAKE" --runs "$WORK/victimruns.qbd" $((VICTIM_RUNS_KIB << 10))

openssl req -x509 -newkey rsa:2048 -nodes -days 30 -subj /CN=bench \
    -keyout "$WORK/key.pem" -out "$WORK/cert.pem" 2>/dev/null
cat "$WORK/key.pem" "$WORK/cert.pem" > "$WORK/server.pem"
SERVER="$BUILD_DIR/server/QbSyncServer"
mib() { awk -v b="$1" 'BEGIN { printf "%.1f", b / 1048576 }'; }

echo "== 1. what a load reserves against what the open document measures," \
    "as the server logs them"
start_server "$WORK/reserve" "$WORK/server.pem" "[Service]
MaxOpenDocumentBytes=$((8 << 30))
[Logging]
LogFilePath=$WORK/reserve.log
LogFileLevel=4"
taskset -c "$LOAD_CORES" python3 "$ROOT/bench/document_load_reserve_bench.py" "$ROOT/bench" \
    "$SYNC_PORT" "$WORK/reserve.log" \
    "$LARGE_NOTES-notes.qbz=$WORK/large.qbz" "$LARGE_NOTES-notes.qbdb=$WORK/large.qbdb" \
    "$LARGE_NOTES-notes.qbd=$WORK/large.qbd" "$SMALL_NOTES-notes.qbd=$WORK/small.qbd" \
    "$SMALL_NOTES-notes.qbe=$WORK/small.qbe=pass" "$SMALL_NOTES-notes.qbz=$WORK/small.qbz" \
    "$SMALL_NOTES-notes.qbdb=$WORK/small.qbdb" \
    "$SMALL_NOTES-notes.qbde=$WORK/small.qbde=pass" \
    "${RUNS_MIB}MiB-runs-note.qbd=$WORK/note.qbd" "${RUNS_MIB}MiB-runs-note.qbz=$WORK/note.qbz" \
    > "$WORK/reserve.out"
server_alive "$WORK/reserve"
stop_process "$SYNC_PID"
printf '%-26s %12s %12s %7s %9s  %s\n' document "reserved MiB" "measured MiB" ratio \
    "over MiB" goal
while read -r name reserved measured status; do
    if [ "$status" != 200 ]; then
        echo "$name: answered $status"
        continue
    fi
    over=$((reserved - measured))
    goal=$(awk -v r="$reserved" -v m="$measured" 'BEGIN {
        ok = r <= 1.25 * m || (m < 8 * 1048576 && r <= m + 2 * 1048576)
        print ok ? "met (<= 1.25x, or + 2 MiB under 8 MiB)" : "MISSED" }')
    printf '%-26s %12s %12s %7s %9s  %s\n' "$name" "$(mib "$reserved")" "$(mib "$measured")" \
        "$(ratio "$reserved" "$measured")" "$(mib "$over")" "$goal"
done < "$WORK/reserve.out"

echo "== 2. each $LARGE_NOTES-note document alone on a fresh server, under a bound of" \
    "1.3 times what it measured"
for ext in qbz qbdb qbd; do
    measured=$(awk -v n="$LARGE_NOTES-notes.$ext" '$1 == n { print $3 }' "$WORK/reserve.out")
    bound=$(awk -v m="$measured" 'BEGIN { printf "%d", 1.3 * m }')
    start_server "$WORK/alone$ext" "$WORK/server.pem" "[Service]
MaxOpenDocumentBytes=$bound"
    status=$(taskset -c "$LOAD_CORES" python3 -c '
import json, sys
sys.path.insert(0, sys.argv[1])
from bench_api import Api
api = Api(int(sys.argv[2]))
api.login()
doc = api.store("alone" + sys.argv[3][sys.argv[3].rfind("."):], sys.argv[3])
api.conn.request("POST", "/document/tree", json.dumps({"id": doc, "password": ""}),
                 {"Auth": "session=" + api.session})
reply = api.conn.getresponse()
reply.read()
print(reply.status)' "$ROOT/bench" "$SYNC_PORT" "$WORK/large.$ext")
    server_alive "$WORK/alone$ext"
    hwm=$(awk '/^VmHWM:/ { print $2 }' "/proc/$SYNC_PID/status")
    stop_process "$SYNC_PID"
    printf '%s-notes.%s: bound %s MiB (1.3 x %s MiB): answered %s (goal: 200), peak RSS %s MiB\n' \
        "$LARGE_NOTES" "$ext" "$(mib "$bound")" "$(mib "$measured")" "$status" \
        "$(mib $((hwm * 1024)))"
done

echo "== 3. load time: our load beside libxml2's HTML parse of the same file," \
    "median of $RUNS in thread CPU time"
g++ -std=c++20 -O2 -I"$ROOT" "$ROOT/bench/document_load_bound_bench.cpp" \
    "$BUILD_DIR/document/libqb_document.a" "$BUILD_DIR/foundation/libqb_foundation.a" \
    $(pkg-config --cflags --libs libxml-2.0 gdk-pixbuf-2.0 glib-2.0 gobject-2.0 gio-2.0) \
    -lsqlite3 -lssl -lcrypto -lz -pthread -o "$WORK/document_load_bound_bench"
taskset -c "$SERVER_CORES" "$WORK/document_load_bound_bench" "$RUNS" "$WORK/runs12.qbd" \
    "$WORK/runs$LOAD_MIB.qbd"

echo "== 4. memory: 15 users open a crafted document each at once, $ROUNDS rounds," \
    "MaxOpenDocumentBytes=$BOUND_MIB MiB; a victim reads its own open document"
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
stop_process "$SYNC_PID"
echo "   $out"
value() { echo "$out" | awk -v k="$1" '{ for (i = 1; i < NF; i++) if ($i == k) print $(i + 1) }'; }
hwm_mib=$(($(value hwm_kib) / 1024))
printf 'loads answered (status:count): %s (goal: 200 or 503 only)\n' "$(value statuses)"
printf 'peak RSS %d MiB, RSS afterwards %d MiB (goal: peak <= %d MiB)\n' "$hwm_mib" \
    $(($(value rss_kib) / 1024)) $((BOUND_MIB + SLACK_MIB))
printf 'victim read: %s ms alone, %s ms during the loads (%s samples): %sx, %s failed\n' \
    "$(value idle_ms)" "$(value loaded_ms)" "$(value loaded_samples)" \
    "$(ratio "$(value loaded_ms)" "$(value idle_ms)")" "$(value failures)"
printf 'server up after the loads: yes\n'

echo "== 5. one user keeps $LOADERS loads going over 16 documents of $TURN_RUNS_KIB KiB of runs" \
    "for $TURN_SECONDS s, MaxOpenDocumentBytes=$BOUND_MIB MiB; another user reads its own document"
TURNS=""
for i in $(seq 16); do TURNS="$TURNS$WORK/turn.qbd,"; done
TURNS=${TURNS%,}
for victim in "victim.qbd note" "victimruns.qbd tree"; do
    set -- $victim
    start_server "$WORK/turns$2" "$WORK/server.pem" "[Service]
MaxOpenDocumentBytes=$((BOUND_MIB << 20))"
    out=$(taskset -c "$LOAD_CORES" python3 "$ROOT/bench/document_load_turns_bench.py" \
        "$ROOT/bench" "$SYNC_PORT" "$LOADERS" "$TURNS" "$WORK/$1" "$2" "$IDLE_SAMPLES" \
        "$TURN_SECONDS")
    server_alive "$WORK/turns$2"
    stop_process "$SYNC_PID"
    echo "   $out"
    printf '%s (its %s): %s tries, %s failed (goal: none); %s ms alone, %s ms during the' \
        "$1" "$2" "$(value tries)" "$(value failures)" "$(value idle_ms)" "$(value loaded_ms)"
    printf ' loads: %sx (goal: <= 3x); the loads answered %s\n' \
        "$(ratio "$(value loaded_ms)" "$(value idle_ms)")" "$(value statuses)"
done
echo "== machine load at the end: $(uptime)"
