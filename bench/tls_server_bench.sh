#!/bin/sh
# Requests per second of the TLS server against nginx, both serving a small
# reply over TLS with the same certificate on loopback, measured with wrk at
# 15 connections (the server's pool limit):
#   - over kept-alive connections;
#   - with "Connection: close", so every request is a new TLS connection.
# Run by hand from the repository root: bench/tls_server_bench.sh
# Environment: DURATION (default 10s), THREADS (default: up to 4), BUILD_DIR.
# Installs nginx-light and wrk (Debian packages) when they are missing.
set -eu

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD_DIR=${BUILD_DIR:-$ROOT/build-bench}
DURATION=${DURATION:-10s}
CONNECTIONS=15
NPROC=$(nproc)
THREADS=${THREADS:-$([ "$NPROC" -lt 4 ] && echo "$NPROC" || echo 4)}

. "$ROOT/bench/bench_lib.sh"
NEED="wrk nginx" install_missing nginx-light wrk
for tool in cmake g++ pkg-config wrk nginx; do
    command -v "$tool" >/dev/null 2>&1 || { echo "missing: $tool" >&2; exit 1; }
done

echo "== building the release libraries in $BUILD_DIR"
cmake -S "$ROOT" -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$BUILD_DIR" --target qb_net -j "$NPROC" >/dev/null

WORK=$(mktemp -d /tmp/qb-tls-bench.XXXXXX)
SERVER_PID=""
NGINX_PID=""
cleanup() {
    [ -n "$SERVER_PID" ] && kill "$SERVER_PID" 2>/dev/null && wait "$SERVER_PID" 2>/dev/null
    [ -n "$NGINX_PID" ] && kill "$NGINX_PID" 2>/dev/null && wait "$NGINX_PID" 2>/dev/null
    rm -rf "$WORK"
}
trap cleanup EXIT INT TERM

g++ -std=c++20 -O2 -I"$ROOT" "$ROOT/bench/tls_bench_server.cpp" \
    "$BUILD_DIR/net/libqb_net.a" "$BUILD_DIR/foundation/libqb_foundation.a" \
    $(pkg-config --libs glib-2.0 gobject-2.0 gio-2.0) -lssl -lcrypto -lz -pthread \
    -o "$WORK/tls_bench_server"

"$WORK/tls_bench_server" --make-cert "$WORK/server.pem"

. "$ROOT/bench/bench_lib.sh"

# Requests/sec of one wrk run, in plain digits.
measure() {
    wrk -t "$THREADS" -c "$CONNECTIONS" -d "$DURATION" "$@" |
        awk '/^Requests\/sec:/ { printf "%d", $2 }'
}

OUR_PORT=$(free_port)
"$WORK/tls_bench_server" "$OUR_PORT" "$WORK/server.pem" &
SERVER_PID=$!
wait_port "$OUR_PORT"

NGINX_PORT=$(free_port)
write_nginx_conf "$WORK" "$NGINX_PORT" "$WORK/server.pem" auto \
    'location /bench { default_type text/plain; return 200 "Hello, world!"; }'
nginx -p "$WORK/nginx" -c "$WORK/nginx.conf" &
NGINX_PID=$!
wait_port "$NGINX_PORT"

echo "== wrk: $THREADS threads, $CONNECTIONS connections, $DURATION per run, $NPROC cores"
OUR_KEEP=$(measure "https://127.0.0.1:$OUR_PORT/bench")
NGINX_KEEP=$(measure "https://127.0.0.1:$NGINX_PORT/bench")
OUR_NEW=$(measure -H "Connection: close" "https://127.0.0.1:$OUR_PORT/bench")
NGINX_NEW=$(measure -H "Connection: close" "https://127.0.0.1:$NGINX_PORT/bench")

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }

printf '%-34s %12s %12s %8s\n' "" "QbSyncServer" "nginx" "ratio"
printf '%-34s %12s %12s %8s\n' "kept-alive requests/s" "$OUR_KEEP" "$NGINX_KEEP" \
    "$(ratio "$OUR_KEEP" "$NGINX_KEEP")"
printf '%-34s %12s %12s %8s\n' "new TLS connections/s" "$OUR_NEW" "$NGINX_NEW" \
    "$(ratio "$OUR_NEW" "$NGINX_NEW")"

# ---------------------------------------------------------------------------
# The real QbSyncServer on its default settings (console log discarded),
# beside the nginx figure above: "/ping" with a logged-in session over
# kept-alive connections, and logins per second (each login a new session).
echo "== building QbSyncServer in $BUILD_DIR"
cmake --build "$BUILD_DIR" --target QbSyncServer -j "$NPROC" >/dev/null

SYNC_PORT=$(free_port)
SYNC_HOME="$WORK/home"
mkdir -p "$SYNC_HOME/.quillbox"
ADMIN_HASH=$(printf 'admin:bench' | sha256sum | cut -c1-64)
printf '[Security]\nDefaultAdminHash=%s\n' "$ADMIN_HASH" > "$SYNC_HOME/.quillbox/sync_server.ini"
QUILLBOXPRO_HOME="$SYNC_HOME" "$BUILD_DIR/server/QbSyncServer" --port "$SYNC_PORT" >/dev/null &
SYNC_PID=$!
trap 'kill "$SYNC_PID" 2>/dev/null; wait "$SYNC_PID" 2>/dev/null; cleanup' EXIT INT TERM
wait_port "$SYNC_PORT"

NONCE=$(head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n')
AUTH=$(printf 'admin:%s:%s' "$ADMIN_HASH" "$NONCE" | sha256sum | cut -c1-64)
LOGIN_BODY="{\"user\":\"admin\",\"nonce\":\"$NONCE\",\"auth\":\"$AUTH\",\"protocol\":\"2\"}"
SESSION=$(curl -sk -D - -o /dev/null -X POST --data "$LOGIN_BODY" \
    "https://127.0.0.1:$SYNC_PORT/login" | tr -d '\r' | awk -F'session=' '/^Auth:/ { print $2 }')
[ ${#SESSION} -eq 64 ] || { echo "login to QbSyncServer failed" >&2; exit 1; }

printf 'wrk.method = "POST"\n' > "$WORK/post.lua"
printf 'wrk.method = "POST"\nwrk.body = [[%s]]\n' "$LOGIN_BODY" > "$WORK/login.lua"

# Requests/sec of one wrk run; any reply other than 2xx fails the benchmark.
measure_sync() {
    out=$(wrk -t "$THREADS" -c "$CONNECTIONS" -d "$DURATION" "$@")
    if echo "$out" | grep -q "Non-2xx"; then
        echo "$out" >&2
        exit 1
    fi
    echo "$out" | awk '/^Requests\/sec:/ { printf "%d", $2 }'
}

SYNC_PING=$(measure_sync -s "$WORK/post.lua" -H "Auth: session=$SESSION" \
    "https://127.0.0.1:$SYNC_PORT/ping")
SYNC_LOGIN=$(measure_sync -s "$WORK/login.lua" "https://127.0.0.1:$SYNC_PORT/login")

printf '%-34s %12s %12s %8s\n' "QbSyncServer /ping (session)/s" "$SYNC_PING" "$NGINX_KEEP" \
    "$(ratio "$SYNC_PING" "$NGINX_KEEP")"
printf '%-34s %12s %12s %8s\n' "QbSyncServer /login/s" "$SYNC_LOGIN" "$NGINX_KEEP" \
    "$(ratio "$SYNC_LOGIN" "$NGINX_KEEP")"
