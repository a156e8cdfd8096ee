#!/usr/bin/env bash
# A smoke run of the load suite against a given binary: every workload script
# for one second, in a network namespace of the suite's own. Exits 77 (a
# skip for CTest) when it cannot run here: it needs root, ip, taskset and wrk
# (bash scripts/deps.sh --bench installs wrk).
#   bash bench/smoke.sh path/to/notesd
set -euo pipefail
cd "$(dirname "$0")/.."
binary=${1:?usage: bench/smoke.sh path/to/notesd}

for tool in ip taskset wrk python3; do
  if ! command -v "$tool" >/dev/null; then
    echo "skipped: $tool is not installed" >&2
    exit 77
  fi
done
if [[ $(id -u) -ne 0 ]]; then
  echo "skipped: creating a network namespace needs root" >&2
  exit 77
fi
exec bash bench/suite.sh --no-build --smoke --binary "$binary"
