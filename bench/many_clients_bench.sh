#!/bin/sh
# Many clients at once on QbSyncServer, beside nginx and SQLite's C API in
# the same run. The servers run on the cores SERVER_CORES, the load tools on
# LOAD_CORES; rates are medians of RUNS alternated runs of DURATION seconds.
#
# 1. Note reads ("/document/note", 100 notes in turn), wrk with 15 threads
#    of one kept-alive connection each, every thread with a session of its
#    own: 15 clients on 15 different NOTES-note documents, and 15 clients on
#    one of them, stored as ".qbd" and as ".qbdb". Printed with the server's
#    CPU (user and system time from /proc) per request and the cores it
#    used. Peers:
#    - nginx, as many workers as SERVER_CORES has cores, same certificate,
#      TLS and keep-alive, serving the bytes of one note's reply as a static
#      file (GET) to 15 clients;
#    - for ".qbdb", the seven SELECTs of a note fetch through SQLite's C API
#      (sqlite_fetch_peer.cpp: prepared once per thread, rebound per fetch):
#      each SELECT in a read transaction of its own, as a plain program runs
#      them (the goal's peer), and inside one open transaction as the server
#      keeps one (a harsher reference): 15 threads on 15 copies of the file,
#      and (in the transaction) 15 threads on one file.
#    The cores each event loop and the workers used in the last ".qbd" run
#    show whether the connections spread over every loop.
#    Goals: ours 15 on 15 / ours 15 on 1 >= 3; ".qbd" ours / nginx >= 0.6;
#    ".qbdb" ours / SQLite >= 0.5 (15 on 15 against 15 files; the ratio per
#    core used is printed beside each).
#    With BASE set, an older build of QbSyncServer runs beside ours, on the
#    same cores with the same settings, certificate and documents (sessions
#    and wrk scripts of its own): each of our four runs is followed by the
#    same run on the base, and the ours / base ratios of the rates and of
#    the CPU per request are printed. Goals: rates >= 0.95, CPU per request
#    <= 1.05.
# 2. A note read on a SMALL_NOTES-note ".qbd" document (already open) sent
#    while another client's "/document/tree" loads a BIG_NOTES-note ".qbd"
#    afresh (a "/document/download" closes it before each sample), beside the
#    same read on the idle server (latency_client.cpp "during"). Goal <= 3x.
#    A read answered only after the loading request's reply did not overlap
#    the load; the count of those that did is printed.
# 3. On a fresh server (and a fresh nginx): a newcomer (new connection, full
#    TLS handshake, one "/ping" with a session made beforehand, close) on the
#    idle server, while 15 kept-alive connections send "/ping" back to back
#    (wrk), and while IDLE_CONNECTIONS kept-alive connections sit idle
#    (each handshaken and one request done). Goals <= 3x the idle figure.
#    Opening those connections from 15 client threads (handshake and one
#    request each; done once per server, it is slow to fail) beside nginx
#    doing the same (goal <= 2x), and the memory per idle connection (the
#    growth of the servers' anonymous resident memory, RssAnon, summed over
#    nginx's processes, divided by the count) beside nginx's (goal <= 1x).
#    Not RSS, which also counts the library pages that each nginx worker
#    touches for its first connections, once per worker, and moves as
#    other processes on the machine map and drop the same libraries; the
#    RSS figures are printed beside it.
# The server runs on its default settings, with its console going through a
# pipe read on the load cores (as under systemd). The machine's load
# (uptime) is printed at the start and the end: on a shared machine trust
# the CPU per request more than the rates.
#
# Run by hand from the repository root: bench/many_clients_bench.sh
# Prerequisites (Debian): libsqlite3-dev, libssl-dev and what the server's
# build needs; nginx-light and wrk are installed when missing.
# Environment: DURATION (seconds per throughput run, default 5), RUNS (3),
# SERVER_CORES (0-3), LOAD_CORES (4-7), NOTES (10000), SMALL_NOTES (1000),
# BIG_NOTES (100000), LOAD_SAMPLES (3), IDLE_CONNECTIONS (1000), OPEN_LIMIT
# (seconds allowed for opening them, default 180), NEWCOMER_BUDGET (seconds
# of newcomers per case, default 20), SOURCE_DIR (the tree to build, default
# this one), BUILD_DIR (default SOURCE_DIR/build/bench), SERVER (the server
# program, default the one built there), JOBS (build jobs, 3), BENCH_DIR
# (folder of the run's files, /tmp), PARTS (the parts above to run, default
# 123; "1" runs the note reads alone), BASE (path of an older QbSyncServer
# program to measure beside ours in the note reads; default none).
set -eu

