#!/bin/sh
# QbSyncServer beside nginx on two pinned cores, in the same run, with the
# same certificate (median of RUNS runs each, ratios printed):
#   1. "/ping" with a logged-in session over 15 kept-alive connections (wrk),
#      QbSyncServer at its default settings (console level 4) with its
#      console going to a pipe that another process reads (as under
#      systemd), nginx with its default access log (a line per request to a
#      file); goal: ours / nginx >= 1.0;
#   2. new TLS connections, one request each, full handshakes;
#   3. the same, each connection resuming its thread's previous TLS session;
#      goals for 2 and 3: ours / nginx >= 1.0 (nginx without access log, as
#      the goal was set).
# With BASE set, an older build of QbSyncServer runs each case too, set up
# as ours (same cores, settings and certificate, a home and session of its
# own); every run is then ours, the base, nginx in turn, and the ours / base
# ratio of each rate and CPU per request is printed beside the others.
# Goals: ours / base >= 0.95 for rates, <= 1.05 for CPU per request.
# The servers run on cores SERVER_CORES (default 0,1; nginx with 2 workers),
# the load tools on LOAD_CORES (default 2-5); runs alternate between them.
# Besides the rates it prints the servers' CPU time per request (user and
# system time of all their threads over the run), which other load on the
# machine does not skew the way it skews rates, and the machine's load.
# Run by hand from the repository root: bench/server_throughput_bench.sh
# Environment: DURATION (seconds, default 10), RUNS (default 3), BUILD_DIR,
# JOBS (build jobs, default 3), BENCH_DIR (folder of the run's files, /tmp),
# BASE (path of an older QbSyncServer program to measure beside ours;
# default none). Installs nginx-light and wrk (Debian packages) when they
# are missing.
set -eu

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD_DIR=${BUILD_DIR:-$ROOT/build/bench}
DURATION=${DURATION:-10}
RUNS=${RUNS:-3}
JOBS=${JOBS:-3}
SERVER_CORES=${SERVER_CORES:-0,1}
LOAD_CORES=${LOAD_CORES:-2-5}
BASE=${BASE:-}
BENCH_DIR=${BENCH_DIR:-/tmp}
CONNECTIONS=15

. "$ROOT/bench/bench_lib.sh"
NEED="wrk nginx" install_missing nginx-light wrk
for tool in cmake g++ wrk nginx openssl curl taskset; do
    command -v "$tool" >/dev/null 2>&1 || { echo "missing: $tool" >&2; exit 1; }
done
[ -z "$BASE" ] || [ -x "$BASE" ] || { echo "BASE: $BASE is not a program" >&2; exit 1; }

echo "== building the release QbSyncServer in $BUILD_DIR"
cmake -S "$ROOT" -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$BUILD_DIR" --target QbSyncServer -j "$JOBS" >/dev/null

make_pids_work_dir qb-throughput

g++ -std=c++20 -O2 "$ROOT/bench/tls_connect_client.cpp" -lssl -lcrypto -pthread \
    -o "$WORK/tls_connect_client"
openssl req -x509 -newkey rsa:2048 -nodes -days 30 -subj /CN=bench \
    -keyout "$WORK/key.pem" -out "$WORK/cert.pem" 2>/dev/null
cat "$WORK/key.pem" "$WORK/cert.pem" > "$WORK/server.pem"

# QbSyncServer (the program $2) at its default settings with the home
# $WORK/$1; its console output goes through a pipe to a reader on the load
# cores. Sets SYNC_PORT and SYNC_PID.
ADMIN_HASH=$(printf 'admin:bench' | sha256sum | cut -c1-64)
start_sync() {
    SYNC_PORT=$(free_port)
    home="$WORK/$1"
    mkdir -p "$home/.quillbox"
    printf '[Security]\nDefaultAdminHash=%s\nCertificatePath=%s\nCertificatePassword=\n' \
        "$ADMIN_HASH" "$WORK/server.pem" > "$home/.quillbox/sync_server.ini"
    mkfifo "$home/console"
    taskset -c "$LOAD_CORES" sh -c "cat '$home/console' > /dev/null" &
    PIDS="$PIDS $!"
    QUILLBOXPRO_HOME="$home" taskset -c "$SERVER_CORES" "$2" --port "$SYNC_PORT" \
        > "$home/console" &
    SYNC_PID=$!
    PIDS="$PIDS $SYNC_PID"
    wait_port "$SYNC_PORT"
}
if [ -n "$BASE" ]; then
    start_sync base "$BASE"
    BASE_PORT=$SYNC_PORT
    BASE_PID=$SYNC_PID
