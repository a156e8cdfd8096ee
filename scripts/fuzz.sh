#!/usr/bin/env bash
# Builds the libFuzzer harnesses (clang++, ASan and UBSan) and runs each for
# SECONDS (default 60), one after another. Each grows its own corpus under
# build/fuzz/corpus/<harness>, seeded from tests/fuzz/corpus/<harness>, and
# leaves any failing input under build/fuzz/findings/. Fails on the first
# finding. Prints the executions each harness ran.
#   bash scripts/fuzz.sh [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
bash scripts/deps.sh --fuzz
cmake -S . -B build/fuzz -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DNOTESD_FUZZ=ON -DNOTESD_TESTS=OFF -DNOTESD_WERROR=ON >/dev/null
if ! cmake --build build/fuzz -j"${NOTESD_JOBS:-$(nproc)}" >build/fuzz/build.log 2>&1; then
  tail -n 40 build/fuzz/build.log >&2
  exit 1
fi

harnesses=(request_head chunked form path note_list decimal request_stream)
mkdir -p build/fuzz/findings
for name in "${harnesses[@]}"; do
  corpus=build/fuzz/corpus/$name
  mkdir -p "$corpus"
  # A whole connection's stream is longer than one head.
  max_len=4096
  [[ $name == request_stream ]] && max_len=8192
  log=build/fuzz/$name.log
  if ! ASAN_OPTIONS=detect_leaks=1 build/fuzz/tests/fuzz/${name}_fuzz \
      -max_total_time="$seconds" -max_len="$max_len" -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="build/fuzz/findings/$name-" \
      "$corpus" "tests/fuzz/corpus/$name" >"$log" 2>&1; then
    tail -n 40 "$log" >&2
    echo "fuzz: $name found a fault; input in build/fuzz/findings/ (log $log)" >&2
    exit 1
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  echo "fuzz: $name ran ${runs:-?} inputs in ${seconds}s, no finding"
done