ROOT=$(cd "$(dirname "$0")/.." && pwd)
. "$ROOT/bench/bench_lib.sh"
SOURCE_DIR=${SOURCE_DIR:-$ROOT}
BUILD_DIR=${BUILD_DIR:-$SOURCE_DIR/build/bench}
SERVER=${SERVER:-$BUILD_DIR/server/QbSyncServer}
DURATION=${DURATION:-5}
RUNS=${RUNS:-3}
SERVER_CORES=${SERVER_CORES:-0-3}
LOAD_CORES=${LOAD_CORES:-4-7}
NOTES=${NOTES:-10000}
SMALL_NOTES=${SMALL_NOTES:-1000}
BIG_NOTES=${BIG_NOTES:-100000}
LOAD_SAMPLES=${LOAD_SAMPLES:-3}
IDLE_CONNECTIONS=${IDLE_CONNECTIONS:-1000}
OPEN_LIMIT=${OPEN_LIMIT:-180}
NEWCOMER_BUDGET=${NEWCOMER_BUDGET:-20}
JOBS=${JOBS:-3}
BENCH_DIR=${BENCH_DIR:-/tmp}
PARTS=${PARTS:-123}
BASE=${BASE:-}
CLIENTS=15
DELAY_MS=300  # from sending the load to sending the timed read

NEED="wrk nginx" install_missing nginx-light wrk
for tool in cmake g++ wrk nginx openssl taskset python3 mkfifo; do
    command -v "$tool" >/dev/null 2>&1 || {
        echo "missing: $tool (apt-get install libsqlite3-dev)" >&2
        exit 1
    }
done
[ -z "$BASE" ] || [ -x "$BASE" ] || { echo "BASE: $BASE is not a program" >&2; exit 1; }
need_files=$((IDLE_CONNECTIONS + 256))
if [ "$(ulimit -n)" != unlimited ] && [ "$(ulimit -n)" -lt "$need_files" ]; then
    ulimit -n "$need_files" || { echo "cannot raise the open-file limit to $need_files" >&2; exit 1; }
fi

echo "== building QbSyncServer and qb_make_document in $BUILD_DIR"
cmake -S "$SOURCE_DIR" -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Release -DQB_TESTS=ON >/dev/null
cmake --build "$BUILD_DIR" --target QbSyncServer qb_make_document -j "$JOBS" >/dev/null

make_pids_work_dir qb-many-clients

HZ=$(getconf CLK_TCK)
NGINX_WORKERS=$(taskset -c "$SERVER_CORES" nproc)
CLIENT=$WORK/latency_client
# Runs a command on the load cores (in the foreground: a process started in
# the background must be taskset itself, so that $! is its id).
on_load() { taskset -c "$LOAD_CORES" "$@"; }

g++ -std=c++20 -O2 -Wall "$ROOT/bench/latency_client.cpp" -lssl -lcrypto -pthread -o "$CLIENT"
g++ -std=c++20 -O2 -Wall "$ROOT/bench/sqlite_fetch_peer.cpp" -lsqlite3 -pthread \
    -o "$WORK/sqlite_fetch_peer"
openssl req -x509 -newkey rsa:2048 -nodes -days 30 -subj /CN=bench \
    -keyout "$WORK/key.pem" -out "$WORK/cert.pem" 2>/dev/null
cat "$WORK/key.pem" "$WORK/cert.pem" > "$WORK/server.pem"

