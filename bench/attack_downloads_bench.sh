#!/bin/sh
# Unread downloads against QbSyncServer (release build): DOWNLOADS clients
# each ask for the gzip download of one DOC_MB MiB ".qbdb" and never read
# the reply, ROUNDS times. Meanwhile another user logs in and reads a note
# of a small ".qbd" (a new connection: TLS handshake, "/login",
# "/document/note"); the peer is the same user's login and note read on the
# idle server, in the same run. Printed:
# - the other user's latency during the attack (worst and median of the
#   samples taken while the downloads' replies were being made) against the
#   idle server's median: goal 3x or less; beside it the same during one
#   download alone (its copy and coding on one worker, no download waiting
#   for the document);
# - the peak of the temporary bytes the server holds for replies (its open
#   files in the store's "temp" folder, from /proc/PID/fd, sampled every
#   few milliseconds) against the document's size: goal 2x or less;
# - the server's own account of each copy and coding (its log).
# The document is note text (lines of words) in attachments, so it
# compresses as notes do.
#
# Run by hand from the repository root: bench/attack_downloads_bench.sh
# Prerequisites (Debian): python3, and what the server's build needs.
# Environment: DOC_MB (96), DOWNLOADS (30), IDLE_SAMPLES (20), ROUNDS (3),
# BUILD_DIR (default build/bench), JOBS (build jobs, 3), BENCH_DIR (folder
# of the run's files, /tmp; the server's store lies there).
set -eu

ROOT=$(cd "$(dirname "$0")/.." && pwd)
. "$ROOT/bench/bench_lib.sh"
BUILD_DIR=${BUILD_DIR:-$ROOT/build/bench}
DOC_MB=${DOC_MB:-96}
DOWNLOADS=${DOWNLOADS:-30}
IDLE_SAMPLES=${IDLE_SAMPLES:-20}
ROUNDS=${ROUNDS:-3}
JOBS=${JOBS:-3}
BENCH_DIR=${BENCH_DIR:-/tmp}

require_tools cmake python3
build_release_server
make_work_dir qb-download-bench

"$BUILD_DIR/tests/e2e/qb_make_document" "$WORK/doc.qbdb" 20
"$BUILD_DIR/tests/e2e/qb_make_document" "$WORK/small.qbd" 20

SYNC_PORT=$(free_port)
SYNC_HOME="$WORK/home"
mkdir -p "$SYNC_HOME/.quillbox"
ADMIN_HASH=$(printf 'admin:bench' | sha256sum | cut -c1-64)
printf '[Security]\nDefaultAdminHash=%s\n[Logging]\nLogScreenLevel=5\n' "$ADMIN_HASH" \
    > "$SYNC_HOME/.quillbox/sync_server.ini"
QUILLBOXPRO_HOME="$SYNC_HOME" "$BUILD_DIR/server/QbSyncServer" --port "$SYNC_PORT" \
    > "$WORK/server.log" 2>&1 &
SYNC_PID=$!
wait_port "$SYNC_PORT"
echo "== machine load: $(uptime)"

python3 - "$ROOT/bench" "$SYNC_PORT" "$SYNC_PID" "$SYNC_HOME/.quillbox/sync/temp" "$WORK" \
    "$DOC_MB" "$DOWNLOADS" "$IDLE_SAMPLES" "$ROUNDS" <<'PY'
import base64, hashlib, json, os, socket, ssl, statistics, sys, threading, time
sys.path.insert(0, sys.argv[1])
from bench_api import Api, fail
port, pid, temp_dir, work = int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], sys.argv[5]
doc_mb, downloads, idle_samples, rounds = (int(a) for a in sys.argv[6:10])

admin = Api(port)
session = admin.login()
reader_hash = hashlib.sha256(b"reader:reader").hexdigest()
admin.call("/user/create", {"user": "reader", "hash": reader_hash})
small = admin.store("small.qbd", work + "/small.qbd")
note = admin.tree(small)["notes"][0]["id"]
doc = admin.store("doc.qbdb", work + "/doc.qbdb")
target = admin.tree(doc)["notes"][0]["id"]
# Attachments of note text, 16 MiB each, until the document has DOC_MB MiB.
words = b"the quick brown fox jumps over the lazy dog while notes keep in step "
text = b"".join(b"%d %s\n" % (i, words[i % 40:]) for i in range(16 << 20 >> 5))[: 16 << 20]
pos = 0
while pos * 16 < doc_mb:
    admin.call("/document/note/attachment/create", {
        "id": doc, "password": "", "note": target, "pos": pos, "title": "a%d.txt" % pos,
        "created": 1700000000, "size": len(text), "hash": "h",
        "data": base64.b64encode(text).decode()})
    pos += 1
admin.call("/document/download", {"id": doc})  # closes the document
store = os.path.dirname(temp_dir)
size = max(os.path.getsize(os.path.join(store, n)) for n in os.listdir(store) if n.endswith(".qbdb"))

ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
ctx.check_hostname = False
ctx.verify_mode = ssl.CERT_NONE

