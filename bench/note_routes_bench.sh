#!/bin/sh
# Note routes of QbSyncServer on a 10000-note document stored as ".qbd" and
# as ".qbdb": "/document/note" (read one note as HTML) and
# "/document/note/write" (write one note and save the document), one client
# on one kept-alive connection (wrk -c 1), 100 different notes in turn.
# The peer of the ".qbdb" write is SQLite itself in the same run: one
# UPDATE of a note's text and hashes and its COMMIT, synchronous FULL, on a
# copy of the same file in the same folder (sqlite_update_peer.cpp). The
# ratio printed is (microseconds per note write) / (microseconds per
# UPDATE + COMMIT); the goal is 2 or less.
# Run by hand from the repository root: bench/note_routes_bench.sh
# Environment: DURATION (seconds per workload, default 10), NOTES (default
# 10000), BUILD_DIR (default build/bench), JOBS (default 3), BENCH_DIR
# (folder of the server's data and the peer's file, default /tmp).
set -eu

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD_DIR=${BUILD_DIR:-$ROOT/build/bench}
DURATION=${DURATION:-10}
NOTES=${NOTES:-10000}
JOBS=${JOBS:-3}
BENCH_DIR=${BENCH_DIR:-/tmp}

for tool in cmake g++ wrk curl python3; do
    command -v "$tool" >/dev/null 2>&1 || { echo "missing: $tool" >&2; exit 1; }
done

echo "== building the release QbSyncServer and qb_make_document in $BUILD_DIR"
cmake -S "$ROOT" -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Release -DQB_TESTS=ON >/dev/null
cmake --build "$BUILD_DIR" --target QbSyncServer qb_make_document -j "$JOBS" >/dev/null

WORK=$(mktemp -d "$BENCH_DIR/qb-note-bench.XXXXXX")
SYNC_PID=""
cleanup() {
    [ -n "$SYNC_PID" ] && kill "$SYNC_PID" 2>/dev/null || true
    wait 2>/dev/null || true
    rm -rf "$WORK"
}
trap cleanup EXIT INT TERM

g++ -std=c++20 -O2 "$ROOT/bench/sqlite_update_peer.cpp" -lsqlite3 -o "$WORK/sqlite_update_peer"
echo "== making two $NOTES-note documents"
"$BUILD_DIR/tests/e2e/qb_make_document" "$WORK/doc.qbd" "$NOTES"
"$BUILD_DIR/tests/e2e/qb_make_document" "$WORK/doc.qbdb" "$NOTES"
cp "$WORK/doc.qbdb" "$WORK/peer.qbdb"

. "$ROOT/bench/bench_lib.sh"

SYNC_PORT=$(free_port)
SYNC_HOME="$WORK/home"
mkdir -p "$SYNC_HOME/.quillbox"
ADMIN_HASH=$(printf 'admin:bench' | sha256sum | cut -c1-64)
printf '[Security]\nDefaultAdminHash=%s\n[Logging]\nLogScreenLevel=2\n' "$ADMIN_HASH" \
    > "$SYNC_HOME/.quillbox/sync_server.ini"
QUILLBOXPRO_HOME="$SYNC_HOME" "$BUILD_DIR/server/QbSyncServer" --port "$SYNC_PORT" \
    > "$WORK/server.log" 2>&1 &
SYNC_PID=$!
wait_port "$SYNC_PORT"

