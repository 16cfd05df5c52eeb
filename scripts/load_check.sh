#!/bin/bash
# The load check that changes to net/ or server/ pass before they stop: two
# fresh clones of one commit run the whole test suite as CI does (.ci/run,
# i.e. `make test`: the unit programs and the end-to-end suites under ctest
# -j at the core count, the memory test, the style check) both at the same
# time, beside HOGS busy processes, ROUNDS times. Every test bound must hold
# on such a loaded machine.
#
# A test that fails one run in twenty slips through a round or three. The
# repeat mode runs each test many times instead: with UNIT_REPEAT or
# E2E_REPEAT set, a round runs, in both clones at once, every unit test
# UNIT_REPEAT times and every end-to-end suite E2E_REPEAT times (ctest
# --repeat until-fail: a test's repeats stop at its first failure), at
# ctest -j at the core count as CI does; the memory test, on its release
# build, E2E_REPEAT times too. The style check is left out of it.
#
# Usage: scripts/load_check.sh [COMMIT]     (default: HEAD of this repository)
# Settings (environment):
#   HOGS=n        CPU-bound processes running beside the suites (default 0)
#   ROUNDS=n      rounds of the two suites at once (default 1)
#   UNIT_REPEAT=n runs of each unit test in a round, the repeat mode (default
#                 0: a round is one run of .ci/run)
#   E2E_REPEAT=m  runs of each end-to-end suite in a round, the repeat mode
#                 (default 0: none when UNIT_REPEAT alone is set)
#   BUILD_JOBS=n  compile jobs of each clone's build, made once before the
#                 rounds (both clones at once; default: the core count). The
#                 rounds' own builds then have nothing left to do, so both
#                 suites' tests start together.
#   WORK=dir      scratch folder (default: a new one under ${TMPDIR:-/tmp});
#                 its logs stay, the clones are removed unless KEEP=1.
# Prints pass/fail for each clone and round with its times and the load
# average at its start and end, the failed tests and the ten slowest tests of
# each run; exits 1 when any run failed.
set -u

ROOT=$(cd "$(dirname "$0")/.." && pwd)
COMMIT=$(git -C "$ROOT" rev-parse --verify "${1:-HEAD}^{commit}") || exit 2
HOGS=${HOGS:-0}
ROUNDS=${ROUNDS:-1}
BUILD_JOBS=${BUILD_JOBS:-$(nproc)}
KEEP=${KEEP:-0}
UNIT_REPEAT=${UNIT_REPEAT:-0}
E2E_REPEAT=${E2E_REPEAT:-0}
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

echo "== load check of $COMMIT in $WORK ($(nproc) cores, HOGS=$HOGS, ROUNDS=$ROUNDS," \
    "UNIT_REPEAT=$UNIT_REPEAT, E2E_REPEAT=$E2E_REPEAT)"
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

# What a round runs in a clone: .ci/run, or in the repeat mode the repeats
# (in a shell of its own, as the clone's process group).
REPEAT_SCRIPT='
set -u
jobs=$(nproc)
status=0
if [ "$1" -gt 0 ]; then
    echo "== unit tests, each up to $1 times"
    (cd build/test && ctest --output-on-failure -j "$jobs" --timeout 600 \
        --repeat until-fail:"$1" -E "^e2e_") || status=1
fi
if [ "$2" -gt 0 ]; then
    echo "== end-to-end suites, each up to $2 times"
    (cd build/test && ctest --output-on-failure -j "$jobs" --repeat until-fail:"$2" \
        -R "^e2e_") || status=1
    echo "== the memory test on the release build, up to $2 times"
    (cd build/bench && ctest --output-on-failure --timeout 600 \
        --repeat until-fail:"$2" -R "^e2e_document_memory\$") || status=1
fi
exit "$status"'
if [ "$UNIT_REPEAT" -gt 0 ] || [ "$E2E_REPEAT" -gt 0 ]; then
    WHAT="unit tests x$UNIT_REPEAT, end-to-end suites x$E2E_REPEAT"
else
    WHAT=".ci/run"
fi

status=0
summary=""
for round in $(seq 1 "$ROUNDS"); do
    started=$(date +%s)
    echo "== round $round: $WHAT in both clones at once, from $(date +%H:%M:%S)" \
        "(load average $(cut -d' ' -f1-3 /proc/loadavg))"
    for name in $CLONES; do
        log=$LOGS/round$round-$name.log
        if [ "$WHAT" = .ci/run ]; then
            run=(.ci/run)
        else
            run=(sh -c "$REPEAT_SCRIPT" sh "$UNIT_REPEAT" "$E2E_REPEAT")
        fi
        # The run notes its own end (time, load average): the other clone's
        # run may end first and be waited for second.
        (cd "$WORK/$name" && export END="$log.end" && exec setsid sh -c \
            '"$@"; status=$?; { date +%s; cut -d" " -f1-3 /proc/loadavg; } > "$END"; exit $status' \
            sh "${run[@]}") > "$log" 2>&1 < /dev/null &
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
        # A run killed before its end wrote nothing: it ends when it was seen.
        ended=$(date +%s) load=$(cut -d' ' -f1-3 /proc/loadavg)
        { read -r ended && read -r load; } < "$log.end" 2>/dev/null
        span="$(date -d "@$started" +%H:%M)-$(date -d "@$ended" +%H:%M)"
        line="round $round clone $name: $result in $(((ended - started + 30) / 60)) min, $span ($log)"
        summary="$summary$line
"
        echo "-- $line"
        echo "   load average at its end: $load"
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
