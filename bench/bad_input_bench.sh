#!/bin/sh
# Bad and oversize request inputs, each sent by an account of its own to a
# fresh QbSyncServer (MaxOpenDocumentBytes 100 MiB, MaxRequestBytes 1 GiB)
# and to a fresh baseline server in the same run, on 1 core and on 4:
# broken chunked framing, bad and huge Content-Length values, oversize heads,
# deeply nested JSON, gzip garbage, gzip bombs (a JSON string of "a", and
# "[") inflating to just under and just over MaxRequestBytes as note writes,
# those of "a" also as document uploads (kept in a file), note writes of
# a 900 MiB string gzip-coded, of a 300 MiB string and of 64 MiB (honest),
# and two bombs at once from two accounts. Each line prints the statuses, the
# time to answer, the server's peak resident memory and its ratio to the
# ceiling (100 + 256 + 32 + 64 = 452 MiB), another user's login and note read
# after it, and PASS or FAIL (goal: 200 for the honest write, 413 or 503 for
# a well-formed body that is merely large, the refusals above for broken
# ones, never 500; peak within the ceiling; the other user's read 200). The
# server's lines add its peak and time over the baseline's.
#
# Run by hand from the repository root:
#   BASELINE=/path/to/old/QbSyncServer LOAD_CORES=0-3 bench/bad_input_bench.sh
# Environment: BASELINE (required), SERVER (default BUILD_DIR's, built),
# BUILD_DIR (build/release), MAKE_DOCUMENT (qb_make_document; default built
# in BUILD_DIR), CORE_SETS (the server's taskset lists apart by blanks,
# "4 4-7"), LOAD_CORES (the driver's, any when empty), ONLY (texts apart by
# commas: only the inputs whose name holds one), ANSWER_SECONDS (120), JOBS
# (3), BENCH_DIR (folder of the run's files, /tmp).
# Prerequisites (Debian): python3, taskset, and what the server's build needs.
set -eu

ROOT=$(cd "$(dirname "$0")/.." && pwd)
. "$ROOT/bench/bench_lib.sh"
BUILD_DIR=${BUILD_DIR:-$ROOT/build/release}
JOBS=${JOBS:-3}
BENCH_DIR=${BENCH_DIR:-/tmp}
export CORE_SETS=${CORE_SETS:-4 4-7}
: "${BASELINE:?set BASELINE to the baseline QbSyncServer}"

require_tools cmake python3 taskset
if [ -z "${SERVER:-}" ]; then
    build_release_server
    SERVER=$BUILD_DIR/server/QbSyncServer
fi
build_make_document "$BUILD_DIR"

make_driver_work_dir qb-bad-input
run_driver "$ROOT/bench/bad_input_bench.py" "$SERVER" "$MAKE_DOCUMENT" "$WORK" "$BASELINE"
