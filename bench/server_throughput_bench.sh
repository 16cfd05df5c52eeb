#!/bin/sh
# QbSyncServer beside nginx on two pinned cores, in the same run, with the
# same certificate (median of three runs each, ratios printed):
#   1. "/ping" with a logged-in session over 15 kept-alive connections (wrk),
#      QbSyncServer at its default settings with its console going to a pipe
#      that another process reads (as under systemd);
#   2. new TLS connections, one request each, full handshakes;
#   3. the same, each connection resuming its thread's previous TLS session.
# Both servers run on cores SERVER_CORES (default 0,1; nginx with 2 workers),
# the load tools on LOAD_CORES (default 2-5).
# Run by hand from the repository root: bench/server_throughput_bench.sh
# Environment: DURATION (seconds, default 10), RUNS (default 3), BUILD_DIR,
# JOBS (build jobs, default 3). Needs wrk and nginx (Debian packages).
set -eu

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD_DIR=${BUILD_DIR:-$ROOT/build/bench}
DURATION=${DURATION:-10}
RUNS=${RUNS:-3}
JOBS=${JOBS:-3}
SERVER_CORES=${SERVER_CORES:-0,1}
LOAD_CORES=${LOAD_CORES:-2-5}
CONNECTIONS=15

for tool in cmake g++ wrk nginx openssl curl taskset; do
    command -v "$tool" >/dev/null 2>&1 || { echo "missing: $tool (apt-get install nginx-light wrk)" >&2; exit 1; }
done

echo "== building the release QbSyncServer in $BUILD_DIR"
cmake -S "$ROOT" -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$BUILD_DIR" --target QbSyncServer -j "$JOBS" >/dev/null

WORK=$(mktemp -d /tmp/qb-throughput.XXXXXX)
PIDS=""
cleanup() {
    for pid in $PIDS; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$WORK"
}
trap cleanup EXIT INT TERM

g++ -std=c++20 -O2 "$ROOT/bench/tls_connect_client.cpp" -lssl -lcrypto -pthread \
    -o "$WORK/tls_connect_client"
openssl req -x509 -newkey rsa:2048 -nodes -days 30 -subj /CN=bench \
    -keyout "$WORK/key.pem" -out "$WORK/cert.pem" 2>/dev/null
cat "$WORK/key.pem" "$WORK/cert.pem" > "$WORK/server.pem"