fi
start_sync home "$BUILD_DIR/server/QbSyncServer"

# Two nginx: with its default access log (for "/ping") and without (for new
# connections). Sets NGINX_PORT_<name> and NGINX_PIDS_<name>.
start_nginx() {
    port=$(free_port)
    mkdir -p "$WORK/$1"
    NGINX_ACCESS_LOG=$2 write_nginx_conf "$WORK/$1" "$port" "$WORK/server.pem" 2 \
        'location /ping { return 200 ""; }'
    taskset -c "$SERVER_CORES" nginx -p "$WORK/$1/nginx" -c "$WORK/$1/nginx.conf" &
    master=$!
    PIDS="$PIDS $master"
    wait_port "$port"
    while [ "$(pgrep -c -P "$master")" -lt 2 ]; do sleep 0.1; done
    eval "NGINX_PORT_$1=$port; NGINX_PIDS_$1=\"$master $(pgrep -P "$master" | tr '\n' ' ')\""
}
start_nginx logged default
start_nginx quiet off

# A new session of "admin" on the QbSyncServer of port $1.
login() {
    nonce=$(head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n')
    auth=$(printf 'admin:%s:%s' "$ADMIN_HASH" "$nonce" | sha256sum | cut -c1-64)
    curl -sk -D - -o /dev/null -X POST \
        --data "{\"user\":\"admin\",\"nonce\":\"$nonce\",\"auth\":\"$auth\",\"protocol\":\"2\"}" \
        "https://127.0.0.1:$1/login" | tr -d '\r' | awk -F'session=' '/^Auth:/ { print $2 }'
}
SESSION=$(login "$SYNC_PORT")
[ ${#SESSION} -eq 64 ] || { echo "login to QbSyncServer failed" >&2; exit 1; }
if [ -n "$BASE" ]; then
    BASE_SESSION=$(login "$BASE_PORT")
    [ ${#BASE_SESSION} -eq 64 ] || { echo "login to the base QbSyncServer failed" >&2; exit 1; }
fi
printf 'wrk.method = "POST"\n' > "$WORK/post.lua"

# Requests/sec of one kept-alive wrk run on port $1 with the session $2;
# any reply but 2xx fails the run.
keepalive() {
    out=$(taskset -c "$LOAD_CORES" wrk -t 4 -c "$CONNECTIONS" -d "${DURATION}s" \
        -s "$WORK/post.lua" -H "Auth: session=$2" "https://127.0.0.1:$1/ping")
    if echo "$out" | grep -q "Non-2xx"; then echo "$out" >&2; exit 1; fi
    echo "$out" | awk '/^Requests\/sec:/ { printf "%d", $2 }'
}
# New connections/sec of one run on port $1 ($2: full or resumed
# handshakes) with the session $3.
connections() {
    out=$(taskset -c "$LOAD_CORES" "$WORK/tls_connect_client" "$1" /ping "$CONNECTIONS" \
        "$DURATION" "$2" "Auth: session=$3")
    set -- $out
    [ "$2" = 0 ] || { echo "non-2xx replies: $out" >&2; exit 1; }
    echo "$1"
}
# Clock ticks of user and system time used so far by the given processes.
cpu_ticks() {
    total=0
    for pid in "$@"; do
        t=$(awk '{ print $14 + $15 }' "/proc/$pid/stat" 2>/dev/null || echo 0)
        total=$((total + t))
    done
    echo "$total"
}
HZ=$(getconf CLK_TCK)
# Microseconds of CPU per request: ticks used, rate, duration.
cpu_per_request() {
    awk -v t="$1" -v r="$2" -v d="$DURATION" -v hz="$HZ" \
        'BEGIN { if (r > 0) printf "%.0f", t / hz * 1e6 / (r * d); else print "n/a" }'
}
median() { printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }
# One run of the workload $kind on port $1 with the session $2, served by
# the processes $4...: adds its rate to RATES_$3 and its CPU us per request
# to CPU_$3.
run_once() {
    port=$1; session=$2; name=$3
    shift 3
    before=$(cpu_ticks "$@")
    if [ "$kind" = keepalive ]; then rate=$(keepalive "$port" "$session");
    else rate=$(connections "$port" "$kind" "$session"); fi
    cpu=$(cpu_per_request $(($(cpu_ticks "$@") - before)) "$rate")
    eval "RATES_$name=\"\$RATES_$name $rate\"; CPU_$name=\"\$CPU_$name $cpu\""
}

echo "== machine load at the start: $(uptime)"
echo "== $RUNS runs of ${DURATION}s per workload; servers on cores $SERVER_CORES, load on $LOAD_CORES"
if [ -z "$BASE" ]; then
    printf '%-44s %12s %12s %7s %16s\n' "" "QbSyncServer" "nginx" "ratio" "CPU us/req q|n"
else
    printf '%-44s %12s %12s %12s %7s %7s %18s %7s\n' "" "QbSyncServer" "base" "nginx" "ratio" \
        "q/base" "CPU us/req q|b|n" "CPU q/b"
fi
for workload in "kept-alive /ping (session, default logs)/s:keepalive" \
                "new TLS connections, full handshake/s:full" \
                "new TLS connections, resumed session/s:resumed"; do
    label=${workload%:*}
    kind=${workload##*:}
    if [ "$kind" = keepalive ]; then
        NGINX_PORT=$NGINX_PORT_logged; NGINX_PIDS=$NGINX_PIDS_logged
    else
        NGINX_PORT=$NGINX_PORT_quiet; NGINX_PIDS=$NGINX_PIDS_quiet
    fi
    RATES_ours=""; RATES_base=""; RATES_nginx=""; CPU_ours=""; CPU_base=""; CPU_nginx=""
    i=0
    while [ $i -lt "$RUNS" ]; do
        run_once "$SYNC_PORT" "$SESSION" ours $SYNC_PID
        [ -z "$BASE" ] || run_once "$BASE_PORT" "$BASE_SESSION" base $BASE_PID
        run_once "$NGINX_PORT" "$SESSION" nginx $NGINX_PIDS
        i=$((i + 1))
    done
    a=$(median $RATES_ours); b=$(median $RATES_nginx)
    if [ -z "$BASE" ]; then
        printf '%-44s %12s %12s %7s %16s   (runs: %s | %s)\n' "$label" "$a" "$b" "$(ratio "$a" "$b")" \
            "$(median $CPU_ours)|$(median $CPU_nginx)" "$(echo $RATES_ours)" "$(echo $RATES_nginx)"
    else
        c=$(median $RATES_base)
        printf '%-44s %12s %12s %12s %7s %7s %18s %7s   (runs: %s | %s | %s)\n' "$label" "$a" "$c" \
            "$b" "$(ratio "$a" "$b")" "$(ratio "$a" "$c")" \
            "$(median $CPU_ours)|$(median $CPU_base)|$(median $CPU_nginx)" \
            "$(ratio "$(median $CPU_ours)" "$(median $CPU_base)")" \
            "$(echo $RATES_ours)" "$(echo $RATES_base)" "$(echo $RATES_nginx)"
    fi
done
if [ -z "$BASE" ]; then
    echo "goals: every ratio 1.0 or more (\"/ping\" beside nginx with its default access log;"
    echo "new connections beside nginx without one); CPU us/req: ours|nginx, lower is better"
else
    echo "goals: ratio (ours / nginx) 1.0 or more (\"/ping\" beside nginx with its default access log;"
    echo "new connections beside nginx without one); q/base (ours / base) 0.95 or more;"
    echo "CPU q/b (ours / base) 1.05 or less; CPU us/req: ours|base|nginx, lower is better"
    echo "base: $BASE"
fi
echo "== machine load at the end: $(uptime)"
kill -0 "$SYNC_PID" 2>/dev/null || { echo "QbSyncServer died during the benchmark" >&2; exit 1; }
[ -z "$BASE" ] || kill -0 "$BASE_PID" 2>/dev/null ||
    { echo "the base QbSyncServer died during the benchmark" >&2; exit 1; }
