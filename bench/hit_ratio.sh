#!/usr/bin/env bash
# The listing cache's hit ratio under the load suite's listing workloads,
# counted without a change a client sees: a perf uprobe counts the calls of
# the store's read of a listing from SQLite (NoteStore::list, which every
# listing the cache does not serve makes), wrk counts the requests. Each
# workload runs once for 5 s after 2 s of warm-up, on a fresh copy of the
# fixture. The probe costs each miss a trap into the kernel, so the rates of
# these runs are not figures. Needs root (perf probe, a network namespace).
#   bash bench/hit_ratio.sh BINARY FIXTURE.db... [--client-cpus 0-4]
#     [--server-cpus 5-9] [-c 256]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
if [[ ${NOTESD_HIT_RATIO_INSIDE:-} != 1 ]]; then
  binary=$1
  symbol=$(nm "$binary" | awk '/ T _ZN6notesd5notes9NoteStore4listE/ && !s {s = $3} END {print s}')
  [[ -n $symbol ]] || { echo "no NoteStore::list in $binary" >&2; exit 1; }
  perf probe -q -x "$binary" --no-demangle --add "notesd_list=$symbol" >/dev/null
  ns="notesd-hits-$$"
  ip netns add "$ns"
  trap 'ip netns delete "$ns"; perf probe -q --del "probe_*:notesd_list" >/dev/null 2>&1 || true' EXIT
  ip netns exec "$ns" ip link set lo up
  NOTESD_HIT_RATIO_INSIDE=1 ip netns exec "$ns" bash "$0" "$@"
  exit
fi
binary=$1
shift
client=0-4 server=5-9 connections=256 fixtures=()
while (($#)); do
  case $1 in
    --client-cpus) client=$2; shift 2 ;;
    --server-cpus) server=$2; shift 2 ;;
    -c) connections=$2; shift 2 ;;
    *) fixtures+=("$1"); shift ;;
  esac
done
event=$(perf list 2>/dev/null | awk '/notesd_list/ && !e {e = $1} END {print e}')
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
for fixture in "${fixtures[@]}"; do
  users=$(sqlite3 "$fixture" "SELECT count(DISTINCT user) FROM notes")
  for workload in get:uniform get:zipf mixed:uniform mixed:zipf; do
    script=${workload%%:*} dist=${workload#*:}
    cat "$here/wrk/common.lua" "$here/wrk/$script.lua" "$here/wrk/report.lua" > "$scratch/s.lua"
    rm -rf "$scratch/run" && mkdir -p "$scratch/run/db" && cp "$fixture" "$scratch/run/db/notes.db"
    (cd "$scratch/run" && exec taskset -c "$server" "$binary" >/dev/null 2>&1) &
    pid=$!
    for _ in $(seq 100); do curl -fs "localhost:3000/get?user=u0&max=0" >/dev/null && break; sleep 0.05; done
    taskset -c "$client" wrk -t5 -c"$connections" -d2s -s "$scratch/s.lua" \
      http://127.0.0.1:3000/get -- "$users" 20 "$dist" >/dev/null
    perf stat -x, -e "$event" -p "$pid" -o "$scratch/stat" -- \
      taskset -c "$client" wrk -t5 -c"$connections" -d5s -s "$scratch/s.lua" \
      http://127.0.0.1:3000/get -- "$users" 20 "$dist" > "$scratch/wrk"
    kill "$pid"; wait "$pid" 2>/dev/null || true
    misses=$(awk -F, '/notesd_list/ {print $1; exit}' "$scratch/stat")
    python3 - "$(basename "$fixture")" "$script" "$dist" "$misses" "$(grep '^WRK_RESULT ' "$scratch/wrk")" <<'PY'
import json, sys
fixture, script, dist, misses, line = sys.argv[1:]
requests = json.loads(line[len("WRK_RESULT "):])["requests"]
# mixed.lua: one request in ten is a /new.
listings = requests * (0.9 if script == "mixed" else 1.0)
print(f"{fixture} {script} {dist}: {listings:,.0f} listings, {int(misses):,} read from SQLite, "
      f"hit ratio {1 - int(misses) / listings:.3f}")
PY
  done
done
