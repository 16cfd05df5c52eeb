#!/bin/bash
# The timing-shuffle run (make jitter), by hand before a stop as make tsan
# is: the unit programs and the end-to-end suites of a build made with
# QB_JITTER=ON, whose hand-offs between threads pause at random
# (foundation/handoff_jitter.h). Every run has one seed, given to each
# process of the run as QB_JITTER_SEED and printed here, so a failure can be
# repeated: JITTER_SEED=<the seed> make jitter.
#
# Usage: scripts/jitter_check.sh BUILD_DIR [JOBS]
# Settings (environment):
#   JITTER_SEED=n         every run takes this seed (default: a new random seed
#                         for each run)
#   JITTER_REPEAT=n       runs of the unit programs, each with its own seed
#                         (default 1)
#   JITTER_E2E_ROUNDS=m   runs of the end-to-end suites, each with its own seed
#                         (default 1; 0 leaves them out)
#   JITTER_LABELS=regex   the unit programs to run, by their folder's name
#                         (ctest -L; default: all of them)
# Each run's ctest output is kept in BUILD_DIR/jitter-logs. Prints each run's
# seed and result and, at the end, every failed test with its seed; exits 1
# when any run failed.
set -u

BUILD_DIR=$(cd "$1" && pwd) || exit 2
JOBS=${2:-$(nproc)}
REPEAT=${JITTER_REPEAT:-1}
E2E_ROUNDS=${JITTER_E2E_ROUNDS:-1}
LABELS=${JITTER_LABELS:-}
LOGS=$BUILD_DIR/jitter-logs
mkdir -p "$LOGS" || exit 2

# A seed of 32 bits: short to type back.
new_seed() {
    if [ -n "${JITTER_SEED:-}" ]; then
        echo "$JITTER_SEED"
    else
        od -An -N4 -tu4 /dev/urandom | tr -d ' '
    fi
}

status=0
failures=""
# run NAME SEED CTEST-ARGS...: one ctest run with the seed in every process.
run() {
    local name=$1 seed=$2
    shift 2
    local log=$LOGS/$name-$seed.log
    echo "== $name: seed $seed (log: $log)"
    if (cd "$BUILD_DIR" && QB_JITTER_SEED=$seed ctest --output-on-failure -j "$JOBS" "$@") \
        > "$log" 2>&1; then
        echo "   passed ($(grep -m1 'tests passed' "$log"))"
    else
        status=1
        local failed
        # ctest's list after "The following tests FAILED:", one test a line.
        failed=$(sed -n '/The following tests FAILED:/,$p' "$log" | sed -n 's/^[[:space:]]*[0-9]* - //p')
        [ -n "$failed" ] || failed="(no test named: see the log's end)"
        echo "   FAILED:"
        echo "$failed" | sed 's/^/     /'
        failures="$failures$(echo "$failed" | sed "s/^/  $name seed $seed: /")
"
    fi
}

unit_args=(-E '^e2e_')
if [ -n "$LABELS" ]; then
    unit_args+=(-L "$LABELS")
fi
for i in $(seq 1 "$REPEAT"); do
    run "units-$i" "$(new_seed)" "${unit_args[@]}"
done
for i in $(seq 1 "$E2E_ROUNDS"); do
    run "e2e-$i" "$(new_seed)" -R '^e2e_'
done

echo "== load average: $(cut -d' ' -f1-3 /proc/loadavg)"
if [ "$status" -ne 0 ]; then
    echo "== failed (run, seed: test)"
    printf '%s' "$failures"
fi
exit "$status"
