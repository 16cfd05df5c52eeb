#!/bin/sh
# Another user beside an attacker: a login plus a note read (a new TLS
# connection, "/login", "/document/note" on a NOTES-note ".qbd", close)
# timed on an idle QbSyncServer and during each attack on the same server,
# the median of SAMPLES each; the ratio is printed (goal <= 3x). Attacks:
# 1. 15 uploads of one user that trickle a byte every 2 s;
# 2. one "/document/note" body of 270 MiB, 262 MiB sent at once and then a
#    byte every 2 s;
# 3. 4,100 TCP connections that each send the byte 0x16 and nothing more,
#    each opened again as soon as the server closes it;
# 4. the same with 300 connections, the server under a file limit of 256;
# 5. 1,500 "/document/tree" requests of one user kept outstanding, each on a
#    connection of its own and sent again as soon as it is answered, over 15
#    copies of a 20,000-note ".qbd", from 4 client processes (the samples
#    start once every request has been answered once); the rate of trees
#    answered while sampled, and the requests refused and connections the
#    server closed during the whole attack are printed beside the ratio;
# 6. 4,300 TLS connections from one address that each send
#    "POST /login HTTP/1.1\r\n" and nothing more, opened again when closed;
# 7. 4,400 anonymous TLS connections that each send one "/ping" (answered
#    401) and stay idle, beside a logged-in user's idle kept-alive
#    connection, whose next request after the samples is printed;
# 8. rounds of 20 requests parked on a TREE_NOTES-note ".qbd" whose peers
#    reset while the same user uploads that document again;
# 9. one login of a third user replayed for REPLAY_SECONDS (60) from
#    ATTACK_PROCESSES processes, 50 logins to a write on kept-alive
#    connections; every 5 s the logins made, that user's live sessions
#    (found by "/ping") and the server's resident memory are printed, and
#    the memory again 10 s after the logins stop.
# 10. one user reading, over and over, a note of one letter and 400,000
#    empty anchors in each of 5 documents of its own, on 5 connections (the
#    note's text is short, but its reply takes long to write: it must run on
#    the workers, under the user's share, not on the loops);
# 11. 20 such documents opened from 4 connections at once, twice over,
#    under MaxOpenDocumentBytes of 100 MiB: printed are the server's
#    resident memory afterwards and at its peak against the bound (goal:
#    RSS <= bound + 64 MiB), what the opens were answered, how many
#    documents were closed to make room, and the other user's login plus
#    read afterwards.
# 12. one user's 4,096 connections from 249 addresses (127.0.0.2-250), each
#    sending "/ping" with the user's session right after its handshake, and
#    then 220 new ones a second (the table of 4,096 full: a file limit of
#    16,384); the user's rate of new connections is printed;
# 13. the same from 8 addresses;
# 14. a table of 118 places (a file limit of 600): one user keeps 59
#    "/document/tree" requests outstanding (as in 5) and 318 connections
#    like those of 12, each opened again as soon as the server ends it;
# 15. GZIP_BODIES (30) connections of one user that each send
#    "/document/tree" a gzip JSON body of 16 KB that inflates to 16 MiB
#    (the selector, then spaces), again as soon as it is answered;
# 16. the same to "/document/note";
# 17. a third user's login replayed on a kept-alive connection from each of
#    249 addresses, 50 logins a write, the next write once they are
#    answered;
# 18. failed logins whose user names are 60 KB long, one at a time on each
#    of 1,000 kept-alive connections from 4 addresses;
#    for 17 and 18 the ratios of the login alone (goal <= 5x), of the read
#    right after it, and of a second read on that connection, which the
#    server counts as the user's from the first (goal <= 3x), are printed
#    too;
# 19. bursts of HELLO_BURST (1,000) TCP connections at once from each of
#    ATTACK_PROCESSES processes, from 249 addresses, each sending a TLS
#    ClientHello and closed once the server answers it, HELLO_PAUSE (1 s)
#    between a process's bursts; printed are the SYNs the kernel dropped
#    at listeners meanwhile (ListenDrops and ListenOverflows of
#    /proc/net/netstat: the whole machine's) and the other user's slowest
#    login plus read (a dropped SYN is retried after 1 s).
# Every case prints the processor cores the server used while sampled.
# The samples of an attack are taken within the 30 s before its trickles
# fall below the minimum body rate.
#
# Run by hand from the repository root: bench/attack_connections_bench.sh
# Prerequisites (Debian): python3, and what the server's build needs.
# Environment: SAMPLES (15), NOTES (1000), SERVER_CORES and LOAD_CORES
# (taskset core lists for the server and for this script's clients; empty,
# the default: no pinning), ATTACK_CORES and VICTIM_CORES (taskset lists of
# the attacks' own processes, and of the process that times the other user
# and runs the attacks made of threads; set them instead of LOAD_CORES to
# give each its own cores), OUTSTANDING (1500), COPIES (15), TREE_NOTES
# (20000) and ATTACK_PROCESSES (4, the client processes of attacks 5, 9 and
# 12 to 19), GZIP_BODIES (30), HELLO_BURST (1000), HELLO_PAUSE (1),
# REPLAY_SECONDS (60), ONLY
# (texts apart by commas: only the attacks whose printed name holds one
# run), SPACING (seconds between samples, 0.5), ANCHORS (400000),
# ANCHOR_COPIES (5), ANCHOR_DOCUMENTS (20), ANCHOR_BOUND_MIB (100) and
# ANCHOR_ROUNDS (2) for attacks 9 and 10, SOURCE_DIR (the tree to
# build, default this one), BUILD_DIR (default SOURCE_DIR/build/bench), SERVER (the server
# program, default the one built there), JOBS (build jobs, 3), BENCH_DIR
# (folder of the run's files, /tmp).
set -eu

