# Two entry points: `make run` builds the release configuration and starts the
# server on its defaults; `make test` builds the sanitizer configuration and runs
# every test through ctest. Both install missing Debian packages first.

JOBS ?= $(shell nproc)
RELEASE_DIR := build/release
TEST_DIR := build/test
SERVER := $(RELEASE_DIR)/server/QbSyncServer

.PHONY: run test deps release test-configure test-build style load-check fuzz tsan jitter clean

deps:
	@./scripts/install_deps.sh

release: deps
	cmake -S . -B $(RELEASE_DIR) -DCMAKE_BUILD_TYPE=Release
	cmake --build $(RELEASE_DIR) -j $(JOBS)

run: release
	$(SERVER)

test-configure: deps
	cmake -S . -B $(TEST_DIR) -DCMAKE_BUILD_TYPE=Debug -DQB_SANITIZE=ON -DQB_TESTS=ON \
	    -DCMAKE_EXPORT_COMPILE_COMMANDS=ON

test-build: test-configure
	cmake --build $(TEST_DIR) -j $(JOBS)

# Builds, runs every test and checks the style, the check alongside the build
# and the tests at the lowest priority (see the script).
test: test-configure
	./scripts/build_and_test.sh $(TEST_DIR) $(JOBS)

# The style check alone (clang-format; clang-tidy's naming and braces rules);
# `make test` runs it too.
style: test-configure
	./scripts/check_style.sh $(TEST_DIR) $(JOBS)

# The load check (scripts/load_check.sh), run by hand: two fresh clones of
# HEAD run `make test` at once, beside HOGS busy processes, ROUNDS times.
# Its repeat mode runs each unit test UNIT_REPEAT times and each end-to-end
# suite E2E_REPEAT times a round instead (e.g. HOGS=8 UNIT_REPEAT=10
# E2E_REPEAT=3 make load-check). Changes to net/ or server/ pass it before
# they stop.
load-check:
	./scripts/load_check.sh

# libFuzzer programs (clang), to run by hand; see tests/fuzz/CMakeLists.txt.
fuzz:
	@./scripts/install_deps.sh fuzz
	CC=clang CXX=clang++ cmake -S . -B build/fuzz -DCMAKE_BUILD_TYPE=Debug -DQB_FUZZ=ON -DQB_TESTS=ON
	cmake --build build/fuzz -j $(JOBS)

# ThreadSanitizer, run by hand: the net and server unit tests and the
# end-to-end tests (which run the server) in a build of their own; the admin
# tool's test is left out (GTK's font library is not instrumented). GLib's
# slice allocator hands memory between threads through its own atomics, which
# the sanitizer cannot follow: G_SLICE=always-malloc gives plain malloc. The
# end-to-end suites run several times slower than in the test build.
TSAN_DIR := build/tsan
TSAN_E2E_TIMEOUT ?= 3600
tsan: deps
	cmake -S . -B $(TSAN_DIR) -DCMAKE_BUILD_TYPE=Debug -DQB_TSAN=ON -DQB_TESTS=ON \
	    -DQB_E2E_TIMEOUT=$(TSAN_E2E_TIMEOUT)
	cmake --build $(TSAN_DIR) -j $(JOBS) --target qb_net_tests qb_server_tests QbSyncServer qb_make_document \
	    qb_check_database
	cd $(TSAN_DIR) && export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
	    G_SLICE=always-malloc && \
	    ./tests/qb_net_tests && ./tests/qb_server_tests && \
	    ctest --output-on-failure -j $(JOBS) -R '^e2e_' -E '^e2e_admin_program$$'

# The timing-shuffle mode, run by hand before a stop as make tsan is: a
# sanitizer build of its own with QB_JITTER=ON, whose hand-offs between
# threads (QB_HANDOFF, foundation/handoff_jitter.h) pause at random, then the
# unit programs and the end-to-end suites (scripts/jitter_check.sh). Each run
# prints its seed. JITTER_SEED=n repeats a seed; JITTER_REPEAT=n runs the
# unit programs n times, each with a seed of its own; JITTER_E2E_ROUNDS=m
# runs the end-to-end suites m times (default 1 each); JITTER_LABELS=regex
# picks unit programs by folder (ctest -L: net|server). The regular builds
# have none of it.
JITTER_DIR := build/jitter
jitter: deps
	cmake -S . -B $(JITTER_DIR) -DCMAKE_BUILD_TYPE=Debug -DQB_SANITIZE=ON -DQB_JITTER=ON \
	    -DQB_TESTS=ON
	cmake --build $(JITTER_DIR) -j $(JOBS)
	./scripts/jitter_check.sh $(JITTER_DIR) $(JOBS)

clean:
	rm -rf build
