#!/usr/bin/env bash
# Runs every stress and crash check against the Release binary, each in a
# network namespace of its own, and exits non-zero when any check fails.
#   bash tests/stress/run.sh [--short]
# --short is the version for CI: fewer connections, shorter runs, fewer rounds.
set -uo pipefail
cd "$(dirname "$0")/../.." || exit 1

short=()
if [[ "${1:-}" == "--short" ]]; then
  short=(--short)
elif [[ $# -gt 0 ]]; then
  echo "usage: bash tests/stress/run.sh [--short]" >&2
  exit 2
fi

bash scripts/deps.sh --stress || exit 1
# A build directory of its own: reconfiguring the developer's build/release
# without the tests would leave ctest running stale test binaries.
cmake -S . -B build/stress -DCMAKE_BUILD_TYPE=Release -DNOTESD_TESTS=OFF >/dev/null || exit 1
cmake --build build/stress --target notesd -j"$(( $(nproc) < 6 ? $(nproc) : 6 ))" >/dev/null || exit 1

export NOTESD_BINARY=$PWD/build/stress/notesd
failed=()
for script in mixed_clients crash_writes unreadable_pages database_file hostile_clients pressure; do
  echo "=== $script ${short[*]}"
  start=$SECONDS
  python3 "tests/stress/$script.py" "${short[@]}"
  status=$?
  # 77: skipped (not root).
  if ((status != 0 && status != 77)); then
    failed+=("$script")
  fi
  echo "=== $script took $((SECONDS - start)) s"
done

if [[ ${#failed[@]} -gt 0 ]]; then
  echo "stress checks failed in: ${failed[*]}"
  exit 1
fi
echo "all stress checks passed"