echo "== making the documents: $NOTES notes (.qbd, .qbdb), $SMALL_NOTES and $BIG_NOTES notes (.qbd)"
MAKE_DOCUMENT="$BUILD_DIR/tests/e2e/qb_make_document"
"$MAKE_DOCUMENT" "$WORK/doc.qbd" "$NOTES"
"$MAKE_DOCUMENT" "$WORK/doc.qbdb" "$NOTES"
"$MAKE_DOCUMENT" "$WORK/small.qbd" "$SMALL_NOTES"
case $PARTS in *2*) "$MAKE_DOCUMENT" "$WORK/big.qbd" "$BIG_NOTES" ;; *) cp "$WORK/small.qbd" "$WORK/big.qbd" ;; esac
mkdir -p "$WORK/peer"
i=1
while [ $i -le $CLIENTS ]; do
    cp "$WORK/doc.qbdb" "$WORK/peer/copy$i.qbdb"
    i=$((i + 1))
done

# Starts nginx on the server cores in folder $1 with the location block(s)
# $2 and up to $3 connections a worker. Sets NGINX_PORT and NGINX_PIDS.
start_nginx() {
    NGINX_PORT=$(free_port)
    write_nginx_conf "$1" "$NGINX_PORT" "$WORK/server.pem" "$NGINX_WORKERS" "$2" "$3"
    taskset -c "$SERVER_CORES" nginx -p "$1/nginx" -c "$1/nginx.conf" &
    NGINX_MASTER=$!
    PIDS="$PIDS $NGINX_MASTER"
    wait_port "$NGINX_PORT"
    while [ "$(pgrep -c -P "$NGINX_MASTER")" -lt "$NGINX_WORKERS" ]; do
        sleep 0.1
    done
    NGINX_PIDS="$NGINX_MASTER $(pgrep -P "$NGINX_MASTER" | tr '\n' ' ')"
}

echo "== machine load at the start: $(uptime)"
if [ -n "$BASE" ]; then
    ours_server=$SERVER
    SERVER=$BASE
    start_server "$WORK/base" "$WORK/server.pem"
    SERVER=$ours_server
    BASE_PORT=$SYNC_PORT
    BASE_PID=$SYNC_PID
fi
start_server "$WORK/home" "$WORK/server.pem"
mkdir -p "$WORK/www/document"
start_nginx "$WORK/www" "location = /document/note { root $WORK/www; default_type text/html; }" 1024

# Fifteen sessions, 15 stored copies of each 10k document (each opened once
# by a tree call), the small and the big document; wrk scripts in which each
# thread reads 100 notes of its own document (or all threads those of the
# first) with its own session; the bodies of the latency clients; the note
# IDs for the SQLite peer; the note's reply as nginx's static file. The base
# (its port a fifth argument) gets the same documents, stored and opened,
# with sessions and wrk scripts of its own ("..._base.lua").
python3 - "$ROOT/bench" "$SYNC_PORT" "$WORK" "$CLIENTS" ${BASE:+"$BASE_PORT"} <<'PY'
import json, sys
sys.path.insert(0, sys.argv[1])
from bench_api import Api, compact, spread
port, work, clients = int(sys.argv[2]), sys.argv[3], int(sys.argv[4])

def lua(name, sessions, documents):
    with open("%s/%s.lua" % (work, name), "w") as f:
        f.write("local sessions = {\n%s}\n" % "".join('"%s",\n' % s for s in sessions))
        f.write("local documents = {\n")
        for bodies in documents:
            f.write("{\n%s},\n" % "".join("[==[%s]==],\n" % b for b in bodies))
        f.write("}\n")
        f.write("local threads = 0\n"
                "function setup(thread)\n"
                "  threads = threads + 1\n"
                "  thread:set(\"thread_number\", threads)\n"
                "end\n"
                "local bodies\n"
                "local i = 0\n"
                "function init(args)\n"
                "  bodies = documents[(thread_number - 1) % #documents + 1]\n"
                "  wrk.method = \"POST\"\n"
                "  wrk.headers[\"Auth\"] = \"session=\" .. sessions[(thread_number - 1) % #sessions + 1]\n"
                "end\n"
                "function request()\n"
                "  i = i % #bodies + 1\n"
                "  return wrk.format(nil, nil, nil, bodies[i])\n"
                "end\n")

