#!/usr/bin/env bash
# Installs what is missing, then builds and runs the whole suite twice: a
# normal build, and one under AddressSanitizer and UndefinedBehaviorSanitizer
# that stops at the first report.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh --shards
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
