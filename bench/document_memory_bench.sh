#!/bin/sh
# The memory QbSyncServer keeps after its documents closed, and what giving
# it back costs note reads, beside nginx in the same run. The servers run on
# the cores SERVER_CORES, the load tools on LOAD_CORES.
#
# Server variants, each measured in both parts:
# - "ours": the server as built (a fixed heap trim threshold, and a trim of
#   the heap after each document closes: server/heap_release.h);
# - "ours, one arena": the same program with MALLOC_ARENA_MAX=1, glibc's
#   arenas bounded instead: the other way to the same memory;
# - "before": BEFORE_SERVER, when set (a release build of another tree, for
#   instance one without the change).
# 1. Memory: under MaxOpenDocumentBytes=64 MiB, DOCUMENTS stored
#    BIG_NOTES-note ".qbd" documents are opened in turn ("/document/tree")
#    over 12 kept-alive connections, so that the loads run on many
#    workers; the server closes the least recently used ones to make room.
#    Printed: its resident memory afterwards (VmRSS) and at its peak
#    (VmHWM), and the seconds the opens took. Goal: RSS at most the bound
#    plus 64 MiB (128 MiB).
# 2. Note reads, as in the first part of many_clients_bench.sh: wrk with 15
#    threads of one kept-alive connection and one session each, every
#    thread reading 100 notes in turn of its own NOTES-note ".qbd" document
#    (15 documents), on the default settings; alternated with nginx
#    (as many workers as SERVER_CORES has cores, same certificate, TLS and
#    keep-alive) serving the bytes of one note's reply as a static file to
#    15 clients. Medians of RUNS runs of DURATION seconds, with the CPU per
#    request (user and system time from /proc).
# The machine's load (uptime) is printed at the start and the end.
#
# Run by hand from the repository root: bench/document_memory_bench.sh
# Prerequisites (Debian): what the server's build needs; nginx-light and
# wrk are installed when missing.
# Environment: DURATION (seconds per run, default 5), RUNS (3),
# SERVER_CORES (0-3), LOAD_CORES (4-7), DOCUMENTS (36), BIG_NOTES (20000),
# NOTES (10000), BEFORE_SERVER (unset), BUILD_DIR (default build/bench),
# JOBS (build jobs, 3), BENCH_DIR (folder of the run's files, /tmp).
set -eu

ROOT=$(cd "$(dirname "$0")/.." && pwd)
. "$ROOT/bench/bench_lib.sh"
BUILD_DIR=${BUILD_DIR:-$ROOT/build/bench}
DURATION=${DURATION:-5}
RUNS=${RUNS:-3}
SERVER_CORES=${SERVER_CORES:-0-3}
LOAD_CORES=${LOAD_CORES:-4-7}
DOCUMENTS=${DOCUMENTS:-36}
BIG_NOTES=${BIG_NOTES:-20000}
NOTES=${NOTES:-10000}
BEFORE_SERVER=${BEFORE_SERVER:-}
JOBS=${JOBS:-3}
BENCH_DIR=${BENCH_DIR:-/tmp}
CLIENTS=15
BOUND_MIB=64

NEED="wrk nginx" install_missing nginx-light wrk
require_tools cmake openssl python3 taskset wrk nginx mkfifo
if [ -n "$BEFORE_SERVER" ] && [ ! -x "$BEFORE_SERVER" ]; then
    echo "BEFORE_SERVER is no program: $BEFORE_SERVER" >&2
    exit 1
fi
build_release_server

make_pids_work_dir qb-document-memory
HZ=$(getconf CLK_TCK)
NGINX_WORKERS=$(taskset -c "$SERVER_CORES" nproc)

openssl req -x509 -newkey rsa:2048 -nodes -days 30 -subj /CN=bench \
    -keyout "$WORK/key.pem" -out "$WORK/cert.pem" 2>/dev/null
cat "$WORK/key.pem" "$WORK/cert.pem" > "$WORK/server.pem"
echo "== making the documents: $BIG_NOTES and $NOTES notes (.qbd)"
"$BUILD_DIR/tests/e2e/qb_make_document" "$WORK/big.qbd" "$BIG_NOTES"
"$BUILD_DIR/tests/e2e/qb_make_document" "$WORK/doc.qbd" "$NOTES"

# The variants: names, and a program each (a wrapper that sets the
# environment and runs the server under its own process id).
SERVER_BUILT="$BUILD_DIR/server/QbSyncServer"
printf '#!/bin/sh\nexec "%s" "$@"\n' "$SERVER_BUILT" > "$WORK/ours"
printf '#!/bin/sh\nexport MALLOC_ARENA_MAX=1\nexec "%s" "$@"\n' "$SERVER_BUILT" > "$WORK/one_arena"
VARIANTS="ours one_arena"
if [ -n "$BEFORE_SERVER" ]; then
    printf '#!/bin/sh\nexec "%s" "$@"\n' "$BEFORE_SERVER" > "$WORK/before"
    VARIANTS="$VARIANTS before"