def reads(api, suffix):
    sessions = [api.login() for _ in range(clients)]
    for ext in ("qbd", "qbdb"):
        ids = [api.store("doc%d.%s" % (n, ext), "%s/doc.%s" % (work, ext)) for n in range(clients)]
        notes = None
        for doc_id in ids:
            notes = spread(api.tree(doc_id)["notes"], 100)
        documents = [[compact({"id": d, "password": "", "note": n["id"]}) for n in notes] for d in ids]
        lua("read15_" + ext + suffix, sessions, documents)
        lua("read1_" + ext + suffix, sessions, documents[:1])
        if suffix:
            continue
        if ext == "qbd":
            with open(work + "/www/document/note", "wb") as f:
                f.write(api.call("/document/note", json.loads(documents[0][0])))
        else:
            with open(work + "/note_ids", "w") as f:
                f.write("".join(n["id"] + "\n" for n in notes))
    return sessions

if len(sys.argv) > 5:
    reads(Api(int(sys.argv[5])), "_base")
api = Api(port)
sessions = reads(api, "")

small = api.store("small.qbd", work + "/small.qbd")
note = spread(api.tree(small)["notes"], 1)[0]
big = api.store("big.qbd", work + "/big.qbd")
for name, body in (("small_read", {"id": small, "password": "", "note": note["id"]}),
                   ("big_tree", {"id": big, "password": ""}),
                   ("big_download", {"id": big})):
    with open("%s/%s.json" % (work, name), "w") as f:
        f.write(compact(body))
with open(work + "/session", "w") as f:
    f.write(sessions[0])
PY
# nginx's workers run as an unprivileged user: they need to reach the file.
chmod 755 "$WORK" "$WORK/www" "$WORK/www/document"
chmod 644 "$WORK/www/document/note"
SESSION=$(cat "$WORK/session")
AUTH="Auth: session=$SESSION"

# "<requests> <requests/s> <CPU ticks of the processes $3...>" of one wrk
# run on the load cores against port $1 with the Lua script $2 ("-": GET of
# the static note with the session header). A reply other than 2xx fails
# the benchmark.
wrk_run() {
    port=$1
    script=$2
    shift 2
    before=$(cpu_ticks "$@")
    if [ "$script" = - ]; then
        out=$(on_load wrk -t $CLIENTS -c $CLIENTS -d "${DURATION}s" --timeout 60s -H "$AUTH" \
            "https://127.0.0.1:$port/document/note")
    else
        out=$(on_load wrk -t $CLIENTS -c $CLIENTS -d "${DURATION}s" --timeout 60s -s "$script" \
            "https://127.0.0.1:$port/document/note")
    fi
    after=$(cpu_ticks "$@")
    if echo "$out" | grep -q "Non-2xx"; then echo "$out" >&2; exit 1; fi
    if echo "$out" | grep -q "Socket errors"; then echo "$out" | grep "Socket errors" >&2; fi
    echo "$out" | awk -v t=$((after - before)) '
        / requests in / { n = $1 } /^Requests\/sec:/ { r = $2 } END { printf "%d %d %d\n", n, r, t }'
}
# Microseconds of CPU per request and cores used: ticks $1, requests $2.
cpu_us() { awk -v t="$1" -v n="$2" -v hz="$HZ" 'BEGIN { printf "%.0f", (n > 0 ? t / hz * 1e6 / n : 0) }'; }
cores() { awk -v t="$1" -v d="$DURATION" -v hz="$HZ" 'BEGIN { printf "%.2f", t / hz / d }'; }

