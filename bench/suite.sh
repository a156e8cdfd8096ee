#!/usr/bin/env bash
# The load suite: installs what it needs, builds the Release binary and the
# store ceiling, creates a network namespace of its own (so port 3000 is free
# whatever else runs on the machine), runs bench/suite.py inside it and
# deletes the namespace again. Every option is passed on to bench/suite.py:
#   bash bench/suite.sh --help
# Needs root (the namespace).
set -euo pipefail
cd "$(dirname "$0")/.."

if [[ $(id -u) -ne 0 ]]; then
  echo "bench/suite.sh needs root: it creates a network namespace" >&2
  exit 1
fi
# --no-build (for the smoke test, which brings its own binary): install and
# build nothing.
build=1
args=()
for arg in "$@"; do
  case $arg in
    -h | --help) exec python3 bench/suite.py --help ;;
    --no-build) build=0 ;;
    *) args+=("$arg") ;;
  esac
done

if [[ $build -eq 1 ]]; then
  bash scripts/deps.sh --bench
  jobs=$(( $(nproc) < 6 ? $(nproc) : 6 ))
  cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release -DNOTESD_TESTS=OFF -DNOTESD_BENCH=ON \
    >/dev/null
  cmake --build build/bench -j"$jobs" --target notesd store_ceiling >/dev/null
fi

ns="notesd-bench-$$"
ip netns add "$ns"
trap 'ip netns delete "$ns"' EXIT
ip netns exec "$ns" ip link set lo up
# These settings belong to the namespace alone: many short connections (the
# churn workload) need the wide port range and reuse of closed ones.
ip netns exec "$ns" sysctl -q -w net.ipv4.ip_local_port_range="1024 65000" \
  net.ipv4.tcp_tw_reuse=1 net.core.somaxconn=65535
ip netns exec "$ns" python3 bench/suite.py "${args[@]}"