ROOT=$(cd "$(dirname "$0")/.." && pwd)
SOURCE_DIR=${SOURCE_DIR:-$ROOT}
BUILD_DIR=${BUILD_DIR:-$SOURCE_DIR/build/bench}
SERVER=${SERVER:-$BUILD_DIR/server/QbSyncServer}
JOBS=${JOBS:-3}
BENCH_DIR=${BENCH_DIR:-/tmp}
LOAD_CORES=${LOAD_CORES:-}
export SAMPLES=${SAMPLES:-15} NOTES=${NOTES:-1000} SERVER_CORES=${SERVER_CORES:-}

for tool in cmake python3 taskset; do
    command -v "$tool" >/dev/null 2>&1 || { echo "missing: $tool" >&2; exit 1; }
done
# The floods' 4,100 connections and the script's own files; attacks 12 and
# 13 give the server a limit of 16,384.
if [ "$(ulimit -n)" != unlimited ] && [ "$(ulimit -n)" -lt 16384 ]; then
    ulimit -n 16384 2>/dev/null || ulimit -n 8192 ||
        { echo "cannot raise the open-file limit to 8192" >&2; exit 1; }
fi

echo "== building QbSyncServer and qb_make_document in $BUILD_DIR"
cmake -S "$SOURCE_DIR" -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Release -DQB_TESTS=ON >/dev/null
cmake --build "$BUILD_DIR" --target QbSyncServer qb_make_document -j "$JOBS" >/dev/null

WORK=$(mktemp -d "$BENCH_DIR/qb-attacks.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
trap 'exit 1' INT TERM

echo "== machine load at the start: $(uptime)"
if [ -n "$LOAD_CORES" ]; then
    taskset -c "$LOAD_CORES" python3 "$ROOT/bench/attack_connections_bench.py" "$SERVER" \
        "$BUILD_DIR/tests/e2e/qb_make_document" "$WORK"
else
    python3 "$ROOT/bench/attack_connections_bench.py" "$SERVER" \
        "$BUILD_DIR/tests/e2e/qb_make_document" "$WORK"
fi
echo "== machine load at the end: $(uptime)"
