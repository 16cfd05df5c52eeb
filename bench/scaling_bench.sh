#!/bin/sh
# How QbSyncServer's work grows with the document: documents of SIZES notes
# (default 1000, 10000 and 100000; made by qb_make_document), stored as
# ".qbd" and as ".qbdb", each on a fresh server (cores SERVER_CORES; the
# client on LOAD_CORES). Per document:
#   - the first "/document/tree" (it loads the document);
#   - the server's resident memory after that load;
#   - a later "/document/tree";
#   - "/document/compare" of a client's copy with 1 % of the notes changed
#     (the tree's outline with their hashes replaced and their times 60 s
#     later, as compare_bench.cpp makes it);
#   - "/document/note/write" of one note (its text changed, in turn two
#     ways), which saves the document.
# Each is printed as the server's CPU (user and system time from /proc) per
# request and the client's wall time per request (median), over one
# kept-alive connection (latency_client.cpp "repeat"); the repeated ones go
# on for at least RUNS requests and MIN_SECONDS, so that the CPU is well
# above the clock tick. Before each repeated one, WARM requests of the same
# kind go unmeasured: the server's handler threads take requests in turn,
# and a thread's first reply of a size makes its allocator take fresh pages
# (a 100,000-note tree is 19 MB of JSON), whose first touch costs more than
# the reply's own work on a virtual machine. Measured cold, a larger
# document gets fewer requests in the same time and so more of that cost.
# The peer of the ".qbd" note write is writing the stored file's bytes with
# fsync and rename in the same folder
# (fsync_rename_peer.cpp, median of RUNS). Goals: later-tree CPU at 100k
# notes / at 10k <= 12; ".qbd" note write at 100k / fsync and rename of the
# same bytes <= 1.5 (the two largest SIZES are compared).
#
# Run by hand from the repository root: bench/scaling_bench.sh
# Prerequisites (Debian): libssl-dev and what the server's build needs.
# Environment: SIZES ("1000 10000 100000"), FORMATS ("qbd qbdb"), RUNS (3),
# MIN_SECONDS (1), WARM (30: twice the server's 15 handler threads),
# SERVER_CORES (0-3), LOAD_CORES (4-7), SOURCE_DIR (the tree
# to build, default this one), BUILD_DIR (default SOURCE_DIR/build/bench),
# SERVER (the server program, default the one built there), JOBS (build
# jobs, 3), BENCH_DIR (folder of the run's files and the stored documents,
# /tmp).
set -eu

ROOT=$(cd "$(dirname "$0")/.." && pwd)
. "$ROOT/bench/bench_lib.sh"
SOURCE_DIR=${SOURCE_DIR:-$ROOT}
BUILD_DIR=${BUILD_DIR:-$SOURCE_DIR/build/bench}
SERVER=${SERVER:-$BUILD_DIR/server/QbSyncServer}
SIZES=${SIZES:-1000 10000 100000}
FORMATS=${FORMATS:-qbd qbdb}
RUNS=${RUNS:-3}
MIN_SECONDS=${MIN_SECONDS:-1}
WARM=${WARM:-30}
SERVER_CORES=${SERVER_CORES:-0-3}
LOAD_CORES=${LOAD_CORES:-4-7}
JOBS=${JOBS:-3}
BENCH_DIR=${BENCH_DIR:-/tmp}

for tool in cmake g++ openssl taskset python3 mkfifo; do
    command -v "$tool" >/dev/null 2>&1 || { echo "missing: $tool" >&2; exit 1; }
done

echo "== building QbSyncServer and qb_make_document in $BUILD_DIR"
cmake -S "$SOURCE_DIR" -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Release -DQB_TESTS=ON >/dev/null
cmake --build "$BUILD_DIR" --target QbSyncServer qb_make_document -j "$JOBS" >/dev/null

make_pids_work_dir qb-scaling

HZ=$(getconf CLK_TCK)
CLIENT=$WORK/latency_client
g++ -std=c++20 -O2 -Wall "$ROOT/bench/latency_client.cpp" -lssl -lcrypto -pthread -o "$CLIENT"
g++ -std=c++20 -O2 -Wall "$ROOT/bench/fsync_rename_peer.cpp" -o "$WORK/fsync_rename_peer"
openssl req -x509 -newkey rsa:2048 -nodes -days 30 -subj /CN=bench \
    -keyout "$WORK/key.pem" -out "$WORK/cert.pem" 2>/dev/null
cat "$WORK/key.pem" "$WORK/cert.pem" > "$WORK/server.pem"

# "<CPU s per request> <median wall s>" of POST $1 with the bodies of the
# file $2 (one a line) over one connection, at least $3 times and $4
# seconds; a reply other than 2xx fails the benchmark.
measure() {
    out=$(taskset -c "$LOAD_CORES" "$CLIENT" repeat "$SYNC_PORT" "Auth: session=$SESSION" "$1" \
        "$2" "$3" "$4" "$SYNC_PID")
    set -- $out
    [ "$2" = 0 ] || { echo "$1 requests answered other than 2xx" >&2; exit 1; }
    awk -v n="$1" -v wall="$3" -v t="$5" -v hz="$HZ" \
        'BEGIN { printf "%.4f %.4f\n", t / hz / n, wall / 1e6 }'
}
# WARM unmeasured requests POST $1 with the bodies of the file $2.
warm() {
    [ "$WARM" -gt 0 ] || return 0
    set -- $(taskset -c "$LOAD_CORES" "$CLIENT" repeat "$SYNC_PORT" "Auth: session=$SESSION" \
        "$1" "$2" "$WARM" 0)
    [ "$2" = 0 ] || { echo "$1 warm-up requests answered other than 2xx" >&2; exit 1; }
}
mb() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }
# The column "CPU / wall" of a measure's output.
pair() {
    set -- $1
    printf '%s / %s' "$1" "$2"
}