# Per workload: space-separated lists of the runs' rates, CPU us per request
# and cores used, in variables named after the workload.
record() {
    eval "RATE_$1=\"\${RATE_$1:-} $2\"; CPU_$1=\"\${CPU_$1:-} $3\"; CORES_$1=\"\${CORES_$1:-} $4\""
}
measure_wrk() {
    name=$1
    shift
    out=$(wrk_run "$@")
    set -- $out
    record "$name" "$2" "$(cpu_us "$3" "$1")" "$(cores "$3")"
}
measure_peer() {
    name=$1
    mode=$2
    shift 2
    out=$(taskset -c "$SERVER_CORES" "$WORK/sqlite_fetch_peer" $mode "$DURATION" "$WORK/note_ids" "$@")
    set -- $out
    record "$name" "$1" "$2" "$3"
}
# The run of measure_wrk $1 with the wrk script $2 on the base (when BASE is
# set), its figures recorded as $1_base.
measure_base() {
    [ -z "$BASE" ] || measure_wrk "$1_base" "$BASE_PORT" "$WORK/${2}_base.lua" "$BASE_PID"
}

echo "== note reads: $RUNS alternated runs of ${DURATION}s; servers on cores $SERVER_CORES" \
    "(nginx: $NGINX_WORKERS workers), load on $LOAD_CORES"
one_file=""
i=1
while [ $i -le $CLIENTS ]; do
    one_file="$one_file $WORK/peer/copy1.qbdb"
    i=$((i + 1))
done
run=1
while [ $run -le "$RUNS" ]; do
    thread_ticks "$SYNC_PID" > "$WORK/threads.before"
    measure_wrk qbd15 "$SYNC_PORT" "$WORK/read15_qbd.lua" "$SYNC_PID"
    thread_ticks "$SYNC_PID" > "$WORK/threads.after"
    measure_base qbd15 read15_qbd
    measure_wrk qbd1 "$SYNC_PORT" "$WORK/read1_qbd.lua" "$SYNC_PID"
    measure_base qbd1 read1_qbd
    measure_wrk nginx "$NGINX_PORT" - $NGINX_PIDS
    measure_wrk qbdb15 "$SYNC_PORT" "$WORK/read15_qbdb.lua" "$SYNC_PID"
    measure_base qbdb15 read15_qbdb
    measure_wrk qbdb1 "$SYNC_PORT" "$WORK/read1_qbdb.lua" "$SYNC_PID"
    measure_base qbdb1 read1_qbdb
    measure_peer sqlite15 "" "$WORK"/peer/copy*.qbdb
    measure_peer sqlite1 "" $one_file
    measure_peer sqlite15auto autocommit "$WORK"/peer/copy*.qbdb
    server_alive "$WORK/home"
    [ -z "$BASE" ] || server_alive "$WORK/base" "$BASE_PID"
    run=$((run + 1))
done
[ -z "$BASE" ] || stop_process "$BASE_PID"

row() {
    eval "rates=\$RATE_$2; cpus=\$CPU_$2; core_list=\$CORES_$2"
    printf '%-52s %10s %7s %9s   (runs: %s)\n' "$1" "$(median $rates)" "$(median $core_list)" \
        "$(median $cpus)" "$(echo $rates)"
}
printf '%-52s %10s %7s %9s\n' "" "requests/s" "cores" "CPU us/req"
row "ours .qbd, 15 clients on 15 documents" qbd15
[ -z "$BASE" ] || row "base .qbd, 15 clients on 15 documents" qbd15_base
row "ours .qbd, 15 clients on 1 document" qbd1
[ -z "$BASE" ] || row "base .qbd, 15 clients on 1 document" qbd1_base
row "nginx, the same note as a static file, 15 clients" nginx
row "ours .qbdb, 15 clients on 15 documents" qbdb15
[ -z "$BASE" ] || row "base .qbdb, 15 clients on 15 documents" qbdb15_base
row "ours .qbdb, 15 clients on 1 document" qbdb1
[ -z "$BASE" ] || row "base .qbdb, 15 clients on 1 document" qbdb1_base
row "SQLite C API, 7 SELECTs a fetch, 15 threads/15 files" sqlite15
row "SQLite C API, 7 SELECTs a fetch, 15 threads/1 file" sqlite1
row "SQLite C API, the same, each SELECT autocommit, 15/15" sqlite15auto
# Where the last ".qbd" 15-on-15 run's CPU went: each event loop and the
# workers together, in cores.
awk -v d="$DURATION" -v hz="$HZ" '
    NR == FNR { before[FNR] = $2; next }
    { t = ($2 - before[FNR]) / hz / d
      if ($1 ~ /^qb-loop/) { loops[$1] += t }
      else if ($1 == "qb-worker") { workers += t } else { other += t } }
    END { printf "cores by thread, last .qbd 15-on-15 run:"
          for (i = 0; i < 16; i++) if (("qb-loop-" i) in loops) printf " loop %d %.2f,", i, loops["qb-loop-" i]
          printf " workers %.2f, other %.2f\n", workers, other }' \
    "$WORK/threads.before" "$WORK/threads.after"
