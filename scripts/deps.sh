#!/usr/bin/env bash
# Installs what building, running and testing the service needs. As root it
# uses apt-get; otherwise it prints the exact line to run and fails.
set -euo pipefail

packages=(g++ cmake make pkg-config libsqlite3-dev sqlite3 libgtest-dev libgmock-dev curl)
for flag in "$@"; do
  case $flag in
    # The load suite: wrk, nginx as its HTTP ceiling, ip for its namespace.
    --bench) packages+=(libbenchmark-dev wrk nginx iproute2 curl python3) ;;
    # The stress scripts: python3 with its sqlite3 module, ip for the network
    # namespaces, mount for a pids cgroup, fusepy for a file system whose
    # reads fail on demand.
    --stress) packages+=(python3 iproute2 mount python3-fusepy) ;;
    # The sharded cluster behind HAProxy (deploy/shards).
    --shards) packages+=(haproxy iproute2) ;;
    # libFuzzer and the sanitizer runtimes for clang; ThreadSanitizer for g++.
    --fuzz) packages+=(clang libclang-rt-14-dev libtsan2) ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

line="apt-get update && apt-get install -y ${missing[*]}"
if [[ $(id -u) -ne 0 ]]; then
  echo "missing packages; run as root: $line" >&2
  exit 1
fi
echo "installing: ${missing[*]}" >&2
DEBIAN_FRONTEND=noninteractive apt-get update -qq
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}"
