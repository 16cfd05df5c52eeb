# Shell functions the benchmark scripts share (sourced, not run).

# Installs the Debian packages $@ (as root, through apt-get) unless every
# program the caller names in NEED is there already.
install_missing() {
    missing=""
    for tool in $NEED; do
        command -v "$tool" >/dev/null 2>&1 || missing="$missing $tool"
    done
    [ -z "$missing" ] && return 0
    echo "== installing $* (missing:$missing)"
    if [ "$(id -u)" != 0 ]; then
        echo "missing:$missing; install $* (as root)" >&2
        exit 1
    fi
    { apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$@"; } >/dev/null ||
        { echo "could not install $*" >&2; exit 1; }
}

# Exits unless every program named in $@ is on the PATH.
require_tools() {
    for tool in "$@"; do
        command -v "$tool" >/dev/null 2>&1 || { echo "missing: $tool" >&2; exit 1; }
    done
}

# Builds the release QbSyncServer and qb_make_document in $BUILD_DIR (the
# tree of $ROOT, $JOBS jobs).
build_release_server() {
    echo "== building the release QbSyncServer and qb_make_document in $BUILD_DIR"
    cmake -S "$ROOT" -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Release -DQB_TESTS=ON >/dev/null
    cmake --build "$BUILD_DIR" --target QbSyncServer qb_make_document -j "$JOBS" >/dev/null
}

# Sets MAKE_DOCUMENT, unless it is set, to qb_make_document built from the
# tree of $ROOT in $1 ($JOBS jobs).
build_make_document() {
    [ -n "${MAKE_DOCUMENT:-}" ] && return 0
    echo "== building qb_make_document in $1"
    cmake -S "$ROOT" -B "$1" -DCMAKE_BUILD_TYPE=Release -DQB_TESTS=ON >/dev/null
    cmake --build "$1" --target qb_make_document -j "$JOBS" >/dev/null
    MAKE_DOCUMENT=$1/tests/e2e/qb_make_document
}

# Makes WORK, a new folder in $BENCH_DIR named after $1; at exit (an
# interrupt exits) the function $2 runs, which removes it.
make_work_dir_cleaned_by() {
    WORK=$(mktemp -d "$BENCH_DIR/$1.XXXXXX")
    trap "$2" EXIT
    trap 'exit 1' INT TERM
}

# Makes WORK, a new folder in $BENCH_DIR named after $1, for the Python
# driver run_driver starts; at exit the driver is stopped (it stops its own
# servers and clients on SIGTERM), then the folder goes.
make_driver_work_dir() {
    DRIVER=""
    make_work_dir_cleaned_by "$1" driver_work_dir_cleanup
}
driver_work_dir_cleanup() {
    if [ -n "$DRIVER" ]; then
        kill "$DRIVER" 2>/dev/null || true
        wait "$DRIVER" 2>/dev/null || true
    fi
    rm -rf "$WORK"
}

# Runs python3 with the arguments $@ (a driver and its arguments) on the
# cores $LOAD_CORES (any when empty), after a line of the machine's load,
# then as wait_driver.
run_driver() {
    echo "== machine load at the start: $(uptime)"
    # In the background so that an interrupt reaches the trap, which ends it.
    if [ -n "${LOAD_CORES:-}" ]; then
        taskset -c "$LOAD_CORES" python3 "$@" &
    else
        python3 "$@" &
    fi
    wait_driver
}

# Waits for the driver the caller has just started in the background, then
# prints the machine's load and exits with the driver's status.
wait_driver() {
    DRIVER=$!
    status=0
    wait "$DRIVER" || status=$?
    DRIVER=""
    echo "== machine load at the end: $(uptime)"
    exit "$status"
}

# Makes WORK, a new folder in $BENCH_DIR named after $1, removed at exit
# with the server of SYNC_PID (if any) stopped.
make_work_dir() {
    WORK=$(mktemp -d "$BENCH_DIR/$1.XXXXXX")
    SYNC_PID=""
    trap work_dir_cleanup EXIT INT TERM
}
work_dir_cleanup() {
    [ -n "$SYNC_PID" ] && kill "$SYNC_PID" 2>/dev/null || true
    wait 2>/dev/null || true
    rm -rf "$WORK"
}

# Makes WORK, a new folder in $BENCH_DIR named after $1, removed at exit
# with every process in PIDS stopped (stop_process); the script adds to PIDS
# what it starts.
make_pids_work_dir() {
    PIDS=""
    make_work_dir_cleaned_by "$1" pids_work_dir_cleanup
}
pids_work_dir_cleanup() {
    for pid in $PIDS; do stop_process "$pid"; done
    rm -rf "$WORK"
}

# A TCP port free on loopback at the time of the call.
free_port() {
    python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# Waits until something listens on the loopback port $1.
wait_port() {
    i=0
    while ! python3 -c "import socket; socket.create_connection(('127.0.0.1',$1),1)" 2>/dev/null; do
        i=$((i + 1))
        [ $i -gt 200 ] && { echo "nothing listens on $1" >&2; exit 1; }
        sleep 0.1
    done
}

# Writes $1/nginx.conf: nginx serving TLS with the PEM file $3 (key and
# certificate) on loopback port $2, in the foreground, with $4 workers and
# the location block(s) $5, each worker taking up to $6 connections (default
# 1024); its files stay under $1/nginx. No access log unless NGINX_ACCESS_LOG
# is set: "default" writes nginx's default one (every request, combined
# format) to $1/nginx/access.log.
write_nginx_conf() {
    mkdir -p "$1/nginx"
    cat > "$1/nginx.conf" <<CONF
daemon off;
worker_processes $4;
pid $1/nginx/nginx.pid;
error_log $1/nginx/error.log;
events { worker_connections ${6:-1024}; }
http {
    access_log $(if [ "${NGINX_ACCESS_LOG:-}" = default ]; then echo "$1/nginx/access.log"; else echo off; fi);
    client_body_temp_path $1/nginx/body;
    proxy_temp_path $1/nginx/proxy;
    fastcgi_temp_path $1/nginx/fastcgi;
    uwsgi_temp_path $1/nginx/uwsgi;
    scgi_temp_path $1/nginx/scgi;
    keepalive_requests 100000000;
    server {
        listen 127.0.0.1:$2 ssl;
        ssl_certificate $3;
        ssl_certificate_key $3;
        ssl_protocols TLSv1 TLSv1.1 TLSv1.2 TLSv1.3;
        ssl_session_cache shared:SSL:10m;
        $5
    }
}
CONF
}

# Clock ticks of user and system time the given processes have used so far
# (every thread, ended ones included).
cpu_ticks() {
    total=0
    for pid in "$@"; do
        t=$(awk '{ sub(/.*\) /, ""); print $12 + $13 }' "/proc/$pid/stat" 2>/dev/null || echo 0)
        total=$((total + t))
    done
    echo "$total"
}

# "<thread name> <CPU ticks>" lines, one per thread of process $1 (its main
# thread named "main").
thread_ticks() {
    for task in /proc/"$1"/task/*; do
        name=$(cat "$task/comm" 2>/dev/null) || continue
        [ "${task##*/}" = "$1" ] && name=main
        echo "$name $(awk '{ sub(/.*\) /, ""); print $12 + $13 }' "$task/stat" 2>/dev/null || echo 0)"
    done
}

# Resident memory of the given processes in KB (VmRSS), summed.
rss_kb() {
    total=0
    for pid in "$@"; do
        k=$(awk '/^VmRSS:/ { print $2 }' "/proc/$pid/status" 2>/dev/null || echo 0)
        total=$((total + ${k:-0}))
    done
    echo "$total"
}

# Anonymous resident memory of the given processes in KB (RssAnon: heap,
# stacks and other memory of their own, without mapped files), summed. It
# does not move when other processes map or drop the libraries these share
# with them, as RSS and USS do.
anon_kb() {
    total=0
    for pid in "$@"; do
        k=$(awk '/^RssAnon:/ { print $2 }' "/proc/$pid/status" 2>/dev/null || echo 0)
        total=$((total + ${k:-0}))
    done
    echo "$total"
}

# The median of the numbers given as arguments.
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

# $1 / $2 with two decimals ("n/a" when $2 is not above zero).
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }

# Starts QbSyncServer ($SERVER) on the cores $SERVER_CORES with a new home
# $1, its default settings and the certificate and key of the PEM file $2;
# its console goes through a pipe to a reader on the cores $LOAD_CORES that
# keeps the last lines in $1/console.log (as under systemd, the console
# costs the server what writing to a pipe costs). Sets SYNC_PORT and
# SYNC_PID and adds both processes to PIDS. The password of "admin" is
# "bench" (bench_api.py logs in with it). $3, when given, is added to
# "sync_server.ini" (more sections).
start_server() {
    mkdir -p "$1/.quillbox"
    printf '[Security]\nDefaultAdminHash=%s\nCertificatePath=%s\nCertificatePassword=\n%s\n' \
        "$(printf 'admin:bench' | sha256sum | cut -c1-64)" "$2" "${3:-}" \
        > "$1/.quillbox/sync_server.ini"
    mkfifo "$1/console"
    taskset -c "$LOAD_CORES" tail -n 100 < "$1/console" > "$1/console.log" &
    PIDS="$PIDS $!"
    SYNC_PORT=$(free_port)
    QUILLBOXPRO_HOME="$1" taskset -c "$SERVER_CORES" "$SERVER" --port "$SYNC_PORT" \
        > "$1/console" 2>&1 &
    SYNC_PID=$!
    PIDS="$PIDS $SYNC_PID"
    wait_port "$SYNC_PORT"
}

# Ends the process $1 (one started by the script), waits for it and takes
# it out of PIDS. A SIGTERM that arrives between the fork of a background
# command and its exec is lost, so a process still running after a second
# gets another; one still running after 30 s is killed.
stop_process() {
    kill "$1" 2>/dev/null || true
    tries=0
    while [ -e "/proc/$1" ] &&
        [ "$(awk '{ sub(/.*\) /, ""); print $1 }' "/proc/$1/stat" 2>/dev/null)" != Z ]; do
        tries=$((tries + 1))
        if [ $tries -eq 10 ]; then
            kill "$1" 2>/dev/null || true
        elif [ $tries -eq 300 ]; then
            kill -9 "$1" 2>/dev/null || true
        fi
        sleep 0.1
    done
    wait "$1" 2>/dev/null || true
    PIDS=$(echo " $PIDS " | sed "s/ $1 / /")
}

# Fails the benchmark, with the last lines of its console, when the server
# started by start_server with the home $1 (its id $2, default SYNC_PID) has
# ended.
server_alive() {
    kill -0 "${2:-$SYNC_PID}" 2>/dev/null || {
        echo "QbSyncServer died; its last lines:" >&2
        sleep 1
        cat "$1/console.log" >&2 2>/dev/null || true
        exit 1
    }
}