m() { eval "median \$$1"; }
for ext in qbd qbdb; do
    printf '.%s ours 15 on 15 / ours 15 on 1: %s (goal: 3 or more)\n' "$ext" \
        "$(ratio "$(m RATE_${ext}15)" "$(m RATE_${ext}1)")"
done
printf '.qbd ours (15 on 15) / nginx: %s, per core used %s (goal: 0.6 or more)\n' \
    "$(ratio "$(m RATE_qbd15)" "$(m RATE_nginx)")" "$(ratio "$(m CPU_nginx)" "$(m CPU_qbd15)")"
# The goal was set against the seven queries run as a plain program runs
# them (each in a read transaction of its own); the ratio to the peer that
# keeps one transaction open, as the server does, is printed beside it.
printf '.qbdb ours (15 on 15) / SQLite C API, autocommit (15 files): %s, per core used %s (goal: 0.5 or more)\n' \
    "$(ratio "$(m RATE_qbdb15)" "$(m RATE_sqlite15auto)")" "$(ratio "$(m CPU_sqlite15auto)" "$(m CPU_qbdb15)")"
printf '.qbdb ours (15 on 15) / SQLite C API in one open transaction (15 files): %s, per core used %s\n' \
    "$(ratio "$(m RATE_qbdb15)" "$(m RATE_sqlite15)")" "$(ratio "$(m CPU_sqlite15)" "$(m CPU_qbdb15)")"
if [ -n "$BASE" ]; then
    printf '%-52s %10s %10s\n' "ours / base" "requests/s" "CPU us/req"
    for case in "qbd15:.qbd, 15 clients on 15 documents" "qbd1:.qbd, 15 clients on 1 document" \
                "qbdb15:.qbdb, 15 clients on 15 documents" "qbdb1:.qbdb, 15 clients on 1 document"; do
        name=${case%%:*}
        printf '%-52s %10s %10s\n' "${case#*:}" "$(ratio "$(m RATE_$name)" "$(m RATE_${name}_base)")" \
            "$(ratio "$(m CPU_$name)" "$(m CPU_${name}_base)")"
    done
    echo "goals: ours / base 0.95 or more in requests/s, 1.05 or less in CPU us/req; base: $BASE"
fi

case $PARTS in *2* | *3*) ;; *)
    echo "== machine load at the end: $(uptime)"
    exit 0 ;;
esac
if case $PARTS in *2*) true ;; *) false ;; esac; then
echo "== a note read on a $SMALL_NOTES-note document while a $BIG_NOTES-note .qbd loads"
# "<median read us> <samples overlapping the load> <samples> <median load us>"
idle=$(on_load "$CLIENT" during "$SYNC_PORT" "$AUTH" - - - - /document/note \
    "$WORK/small_read.json" "$DELAY_MS" 21)
loaded=$(on_load "$CLIENT" during "$SYNC_PORT" "$AUTH" /document/download \
    "$WORK/big_download.json" /document/tree "$WORK/big_tree.json" /document/note \
    "$WORK/small_read.json" "$DELAY_MS" "$LOAD_SAMPLES")
server_alive "$WORK/home"
set -- $idle
idle_us=$1
set -- $loaded
printf 'read on the idle server: %s us (median of 21); during the load: %s us' "$idle_us" "$1"
printf ' (median of %s); the loading tree request took %.2f s, sent %s ms before the read' \
    "$3" "$(awk -v u="$4" 'BEGIN { print u / 1e6 }')" "$DELAY_MS"