NONCE=$(head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n')
AUTH=$(printf 'admin:%s:%s' "$ADMIN_HASH" "$NONCE" | sha256sum | cut -c1-64)
SESSION=$(curl -sk -D - -o /dev/null -X POST \
    --data "{\"user\":\"admin\",\"nonce\":\"$NONCE\",\"auth\":\"$AUTH\",\"protocol\":\"2\"}" \
    "https://127.0.0.1:$SYNC_PORT/login" | tr -d '\r' | awk -F'session=' '/^Auth:/ { print $2 }')
[ ${#SESSION} -eq 64 ] || { echo "login to QbSyncServer failed" >&2; exit 1; }

# Stores both documents and writes one wrk script per workload: the bodies
# of 100 requests naming 100 different notes (write bodies carry the note's
# HTML with its text changed).
python3 - "$SYNC_PORT" "$SESSION" "$WORK" <<'PY'
import http.client, json, ssl, sys
port, session, work = int(sys.argv[1]), sys.argv[2], sys.argv[3]
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
ctx.check_hostname = False
ctx.verify_mode = ssl.CERT_NONE
conn = http.client.HTTPSConnection("127.0.0.1", port, context=ctx)
def post(path, body, method="POST"):
    if not isinstance(body, bytes):
        body = json.dumps(body).encode()
    conn.request(method, path, body, {"Auth": "session=" + session})
    reply = conn.getresponse()
    data = reply.read()
    if reply.status not in (200, 201):
        sys.exit("%s answered %d" % (path, reply.status))
    return data
def lua(name, bodies):
    with open("%s/%s.lua" % (work, name), "w") as f:
        f.write('wrk.method = "POST"\nwrk.headers["Auth"] = "session=%s"\nlocal bodies = {\n' % session)
        for body in bodies:
            f.write("[==[%s]==],\n" % body)
        f.write("}\nlocal i = 0\nrequest = function()\n  i = i % #bodies + 1\n"
                "  return wrk.format(nil, nil, nil, bodies[i])\nend\n")
for ext in ("qbd", "qbdb"):
    doc_id = json.loads(post("/document/create", {"name": "doc." + ext, "uid": ext, "title": ext}))["id"]
    with open("%s/doc.%s" % (work, ext), "rb") as f:
        post("/document/upload/%d" % doc_id, f.read(), "PUT")
    tree = json.loads(post("/document/tree", {"id": doc_id, "password": ""}))
    notes = [n for n in tree["notes"]][:: max(1, len(tree["notes"]) // 100)][:100]
    reads, writes = [], []
    for n in notes:
        sel = {"id": doc_id, "password": "", "note": n["id"]}
        reads.append(json.dumps(sel))
        html = post("/document/note", sel).decode()
        number = n["title"].split()[-1]
        data = html.replace("Text of note %s." % number, "Changed text of note %s." % number)
        writes.append(json.dumps(dict(sel, data=data)))
    lua("read_" + ext, reads)
    lua("write_" + ext, writes)
PY

# Requests per second of one wrk run with one connection; a reply other than
# 2xx fails the benchmark.
rate() {
    out=$(wrk -t 1 -c 1 -d "${DURATION}s" -s "$WORK/$1.lua" "https://127.0.0.1:$SYNC_PORT/document/$2")
    if echo "$out" | grep -q "Non-2xx"; then echo "$out" >&2; exit 1; fi
    echo "$out" | awk '/^Requests\/sec:/ { print $2 }'
}
us() { awk -v r="$1" 'BEGIN { printf "%.0f", 1e6 / r }'; }

echo "== one client, ${DURATION}s per workload, $NOTES notes"
printf '%-36s %12s %12s\n' "" "requests/s" "us/request"
for ext in qbd qbdb; do
    r=$(rate "read_$ext" note); printf '%-36s %12s %12s\n' "/document/note (.$ext)" "$r" "$(us "$r")"
    r=$(rate "write_$ext" note/write); printf '%-36s %12s %12s\n' "/document/note/write (.$ext)" "$r" "$(us "$r")"
    [ "$ext" = qbdb ] && WRITE_US=$(us "$r")
done
PEER_US=$("$WORK/sqlite_update_peer" "$WORK/peer.qbdb" 2000)
printf '%-36s %12s %12s\n' "peer: SQLite UPDATE + COMMIT" "" "$PEER_US"
printf 'note write (.qbdb) / (UPDATE + COMMIT): %s (goal: 2 or less)\n' \
    "$(awk -v a="$WRITE_US" -v b="$PEER_US" 'BEGIN { printf "%.2f", a / b }')"
kill -0 "$SYNC_PID" 2>/dev/null || { echo "QbSyncServer died during the benchmark" >&2; exit 1; }