fi
for v in $VARIANTS; do chmod 755 "$WORK/$v"; done
label() {
    case $1 in
    ours) echo "ours" ;;
    one_arena) echo "ours, one arena (MALLOC_ARENA_MAX=1)" ;;
    before) echo "before (BEFORE_SERVER)" ;;
    esac
}

echo "== before: ${BEFORE_SERVER:-(not set)}"
echo "== machine load at the start: $(uptime)"
echo "== memory: $DOCUMENTS documents of $BIG_NOTES notes opened in turn over 12 connections," \
    "MaxOpenDocumentBytes=$BOUND_MIB MiB"
for v in $VARIANTS; do
    SERVER="$WORK/$v"
    start_server "$WORK/memory_$v" "$WORK/server.pem" \
        "[Service]
MaxOpenDocumentBytes=$((BOUND_MIB << 20))"
    # "<RSS KB> <peak KB> <seconds>" after the documents were opened.
    out=$(taskset -c "$LOAD_CORES" python3 - "$ROOT/bench" "$SYNC_PORT" "$WORK/big.qbd" \
        "$DOCUMENTS" "$SYNC_PID" <<'PY'
import sys, time
sys.path.insert(0, sys.argv[1])
from bench_api import Api
port, path, count, pid = int(sys.argv[2]), sys.argv[3], int(sys.argv[4]), int(sys.argv[5])
apis = [Api(port) for _ in range(12)]
for api in apis:
    api.login()
ids = [apis[0].store("big%d.qbd" % i, path) for i in range(count)]
start = time.monotonic()
for i, doc_id in enumerate(ids):
    apis[i % len(apis)].tree(doc_id)
seconds = time.monotonic() - start
status = {}
with open("/proc/%d/status" % pid) as f:
    for line in f:
        key, _, value = line.partition(":")
        status[key] = value.split()[0] if value.split() else "0"
print(status["VmRSS"], status["VmHWM"], "%.1f" % seconds)
PY
    )
    server_alive "$WORK/memory_$v"
    stop_process "$SYNC_PID"
    eval "MEMORY_$v=\"$out\""
done

# A server of each variant on its default settings with the 15 documents
# open and a wrk script of their note reads; nginx with the note's reply.
start_nginx_static() {
    NGINX_PORT=$(free_port)
    write_nginx_conf "$WORK/www" "$NGINX_PORT" "$WORK/server.pem" "$NGINX_WORKERS" \
        "location = /document/note { root $WORK/www; default_type text/html; }"
    taskset -c "$SERVER_CORES" nginx -p "$WORK/www/nginx" -c "$WORK/www/nginx.conf" &
    NGINX_MASTER=$!
    PIDS="$PIDS $NGINX_MASTER"
    wait_port "$NGINX_PORT"
    while [ "$(pgrep -c -P "$NGINX_MASTER")" -lt "$NGINX_WORKERS" ]; do
        sleep 0.1
    done
    NGINX_PIDS="$NGINX_MASTER $(pgrep -P "$NGINX_MASTER" | tr '\n' ' ')"
}
mkdir -p "$WORK/www/document"
for v in $VARIANTS; do
    SERVER="$WORK/$v"
    start_server "$WORK/reads_$v" "$WORK/server.pem"
    eval "PORT_$v=$SYNC_PORT; PID_$v=$SYNC_PID"
    taskset -c "$LOAD_CORES" python3 - "$ROOT/bench" "$SYNC_PORT" "$WORK" "$v" "$CLIENTS" <<'PY'
import json, sys
sys.path.insert(0, sys.argv[1])
from bench_api import Api, compact, spread
port, work, variant, clients = int(sys.argv[2]), sys.argv[3], sys.argv[4], int(sys.argv[5])
api = Api(port)
sessions = [api.login() for _ in range(clients)]
ids = [api.store("doc%d.qbd" % n, work + "/doc.qbd") for n in range(clients)]
notes = None
for doc_id in ids:
    notes = spread(api.tree(doc_id)["notes"], 100)