printf ' (%s of %s reads answered before its reply)\n' "$2" "$3"
printf 'read during the load / idle: %s (goal: 3 or less)\n' "$(ratio "$1" "$idle_us")"
fi

stop_process "$SYNC_PID"
stop_process "$NGINX_MASTER"
case $PARTS in *3*) ;; *)
    echo "== machine load at the end: $(uptime)"
    exit 0 ;;
esac

echo "== newcomers and $IDLE_CONNECTIONS idle connections (a fresh server and nginx)"
start_server "$WORK/home2" "$WORK/server.pem"
start_nginx "$WORK/www2" 'location /ping { return 200 ""; }' $((IDLE_CONNECTIONS + 64))
python3 - "$ROOT/bench" "$SYNC_PORT" "$WORK" <<'PY'
import sys
sys.path.insert(0, sys.argv[1])
from bench_api import Api
with open(sys.argv[3] + "/session", "w") as f:
    f.write(Api(int(sys.argv[2])).login())
PY
SESSION=$(cat "$WORK/session")
AUTH="Auth: session=$SESSION"
printf 'wrk.method = "POST"\nwrk.headers["Auth"] = "session=%s"\n' "$SESSION" > "$WORK/ping.lua"

# "<median us> <90th percentile us> <ok> <failed>" of newcomers on port $1.
newcomers() {
    on_load "$CLIENT" newcomer "$1" "$AUTH" /ping 50 "$NEWCOMER_BUDGET" 30
}
newcomer_row() {
    label=$1
    set -- $2
    printf '%-52s %10s %10s %6s %6s\n' "$label" "$1" "$2" "$3" "$4"
}
NEWCOMER_IDLE=$(newcomers "$SYNC_PORT")

taskset -c "$LOAD_CORES" wrk -t $CLIENTS -c $CLIENTS -d 3600s --timeout 60s -s "$WORK/ping.lua" \
    "https://127.0.0.1:$SYNC_PORT/ping" > "$WORK/busy.out" 2>&1 &
WRK_PID=$!
PIDS="$PIDS $WRK_PID"
sleep 1
NEWCOMER_BUSY=$(newcomers "$SYNC_PORT")
kill -INT "$WRK_PID"  # wrk stops and prints its figures
wait "$WRK_PID" || true
PIDS=$(echo " $PIDS " | sed "s/ $WRK_PID / /")
if grep -q "Non-2xx" "$WORK/busy.out"; then cat "$WORK/busy.out" >&2; exit 1; fi
BUSY_RATE=$(awk '/^Requests\/sec:/ { printf "%d", $2 }' "$WORK/busy.out")

# Opens IDLE_CONNECTIONS kept-alive connections to port $1 and holds them;
# sets HOLD_PID, OPENED ("<seconds> <opened> <failed>") and the growth of
# the memory of the processes $2... (ANON_GROWTH and RSS_GROWTH, KB). First
# 30 connections are opened and closed, so that every worker has made its
# first connections before the memory is taken.
hold_open() {
    port=$1
    shift
    rm -f "$WORK/hold.out"
    taskset -c "$LOAD_CORES" "$CLIENT" hold "$port" "$AUTH" /ping 30 $CLIENTS "$OPEN_LIMIT" \
        > "$WORK/hold.out" &
    HOLD_PID=$!
    PIDS="$PIDS $HOLD_PID"
    wait_line "$WORK/hold.out"
    stop_process "$HOLD_PID"
    sleep 3
    anon_before=$(anon_kb "$@")
    rss_before=$(rss_kb "$@")
    rm -f "$WORK/hold.out"
    taskset -c "$LOAD_CORES" "$CLIENT" hold "$port" "$AUTH" /ping "$IDLE_CONNECTIONS" $CLIENTS \
        "$OPEN_LIMIT" > "$WORK/hold.out" &
    HOLD_PID=$!
    PIDS="$PIDS $HOLD_PID"
    wait_line "$WORK/hold.out"
    OPENED=$(cat "$WORK/hold.out")
    sleep 3  # the servers settle: idle connections parked, buffers released
    ANON_GROWTH=$(($(anon_kb "$@") - anon_before))
    RSS_GROWTH=$(($(rss_kb "$@") - rss_before))
}
# Waits until latency_client hold (HOLD_PID) has written its line to $1.
wait_line() {
    while [ ! -s "$1" ]; do
        kill -0 "$HOLD_PID" 2>/dev/null || { echo "latency_client hold failed" >&2; exit 1; }
        sleep 0.2
    done
}
# KB per connection: memory growth $1 (KB) over $2 connections.
per_connection() { awk -v k="$1" -v n="$2" 'BEGIN { if (n > 0) printf "%.1f", k / n; else print "n/a" }'; }

