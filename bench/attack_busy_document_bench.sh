#!/bin/sh
# A busy document against the rest of the server: 20 requests for one
# stored ".qbd" whose first load takes seconds (NOTES notes), sent at once,
# while another user logs in and reads a note of a small document. The
# other user's login plus note read is timed during the attack and on the
# same server idle, in the same run; the ratio printed is attack / idle,
# and the goal is 3 or less. Each round stores the slow document afresh, so
# its first load is always ahead.
# Run by hand from the repository root: bench/attack_busy_document_bench.sh
# Environment: NOTES (default 300000), ROUNDS (default 5), BUILD_DIR
# (default build/bench), JOBS (default 3), BENCH_DIR (default /tmp).
set -eu

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD_DIR=${BUILD_DIR:-$ROOT/build/bench}
NOTES=${NOTES:-300000}
ROUNDS=${ROUNDS:-5}
JOBS=${JOBS:-3}
BENCH_DIR=${BENCH_DIR:-/tmp}

. "$ROOT/bench/bench_lib.sh"
require_tools cmake python3
build_release_server
make_work_dir qb-busy-bench

echo "== making a $NOTES-note document and a 20-note one"
"$BUILD_DIR/tests/e2e/qb_make_document" "$WORK/slow.qbd" "$NOTES"
"$BUILD_DIR/tests/e2e/qb_make_document" "$WORK/small.qbd" 20

SYNC_PORT=$(free_port)
SYNC_HOME="$WORK/home"
mkdir -p "$SYNC_HOME/.quillbox"
ADMIN_HASH=$(printf 'admin:bench' | sha256sum | cut -c1-64)
# Level 4: the bench counts the requests that reached their handlers.
printf '[Security]\nDefaultAdminHash=%s\n[Logging]\nLogScreenLevel=4\n' "$ADMIN_HASH" \
    > "$SYNC_HOME/.quillbox/sync_server.ini"
QUILLBOXPRO_HOME="$SYNC_HOME" "$BUILD_DIR/server/QbSyncServer" --port "$SYNC_PORT" \
    > "$WORK/server.log" 2>&1 &
SYNC_PID=$!
wait_port "$SYNC_PORT"

PYTHONPATH="$ROOT/bench" python3 - "$SYNC_PORT" "$WORK" "$ROUNDS" <<'PY'
import hashlib, json, os, statistics, sys, threading, time
from bench_api import Api, fail

port, work, rounds = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
log_path = os.path.join(work, "server.log")
WAITING, WORKERS = 20, 15

admin = Api(port)
admin.login()
other_hash = hashlib.sha256(b"other:other").hexdigest()
admin.call("/user/create", {"user": "other", "hash": other_hash})
small = admin.store("small.qbd", os.path.join(work, "small.qbd"))
note = admin.tree(small)["notes"][5]["id"]


def login_and_read():
    """Seconds for a new connection's login of "other" and a note read."""
    start = time.monotonic()
    api = Api(port)
    nonce = os.urandom(32).hex()
    auth = hashlib.sha256(("other:%s:%s" % (other_hash, nonce)).encode()).hexdigest()
    api.conn.request("POST", "/login", json.dumps(
        {"user": "other", "nonce": nonce, "auth": auth, "protocol": "2"}))
    reply = api.conn.getresponse()
    reply.read()
    if reply.status != 200:
        fail("login answered %d" % reply.status)
    api.session = reply.getheader("Auth")[len("session="):]
    api.call("/document/note", {"id": small, "password": "", "note": note})
    api.conn.close()
    return time.monotonic() - start


def reached(count_before):
    with open(log_path, "rb") as f:
        return f.read().decode("utf-8", "replace").count("POST /document/properties") - count_before


idle, attacked, loads = [], [], []
for _ in range(rounds):
    idle.append(login_and_read())
    slow = admin.store("slow.qbd", os.path.join(work, "slow.qbd"))
    before = reached(0)
    done = []

    def read_slow():
        api = Api(port)
        api.session = admin.session
        api.call("/document/properties", {"id": slow, "password": ""})
        done.append(time.monotonic())

    start = time.monotonic()
    crowd = [threading.Thread(target=read_slow) for _ in range(WAITING)]
    for t in crowd:
        t.start()
    while reached(before) < WORKERS:
        if time.monotonic() - start > 600:
            fail("the requests never reached the server")
        time.sleep(0.01)
    attacked.append(login_and_read())
    other_done = time.monotonic()
    for t in crowd:
        t.join()
    loads.append(min(done) - start)
    if other_done > min(done):
        print("note: the slow load ended before the other user was served", flush=True)
    admin.call("/document/delete", {"id": slow})

print("slow document's first load: %.2f s (median)" % statistics.median(loads))
print("login + note read, idle server:   %.1f ms (median of %d)" % (statistics.median(idle) * 1000, rounds))
print("login + note read, during attack: %.1f ms (median of %d)" % (statistics.median(attacked) * 1000, rounds))
print("ratio attack / idle: %.2f (goal <= 3)" % (statistics.median(attacked) / statistics.median(idle)))
PY