echo "== machine load at the start: $(uptime)"
echo "== server on cores $SERVER_CORES, client on $LOAD_CORES; CPU and wall seconds per request"
for ext in $FORMATS; do
    printf '\n.%s\n%8s %10s %19s %19s %19s %19s %9s\n' "$ext" "notes" "file MB" "first tree (load)" \
        "later tree" "compare, 1 %" "note write" "RSS MB"
    for notes in $SIZES; do
        doc="$WORK/doc-$notes.$ext"
        "$BUILD_DIR/tests/e2e/qb_make_document" "$doc" "$notes"
        home="$WORK/home-$ext-$notes"
        start_server "$home" "$WORK/server.pem"
        python3 - "$ROOT/bench" "$SYNC_PORT" "$WORK" "$doc" <<'PY'
import sys
sys.path.insert(0, sys.argv[1])
from bench_api import Api, compact
port, work, doc = int(sys.argv[2]), sys.argv[3], sys.argv[4]
api = Api(port)
with open(work + "/session", "w") as f:
    f.write(api.login())
doc_id = api.store("doc." + doc.rsplit(".", 1)[1], doc)
with open(work + "/tree.json", "w") as f:
    f.write(compact({"id": doc_id, "password": ""}) + "\n")
PY
        SESSION=$(cat "$WORK/session")
        rss_before=$(rss_kb "$SYNC_PID")
        first=$(measure /document/tree "$WORK/tree.json" 1 0)
        rss_after=$(rss_kb "$SYNC_PID")

        # The compare body (from the tree as the server now holds it) and
        # two write bodies for a note in the middle of the document.
        python3 - "$ROOT/bench" "$SYNC_PORT" "$WORK" "$SESSION" <<'PY'
import json, sys
sys.path.insert(0, sys.argv[1])
from bench_api import Api, compact
port, work = int(sys.argv[2]), sys.argv[3]
api = Api(port)
api.session = sys.argv[4]
selector = json.loads(open(work + "/tree.json").read())
tree = api.tree(selector["id"])
notes = tree["notes"]
step = 100  # 1 % of the notes
for note in notes[::step]:
    note["hash"] = "0" * 40
    note["modified"] += 60
tree.update(selector)
with open(work + "/compare.json", "w") as f:
    f.write(compact(tree) + "\n")
note = notes[len(notes) // 2]
sel = dict(selector, note=note["id"])
html = api.call("/document/note", sel).decode()
number = note["title"].split()[-1]
old = "Text of note %s." % number
if old not in html:
    sys.exit("benchmark set-up: the note's text is not as qb_make_document writes it")
with open(work + "/write.json", "w") as f:
    for new in ("Changed text of note %s." % number, "Text of note %s, changed again." % number):
        f.write(compact(dict(sel, data=html.replace(old, new))) + "\n")
PY
        warm /document/tree "$WORK/tree.json"
        later=$(measure /document/tree "$WORK/tree.json" "$RUNS" "$MIN_SECONDS")
        warm /document/compare "$WORK/compare.json"
        compare=$(measure /document/compare "$WORK/compare.json" "$RUNS" "$MIN_SECONDS")
        warm /document/note/write "$WORK/write.json"
        write=$(measure /document/note/write "$WORK/write.json" "$RUNS" "$MIN_SECONDS")
        server_alive "$home"
        stored=$(ls "$home/.quillbox/sync/"*."$ext")
        peer=$("$WORK/fsync_rename_peer" "$stored" "$home/.quillbox/sync" "$RUNS")
        stop_process "$SYNC_PID"

        printf '%8s %10s %19s %19s %19s %19s %9s\n' "$notes" "$(mb $(($(wc -c < "$doc") / 1024)))" \
            "$(pair "$first")" "$(pair "$later")" "$(pair "$compare")" "$(pair "$write")" \
            "$(mb "$rss_after")"
        set -- $peer
        printf '%8s   memory grown by the load: %s MB; fsync and rename of the stored file' \
            "" "$(mb $((rss_after - rss_before)))"
        printf ' (%s MB): %.4f s\n' "$(mb $(($2 / 1024)))" "$1"
        eval "TREE_${ext}_$notes=\$(echo \$later | cut -d' ' -f1)"
        eval "WRITE_${ext}_$notes=\$(echo \$write | cut -d' ' -f2)"
        eval "PEER_${ext}_$notes=\$1"
        rm -rf "$home" "$doc"
    done
done

# The two largest sizes (SIZES in increasing order).
set -- $SIZES
while [ $# -gt 2 ]; do shift; done
if [ $# -eq 2 ]; then
    echo
    for ext in $FORMATS; do
        eval "a=\$TREE_${ext}_$2 b=\$TREE_${ext}_$1"
        printf '.%s later tree CPU at %s notes / at %s: %s (goal: 12 or less)\n' "$ext" "$2" "$1" \
            "$(ratio "$a" "$b")"
    done
    case " $FORMATS " in
        *" qbd "*)
            eval "a=\$WRITE_qbd_$2 b=\$PEER_qbd_$2"
            printf '.qbd note write at %s notes / fsync and rename of the same bytes: %s' "$2" \
                "$(ratio "$a" "$b")"
            printf ' (goal: 1.5 or less)\n'
            ;;
    esac
fi
echo "== machine load at the end: $(uptime)"