hold_open "$SYNC_PORT" "$SYNC_PID"
OURS_OPENED=$OPENED
OURS_ANON=$ANON_GROWTH
OURS_RSS=$RSS_GROWTH
NEWCOMER_HELD=$(newcomers "$SYNC_PORT")
stop_process "$HOLD_PID"
server_alive "$WORK/home2"
hold_open "$NGINX_PORT" $NGINX_PIDS
NGINX_OPENED=$OPENED
NGINX_ANON=$ANON_GROWTH
NGINX_RSS=$RSS_GROWTH
stop_process "$HOLD_PID"

printf '%-52s %10s %10s %6s %6s\n' "newcomer: connect, handshake, /ping" "median us" "p90 us" "ok" \
    "failed"
newcomer_row "idle server" "$NEWCOMER_IDLE"
newcomer_row "15 connections sending /ping ($BUSY_RATE/s)" "$NEWCOMER_BUSY"
newcomer_row "$IDLE_CONNECTIONS idle kept-alive connections" "$NEWCOMER_HELD"
set -- $NEWCOMER_IDLE
idle_us=$1
for case in "busy:$NEWCOMER_BUSY" "idle connections:$NEWCOMER_HELD"; do
    set -- ${case#*:}
    if [ "$4" -gt 0 ]; then
        verdict="$4 of $(($3 + $4)) newcomers failed"
    else
        verdict=$(ratio "$1" "$idle_us")
    fi
    printf 'newcomer, %s / idle: %s (goal: 3 or less)\n' "${case%%:*}" "$verdict"
done
set -- $OURS_OPENED
ours_seconds=$1
ours_opened=$2
printf 'opening %s connections from %s threads: ours %s s (%s opened, %s failed)' \
    "$IDLE_CONNECTIONS" "$CLIENTS" "$1" "$2" "$3"
set -- $NGINX_OPENED
nginx_seconds=$1
printf ', nginx %s s (%s opened, %s failed)\n' "$1" "$2" "$3"
if [ "$ours_opened" -lt "$IDLE_CONNECTIONS" ]; then
    printf 'opening, ours / nginx: more than %s (ours opened %s in %s s; goal: 2 or less)\n' \
        "$(ratio "$ours_seconds" "$nginx_seconds")" "$ours_opened" "$ours_seconds"
else
    printf 'opening, ours / nginx: %s (goal: 2 or less)\n' "$(ratio "$ours_seconds" "$nginx_seconds")"
fi
OURS_PER=$(per_connection "$OURS_ANON" "$ours_opened")
NGINX_PER=$(per_connection "$NGINX_ANON" "$2")
printf 'memory per idle connection (RssAnon): ours %s KB, nginx %s KB; ours / nginx: %s' \
    "$OURS_PER" "$NGINX_PER" "$(ratio "$OURS_PER" "$NGINX_PER")"
printf ' (goal: 1 or less; by RSS, summed over processes: ours %s KB, nginx %s KB)\n' \
    "$(per_connection "$OURS_RSS" "$ours_opened")" "$(per_connection "$NGINX_RSS" "$2")"
server_alive "$WORK/home2"
echo "== machine load at the end: $(uptime)"
