#!/usr/bin/env bash
# Installs what is missing, then builds and runs the whole suite twice: a
# normal build, and one under AddressSanitizer and UndefinedBehaviorSanitizer
# that stops at the first report. Then the tests where threads meet under
# ThreadSanitizer, the lock annotations under clang++, a short run of every
# fuzz harness and the stress checks; and the layout of the C++ sources.
# Every stage runs, even after one fails; the run ends with one line per
# stage (passed, failed or skipped, and its seconds) and a total, and exits
# non-zero when any stage failed. NOTESD_JOBS caps the parallel jobs.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=${NOTESD_JOBS:-$(nproc)}

# stage NAME COMMAND...: runs one stage, in a subshell that stops at its
# first failing command; exit status 77 means skipped. To add a stage, add
# one line at the end of the list below.
stage_lines=()
declare -A stage_count=([passed]=0 [failed]=0 [skipped]=0)
stage() {
  local name=$1 start=$SECONDS status=0 result
  shift
  echo "=== $name"
  set +e
  (set -e; "$@")
  status=$?
  set -e
  case $status in
    0) result=passed ;;
    77) result=skipped ;;
    *) result=failed ;;
  esac
  stage_count[$result]=$((stage_count[$result] + 1))
  stage_lines+=("$(printf '%-16s %-8s %5d s' "$name" "$result" $((SECONDS - start)))")
  echo "=== $name: $result (exit status $status)"
}

# One preset of CMakePresets.json: configure, build and test in build/<preset>.
run_suite() {
  local preset=$1
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j"$jobs"
  ctest --preset "$preset" --output-on-failure -j"$jobs" --timeout 300
}

# Each stage runs in a subshell, so these settings end with it.
run_asan() {
  export ASAN_OPTIONS=halt_on_error=1:abort_on_error=1:detect_leaks=1
  export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
  run_suite asan
}

# ThreadSanitizer: the store (its write queue, its committer and its set of
# connections) and the id generator under many threads, and the server with
# many clients, parked connections, deferred replies and the spool budget.
# Any report fails the run.
run_tsan() {
  cmake --preset tsan >/dev/null
  cmake --build --preset tsan -j"$jobs" --target notes_tests ids_tests server_tests
  export TSAN_OPTIONS="halt_on_error=1 abort_on_error=1 history_size=7"
  build/tsan/tests/notes_tests --gtest_filter='StoreConcurrency.*:GroupCommit.*:WriteQueue.*:ConnectionPool.*:HeldSnapshot.*:ListingCache.*:StoreListingCache.*'
  build/tsan/tests/ids_tests --gtest_filter='ProcessIdGenerator.*'
  build/tsan/tests/server_tests \
    --gtest_filter='ManyClients.*:Parking.StalledHeadsAndBodiesHoldNoWorker:MutatedRequests.*:Connection.IdleConnectionsHoldNoThreads:Lingerer.*:Stopping.*:SpoolBudget.*:SpooledReply.*'
}

# The lock annotations, checked by clang++ -Wthread-safety: a member touched
# without the lock that guards it fails the build. Nothing to run.
run_thread_safety() {
  cmake --preset thread-safety >/dev/null
  cmake --build --preset thread-safety -j"$jobs"
}

# The stress and crash checks at their CI size run against the Release
# build's binary (about a minute and a half on 2 cores). The slow-client
# checks, whose latency bound needs a quiet machine, run with the full set:
# bash tests/stress/run.sh.
stress() {
  NOTESD_BINARY=$PWD/build/release/notesd python3 "tests/stress/$1.py" --short "${@:2}"
}

stage deps bash scripts/deps.sh --shards --fuzz --stress --package --format
# Every C++ source as .clang-format lays it out (bash scripts/format.sh --fix
# rewrites the ones that are not).
stage format bash scripts/format.sh --check
stage release run_suite release
# A service with notes of its own runs beside the port-3000 tests, in a
# namespace standing in for the machine's: its database must not change.
stage beside-service bash tests/stress/beside_service.sh build/release
# The package under a real systemd, PID 1 of namespaces of its own on an
# overlay of this machine's root (skipped where that cannot be).
stage unit-boot bash tests/stress/unit_boot.sh
stage asan run_asan
stage tsan run_tsan
stage thread-safety run_thread_safety
# Every fuzz harness for a few seconds: a smoke run (scripts/fuzz.sh runs
# them for longer).
stage fuzz bash scripts/fuzz.sh 10
stage stress-mixed stress mixed_clients
stage stress-crash stress crash_writes
stage stress-unread stress unreadable_pages
stage stress-dbfile stress database_file
stage stress-hostile stress hostile_clients \
  --only big-heads,form-bodies,big-listing,descriptors,non-reading,pipelined,huge-body,huge-head,disconnects,held-listings,descriptor-bursts,quiet-after-burst
stage stress-pressure stress pressure

echo "=== summary"
printf '%s\n' "${stage_lines[@]}"
echo "${stage_count[passed]} passed, ${stage_count[failed]} failed, ${stage_count[skipped]} skipped, $SECONDS s"
((stage_count[failed] == 0))