with open("%s/read_%s.lua" % (work, variant), "w") as f:
    f.write("local sessions = {\n%s}\n" % "".join('"%s",\n' % s for s in sessions))
    f.write("local documents = {\n")
    for doc_id in ids:
        bodies = [compact({"id": doc_id, "password": "", "note": n["id"]}) for n in notes]
        f.write("{\n%s},\n" % "".join("[==[%s]==],\n" % b for b in bodies))
    f.write("}\n"
            "local threads = 0\n"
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
with open(work + "/www/document/note", "wb") as f:
    f.write(api.call("/document/note", {"id": ids[0], "password": "", "note": notes[0]["id"]}))
with open(work + "/session", "w") as f:
    f.write(sessions[0])
PY
done
chmod 755 "$WORK" "$WORK/www" "$WORK/www/document"
chmod 644 "$WORK/www/document/note"
start_nginx_static
AUTH="Auth: session=$(cat "$WORK/session")"

# "<requests/s> <CPU us a request>" of one wrk run on the load cores
# against port $1 with the Lua script $2 ("-": GET of the static note),
# the CPU of the processes $3...; a reply other than 2xx fails the run.
wrk_run() {
    port=$1
    script=$2
    shift 2
    before=$(cpu_ticks "$@")
    if [ "$script" = - ]; then
        out=$(taskset -c "$LOAD_CORES" wrk -t $CLIENTS -c $CLIENTS -d "${DURATION}s" \
            --timeout 60s -H "$AUTH" "https://127.0.0.1:$port/document/note")
    else
        out=$(taskset -c "$LOAD_CORES" wrk -t $CLIENTS -c $CLIENTS -d "${DURATION}s" \
            --timeout 60s -s "$script" "https://127.0.0.1:$port/document/note")
    fi
    after=$(cpu_ticks "$@")
    if echo "$out" | grep -q "Non-2xx"; then echo "$out" >&2; exit 1; fi
    echo "$out" | awk -v t=$((after - before)) -v hz="$HZ" '
        / requests in / { n = $1 } /^Requests\/sec:/ { r = $2 }
        END { printf "%d %.0f\n", r, (n > 0 ? t / hz * 1e6 / n : 0) }'
}
record() {
    set -- "$1" $2
    eval "RATE_$1=\"\${RATE_$1:-} $2\"; CPU_$1=\"\${CPU_$1:-} $3\""
}

echo "== note reads: $RUNS alternated runs of ${DURATION}s, 15 clients on 15 documents of $NOTES" \
    "notes; servers on cores $SERVER_CORES (nginx: $NGINX_WORKERS workers), load on $LOAD_CORES"
run=1
while [ $run -le "$RUNS" ]; do
    for v in $VARIANTS; do
        eval "port=\$PORT_$v; pid=\$PID_$v"
        record "$v" "$(wrk_run "$port" "$WORK/read_$v.lua" "$pid")"
    done
    record nginx "$(wrk_run "$NGINX_PORT" - $NGINX_PIDS)"
    run=$((run + 1))
done
for v in $VARIANTS; do
    eval "pid=\$PID_$v"
    kill -0 "$pid" 2>/dev/null || { echo "the $v server died" >&2; exit 1; }
done

m() { eval "median \$$1"; }
printf '%-40s %7s %8s %7s %8s %10s %11s\n' "" "RSS MiB" "peak MiB" "opens s" "reads/s" \
    "CPU us/req" "reads/nginx"
for v in $VARIANTS; do
    eval "set -- \$MEMORY_$v"
    printf '%-40s %7d %8d %7s %8s %10s %11s   (runs: %s)\n' "$(label "$v")" $(($1 / 1024)) \
        $(($2 / 1024)) "$3" "$(m "RATE_$v")" "$(m "CPU_$v")" \
        "$(ratio "$(m "RATE_$v")" "$(m RATE_nginx)")" "$(eval "echo \$RATE_$v")"
done
printf '%-40s %7s %8s %7s %8s %10s   (runs: %s)\n' "nginx, the same note as a static file" "" "" \
    "" "$(m RATE_nginx)" "$(m CPU_nginx)" "$(echo $RATE_nginx)"
set -- $MEMORY_ours
printf 'ours: RSS %d MiB after %s documents opened and closed under a bound of %d MiB' \
    $(($1 / 1024)) "$DOCUMENTS" "$BOUND_MIB"
printf ' (goal: %d MiB or less)\n' $((BOUND_MIB * 2))
printf 'ours / one arena, note reads: %s, CPU per read %s\n' \
    "$(ratio "$(m RATE_ours)" "$(m RATE_one_arena)")" "$(ratio "$(m CPU_ours)" "$(m CPU_one_arena)")"
if [ -n "$BEFORE_SERVER" ]; then
    printf 'ours / before, note reads: %s, CPU per read %s\n' \
        "$(ratio "$(m RATE_ours)" "$(m RATE_before)")" "$(ratio "$(m CPU_ours)" "$(m CPU_before)")"
fi
echo "== machine load at the end: $(uptime)"
