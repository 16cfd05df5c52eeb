#!/bin/bash
# The load check that changes to net/ or server/ pass before they stop: two
# fresh clones of one commit run the whole test suite as CI does (.ci/run,
# i.e. `make test`: the unit programs and the end-to-end suites under ctest
# -j at the core count, the memory test, the style check) both at the same
# time, beside HOGS busy processes, ROUNDS times. Every test bound must hold
# on such a loaded machine.
#
# Usage: scripts/load_check.sh [COMMIT]     (default: HEAD of this repository)
# Settings (environment):
#   HOGS=n        CPU-bound processes running beside the suites (default 0)
#   ROUNDS=n      rounds of the two suites at once (default 1)
#   BUILD_JOBS=n  compile jobs of each clone's build, made once before the
#                 rounds (both clones at once; default: the core count). The
#                 rounds' own builds then have nothing left to do, so both
#                 suites' tests start together.
#   WORK=dir      scratch folder (default: a new one under ${TMPDIR:-/tmp});
#                 its logs stay, the clones are removed unless KEEP=1.
# Prints pass/fail for each clone and round, the failed tests and the ten
# slowest tests of each run; exits 1 when any run failed.
set -u

ROOT=$(cd "$(dirname "$0")/.." && pwd)
COMMIT=$(git -C "$ROOT" rev-parse --verify "${1:-HEAD}^{commit}") || exit 2
HOGS=${HOGS:-0}
ROUNDS=${ROUNDS:-1}
BUILD_JOBS=${BUILD_JOBS:-$(nproc)}
KEEP=${KEEP:-0}
WORK=${WORK:-$(mktemp -d "${TMPDIR:-/tmp}/qb_load_check.XXXXXX")}
CLONES="a b"
mkdir -p "$WORK/logs" || exit 2
LOGS=$WORK/logs

hog_pids=""
run_pids=""  # each leads a process group of its own (setsid)
# Ends what this script started (the hogs by process id, the builds and
# suites by their group), whatever ends the script.
cleanup() {
    for pid in $hog_pids; do
        kill "$pid" 2>/dev/null
    done
    for pid in $run_pids; do
        kill -- "-$pid" 2>/dev/null
    done
    wait 2>/dev/null
    if [ "$KEEP" != 1 ]; then
        for name in $CLONES; do
            rm -rf "${WORK:?}/$name"
        done
    fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

echo "== load check of $COMMIT in $WORK ($(nproc) cores, HOGS=$HOGS, ROUNDS=$ROUNDS)"
for name in $CLONES; do
    git clone -q --no-checkout "$ROOT" "$WORK/$name" &&
        git -C "$WORK/$name" checkout -q --detach "$COMMIT" || exit 2
done

# Both builds at once, as .ci/run makes them: the test build and the release
# build of the memory test (scripts/build_and_test.sh).
echo "== building both clones (BUILD_JOBS=$BUILD_JOBS each)"
for name in $CLONES; do
    (cd "$WORK/$name" && exec setsid sh -c '
        make test-build JOBS="$1" &&
            cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release -DQB_TESTS=ON &&
            cmake --build build/bench -j "$1" --target QbSyncServer qb_make_document' sh \
        "$BUILD_JOBS") > "$LOGS/build-$name.log" 2>&1 < /dev/null &
    run_pids="$run_pids $!"
done
build_failed=0
for pid in $run_pids; do
    wait "$pid" || build_failed=1
done
run_pids=""
if [ "$build_failed" = 1 ]; then
    echo "FAIL: a build failed (logs: $LOGS/build-*.log)"
    exit 1
fi

# Busy loops of the shell: all computing, no input or output.
for _ in $(seq 1 "$HOGS"); do
    sh -c 'while :; do :; done' &
    hog_pids="$hog_pids $!"
done

# The ctest result lines of a run's log ("n/m Test #k: name ...  Passed
# 1.23 sec"), slowest first: seconds, outcome and name.
test_times() {
    sed -n 's/^ *[0-9]*\/[0-9]* *Test *#[0-9]*: \([^ ]*\) [ .*]*\(.*[^ ]\)  *\([0-9.]*\) sec$/\3 \2 \1/p' "$1" |
        sort -rn
}

status=0
summary=""
for round in $(seq 1 "$ROUNDS"); do
    echo "== round $round: .ci/run in both clones at once"
    for name in $CLONES; do
        log=$LOGS/round$round-$name.log
        (cd "$WORK/$name" && exec setsid .ci/run) > "$log" 2>&1 < /dev/null &
        run_pids="$run_pids $!"
        eval "pid_$name=\$!"
    done
    for name in $CLONES; do
        log=$LOGS/round$round-$name.log
        eval "pid=\$pid_$name"
        if wait "$pid"; then
            result=PASS
        else
            result=FAIL
            status=1
        fi
        line="round $round clone $name: $result ($log)"
        summary="$summary$line
"
        echo "-- $line"
        echo "   load average at its end: $(cut -d' ' -f1-3 /proc/loadavg)"
        failed=$(test_times "$log" | grep -v -e ' Passed ' -e ' Not Run (Disabled) ')
        if [ -n "$failed" ]; then
            echo "   tests not passed (seconds, outcome, name):"
            echo "$failed" | sed 's/^/     /'
        fi
        if [ "$result" = FAIL ] && [ -z "$failed" ]; then
            echo "   (no test failed: see the log's end)"
            tail -n 5 "$log" | sed 's/^/     /'
        fi
        echo "   ten slowest tests (seconds, outcome, name):"
        test_times "$log" | head -n 10 | sed 's/^/     /'
    done
    run_pids=""
done

echo "== summary"
printf '%s' "$summary"
exit "$status"