def request(tls, method, path, body, headers=""):
    tls.sendall(("%s %s HTTP/1.1\r\n%sContent-Length: %d\r\n\r\n" % (method, path, headers, len(body))).encode() + body)
    data = bytearray()
    while b"\r\n\r\n" not in data:
        piece = tls.recv(65536)
        if not piece:
            raise ConnectionError("closed")
        data += piece
    head, _, rest = data.partition(b"\r\n\r\n")
    length = int([l.split(b":")[1] for l in head.split(b"\r\n") if l.lower().startswith(b"content-length:")][0])
    while len(rest) < length:
        piece = tls.recv(65536)
        if not piece:
            raise ConnectionError("closed")
        rest += piece
    return int(head.split(b" ")[1]), head

def other_user():
    """A new connection: login as "reader", then one note read; seconds."""
    start = time.monotonic()
    tls = ctx.wrap_socket(socket.create_connection(("127.0.0.1", port), timeout=120))
    try:
        nonce = os.urandom(32).hex()
        auth = hashlib.sha256(("reader:%s:%s" % (reader_hash, nonce)).encode()).hexdigest()
        status, head = request(tls, "POST", "/login", json.dumps(
            {"user": "reader", "nonce": nonce, "auth": auth, "protocol": "2"}).encode())
        if status != 200:
            fail("login answered %d" % status)
        sid = [l.split(b"session=")[1] for l in head.split(b"\r\n") if l.startswith(b"Auth:")][0].decode()
        status, _ = request(tls, "POST", "/document/note", json.dumps(
            {"id": small, "password": "", "note": note}).encode(), "Auth: session=%s\r\n" % sid)
        if status != 200:
            fail("note read answered %d" % status)
    finally:
        tls.close()
    return time.monotonic() - start

def temporary_bytes():
    total = 0
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            if os.readlink("/proc/%d/fd/%s" % (pid, fd)).startswith(temp_dir + "/"):
                total += os.stat("/proc/%d/fd/%s" % (pid, fd)).st_size
        except OSError:
            pass
    return total

idle = [other_user() for _ in range(idle_samples)]

peak = [0]
stop = threading.Event()
def watch():
    while not stop.is_set():
        peak[0] = max(peak[0], temporary_bytes())
        time.sleep(0.002)
watcher = threading.Thread(target=watch)
watcher.start()

# The attack, ROUNDS times: every request sent, no reply read. Whether the
# replies have been made is seen from the server's log (the download's
# "Loaded document contents" line at level 5). Between rounds the sockets close, the replies end and
# their files go, so each round copies and codes the document anew.
log_path = work + "/server.log"

def attack(count):
    """One round of |count| unread downloads: the other user's latencies
    while the replies were made, and how long making them took."""
    replies_before = open(log_path, "rb").read().count(b"Loaded document contents")
    sockets = []
    for _ in range(count):
        tls = ctx.wrap_socket(socket.create_connection(("127.0.0.1", port), timeout=600))
        body = ('{"id":%d}' % doc).encode()
        tls.sendall(("POST /document/download HTTP/1.1\r\nAuth: session=%s\r\nAccept-Encoding: gzip\r\n"
                     "Content-Length: %d\r\n\r\n" % (session, len(body))).encode() + body)
        sockets.append(tls)
    started = time.monotonic()
    samples = []
    while True:
        samples.append(other_user())
        made = open(log_path, "rb").read().count(b"Loaded document contents") - replies_before
        if made >= count or time.monotonic() - started > 300:
            break
    seconds = time.monotonic() - started
    for tls in sockets:
        tls.close()
    deadline = time.monotonic() + 120
    while temporary_bytes() > 0 and time.monotonic() < deadline:
        time.sleep(0.05)
    return samples, seconds

# One download alone first: its copy and coding take one worker, and no
# other download waits for the document.
alone = []
for _ in range(rounds):
    alone += attack(1)[0]
peak[0] = 0
during, made_seconds = [], []
for _ in range(rounds):
    samples, seconds = attack(downloads)
    during += samples
    made_seconds.append(seconds)
stop.set()
watcher.join()

idle_ms = statistics.median(idle) * 1000
worst_ms, median_ms = max(during) * 1000, statistics.median(during) * 1000
print("document: %.1f MiB .qbdb; %d rounds of %d unread gzip downloads, made in %s s"
      % (size / 2**20, rounds, downloads, ", ".join("%.2f" % t for t in made_seconds)))
print("%-52s %10s" % ("another user's login + note read", "ms"))
print("%-52s %10.1f" % ("idle server (median of %d)" % len(idle), idle_ms))
print("%-52s %10.1f" % ("during one download alone, worst (of %d)" % len(alone), max(alone) * 1000))
print("%-52s %10.1f" % ("during one download alone, median", statistics.median(alone) * 1000))
print("%-52s %10.1f" % ("during the downloads, worst (of %d)" % len(during), worst_ms))
print("%-52s %10.1f" % ("during the downloads, median", median_ms))
print("worst during / idle: %.2f (goal: 3 or less)" % (worst_ms / idle_ms))
print("peak temporary bytes: %d = %.2fx the document's size (goal: 2 or less)" % (peak[0], peak[0] / size))
PY

echo "== where the time went (the server's log)"
grep -E "Download copy|gzip coding" "$WORK/server.log" | sed 's/^/   /' | tail -n "$((2 * ROUNDS))"
echo "== machine load: $(uptime)"
kill -0 "$SYNC_PID" 2>/dev/null || { echo "QbSyncServer died during the benchmark" >&2; exit 1; }