free_port() {
    python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
wait_port() {
    i=0
    while ! python3 -c "import socket; socket.create_connection(('127.0.0.1',$1),1)" 2>/dev/null; do
        i=$((i + 1)); [ $i -gt 200 ] && { echo "nothing listens on $1" >&2; exit 1; }
        sleep 0.1
    done
}

# QbSyncServer at its default settings; its console output goes through a
# pipe to a reader on the load cores.
SYNC_PORT=$(free_port)
SYNC_HOME="$WORK/home"
mkdir -p "$SYNC_HOME/.quillbox"
ADMIN_HASH=$(printf 'admin:bench' | sha256sum | cut -c1-64)
printf '[Security]\nDefaultAdminHash=%s\nCertificatePath=%s\nCertificatePassword=\n' \
    "$ADMIN_HASH" "$WORK/server.pem" > "$SYNC_HOME/.quillbox/sync_server.ini"
mkfifo "$WORK/console"
taskset -c "$LOAD_CORES" sh -c "cat '$WORK/console' > /dev/null" &
PIDS="$PIDS $!"
QUILLBOXPRO_HOME="$SYNC_HOME" taskset -c "$SERVER_CORES" \
    "$BUILD_DIR/server/QbSyncServer" --port "$SYNC_PORT" > "$WORK/console" &
SYNC_PID=$!
PIDS="$PIDS $SYNC_PID"
wait_port "$SYNC_PORT"

NGINX_PORT=$(free_port)
mkdir -p "$WORK/nginx"
cat > "$WORK/nginx.conf" <<CONF
daemon off;
worker_processes 2;
pid $WORK/nginx/nginx.pid;
error_log $WORK/nginx/error.log;
events { worker_connections 1024; }
http {
    access_log off;
    client_body_temp_path $WORK/nginx/body;
    proxy_temp_path $WORK/nginx/proxy;
    fastcgi_temp_path $WORK/nginx/fastcgi;
    uwsgi_temp_path $WORK/nginx/uwsgi;
    scgi_temp_path $WORK/nginx/scgi;
    keepalive_requests 100000000;
    server {
        listen 127.0.0.1:$NGINX_PORT ssl;
        ssl_certificate $WORK/server.pem;
        ssl_certificate_key $WORK/server.pem;
        ssl_protocols TLSv1 TLSv1.1 TLSv1.2 TLSv1.3;
        ssl_session_cache shared:SSL:10m;
        location /ping { return 200 ""; }
    }
}
CONF
taskset -c "$SERVER_CORES" nginx -p "$WORK/nginx" -c "$WORK/nginx.conf" &
PIDS="$PIDS $!"
wait_port "$NGINX_PORT"

NONCE=$(head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n')
AUTH=$(printf 'admin:%s:%s' "$ADMIN_HASH" "$NONCE" | sha256sum | cut -c1-64)
LOGIN_BODY="{\"user\":\"admin\",\"nonce\":\"$NONCE\",\"auth\":\"$AUTH\",\"protocol\":\"2\"}"
SESSION=$(curl -sk -D - -o /dev/null -X POST --data "$LOGIN_BODY" \
    "https://127.0.0.1:$SYNC_PORT/login" | tr -d '\r' | awk -F'session=' '/^Auth:/ { print $2 }')
[ ${#SESSION} -eq 64 ] || { echo "login to QbSyncServer failed" >&2; exit 1; }
printf 'wrk.method = "POST"\n' > "$WORK/post.lua"

# Requests/sec of one kept-alive wrk run; any reply but 2xx fails the run.
keepalive() {
    out=$(taskset -c "$LOAD_CORES" wrk -t 4 -c "$CONNECTIONS" -d "${DURATION}s" \
        -s "$WORK/post.lua" -H "Auth: session=$SESSION" "https://127.0.0.1:$1/ping")
    if echo "$out" | grep -q "Non-2xx"; then echo "$out" >&2; exit 1; fi
    echo "$out" | awk '/^Requests\/sec:/ { printf "%d", $2 }'
}
# New connections/sec of one run (full or resumed handshakes).
connections() {
    out=$(taskset -c "$LOAD_CORES" "$WORK/tls_connect_client" "$1" /ping "$CONNECTIONS" \
        "$DURATION" "$2" "Auth: session=$SESSION")
    set -- $out
    [ "$2" = 0 ] || { echo "non-2xx replies: $out" >&2; exit 1; }
    echo "$1"
}
median() { printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }

echo "== $RUNS runs of ${DURATION}s per workload; servers on cores $SERVER_CORES, load on $LOAD_CORES"
printf '%-44s %12s %12s %7s\n' "" "QbSyncServer" "nginx" "ratio"
for workload in "kept-alive /ping (session, default log)/s:keepalive" \
                "new TLS connections, full handshake/s:full" \
                "new TLS connections, resumed session/s:resumed"; do
    label=${workload%:*}
    kind=${workload##*:}
    ours=""; theirs=""
    i=0
    while [ $i -lt "$RUNS" ]; do
        if [ "$kind" = keepalive ]; then
            ours="$ours $(keepalive "$SYNC_PORT")"
            theirs="$theirs $(keepalive "$NGINX_PORT")"
        else
            ours="$ours $(connections "$SYNC_PORT" "$kind")"
            theirs="$theirs $(connections "$NGINX_PORT" "$kind")"
        fi
        i=$((i + 1))
    done
    a=$(median $ours); b=$(median $theirs)
    printf '%-44s %12s %12s %7s   (runs: %s | %s)\n' "$label" "$a" "$b" "$(ratio "$a" "$b")" \
        "$(echo $ours)" "$(echo $theirs)"
done
kill -0 "$SYNC_PID" 2>/dev/null || { echo "QbSyncServer died during the benchmark" >&2; exit 1; }
