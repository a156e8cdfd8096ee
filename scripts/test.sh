#!/usr/bin/env bash
# Installs what is missing, then builds and runs the whole suite twice: a
# normal build, and one under AddressSanitizer and UndefinedBehaviorSanitizer
# that stops at the first report. Then the tests where threads meet under
# ThreadSanitizer, and a short run of every fuzz harness.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh --shards --fuzz
jobs=$(nproc)

# One preset of CMakePresets.json: configure, build and test in build/<preset>.
run_suite() {
  local preset=$1
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j"$jobs"
  ctest --preset "$preset" --output-on-failure -j"$jobs" --timeout 300
}

run_suite release
ASAN_OPTIONS=halt_on_error=1:abort_on_error=1:detect_leaks=1 \
UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  run_suite asan

# ThreadSanitizer: the store and the id generator under many threads, and the
# server with many clients and parked connections. Any report fails the run.
cmake --preset tsan >/dev/null
cmake --build --preset tsan -j"$jobs" --target notes_tests server_tests
export TSAN_OPTIONS="halt_on_error=1 abort_on_error=1 history_size=7"
build/tsan/tests/notes_tests --gtest_filter='StoreConcurrency.*:ProcessIdGenerator.*'
build/tsan/tests/server_tests \
  --gtest_filter='ManyClients.*:Parking.StalledHeadsAndBodiesHoldNoWorker:MutatedRequests.*:Connection.IdleConnectionsHoldNoThreads'
unset TSAN_OPTIONS

# Every fuzz harness for a few seconds: a smoke run (scripts/fuzz.sh runs
# them for longer).
bash scripts/fuzz.sh 10

# The stress and crash checks at their CI size against the Release build
# (about a minute and a half on 2 cores). The slow-client checks, whose
# latency bound needs a quiet machine, run with the full set:
# bash tests/stress/run.sh.
bash scripts/deps.sh --stress
python3 tests/stress/mixed_clients.py --short
python3 tests/stress/crash_writes.py --short
python3 tests/stress/mapped_reads.py --short
python3 tests/stress/hostile_clients.py --short \
  --only big-heads,form-bodies,big-listing,descriptors,non-reading,pipelined,huge-body,huge-head,disconnects
