#!/usr/bin/env bash
# Throughput through the router, with 1 and with 3 shards, for gets keyed by
# url_param (get), the same gets keyed by the Lua reading (get-lua: the
# user's "-" written %2D), and a mixed load (90 % /get, 10 % /new) over
# 1,000 users of 10 notes each (wrk_users.lua). Also measured, as ceilings:
# one notesd without the router on the shards' cores, and the router alone
# answering a fixed reply once the user is read (no shard behind it) on the
# router's cores. Shards are not replicated here.
#
#   bash deploy/shards/bench.sh [seconds] [connections]
#
# ROUTER_CPUS (default 0-1) hold the router, SHARD_CPUS (default 2-5) every
# shard; wrk runs on WRK_CPUS (default 6-9) with one thread per CPU. Needs
# root.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
seconds=${1:-10}
connections=${2:-64}
router_cpus=${ROUTER_CPUS:-0-1}
shard_cpus=${SHARD_CPUS:-2-5}
wrk_cpus=${WRK_CPUS:-6-9}
users=1000

bash "$repo/scripts/deps.sh" --bench --shards
export SHARDS_PREFIX=shdb$$- SHARDS_CPUS=$shard_cpus SHARDS_ROUTER_CPUS=$router_cpus SHARDS_REPLICA=none
export SHARDS_RUN=$(mktemp -d /tmp/notesd-shards-bench-XXXXXX)
stub_pid=
cleanup() {
  [[ -n $stub_pid ]] && kill "$stub_pid" 2>/dev/null || true
  bash "$here/cluster.sh" stop 2>/dev/null || true
  rm -rf "$SHARDS_RUN"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

cluster() { bash "$here/cluster.sh" "$@" 2>/dev/null; }
in_router() { ip netns exec "${SHARDS_PREFIX}r" "$@"; }
wrk_threads=$(taskset -c "$wrk_cpus" nproc)

# 10 notes for each user, written straight into the shard the router picks.
load_notes() {  # shard count
  local n=$1 k
  seq -f 'user-%04g' 1 "$users" >"$SHARDS_RUN/users"
  while read -r u; do printf '%s' "$u" | od -v -An -tx1 | tr -d ' \n'; echo; done \
    <"$SHARDS_RUN/users" >"$SHARDS_RUN/users.hex"
  bash "$here/owners.sh" "$n" <"$SHARDS_RUN/users.hex" | paste -d' ' - "$SHARDS_RUN/users" >"$SHARDS_RUN/owners"
  for k in $(seq 1 "$n"); do
    { echo "BEGIN;"
      awk -v k="$k" '$1 == k { for (i = 1; i <= 10; i++)
        printf "INSERT INTO notes VALUES(\047%s-%02d\047, \047%s\047, \047note number %d\047);\n", $2, i, $2, i }' \
        "$SHARDS_RUN/owners"
      echo "COMMIT;"
    } | sqlite3 "$(cluster shard-db "$k")"
  done
}

# CPU seconds (user + system) used so far by the given pids.
cpu_seconds() {
  local total=0 pid ticks
  for pid in "$@"; do
    ticks=$(awk '{ print $14 + $15 }' "/proc/$pid/stat" 2>/dev/null || echo 0)
    total=$((total + ticks))
  done
  awk -v t="$total" -v hz="$(getconf CLK_TCK)" 'BEGIN { printf "%.1f", t / hz }'
}

router_pids() { pgrep -P "$(cat "$SHARDS_RUN/haproxy.pid")" || true; }
shard_pids() { cat "$SHARDS_RUN"/notesd*.pid; }

# One wrk run; prints a table row.
measure() {  # label, workload, URL, router pids..., -- shard pids...
  local label=$1 mode=$2 url=$3 rps r0 r1 s0 s1
  shift 3
  local -a rp=() sp=()
  while [[ $# -gt 0 && $1 != -- ]]; do rp+=("$1"); shift; done
  [[ $# -gt 0 ]] && shift
  sp=("$@")
  r0=$(cpu_seconds "${rp[@]}") s0=$(cpu_seconds "${sp[@]}")
  rps=$(in_router taskset -c "$wrk_cpus" wrk -t"$wrk_threads" -c"$connections" -d"${seconds}s" \
    -s "$here/wrk_users.lua" "$url" -- "$mode" "$users" | awk '/^Requests\/sec:/ { print $2 }')
  r1=$(cpu_seconds "${rp[@]}") s1=$(cpu_seconds "${sp[@]}")
  printf '| %-23s | %-5s | %8.0f | %6.1f s | %6.1f s |\n' "$label" "$mode" "$rps" \
    "$(awk -v a="$r0" -v b="$r1" 'BEGIN { print b - a }')" \
    "$(awk -v a="$s0" -v b="$s1" 'BEGIN { print b - a }')"
  echo "$label|$mode|$rps" >>"$SHARDS_RUN/results"
}

echo "router on CPUs $router_cpus, shards on CPUs $shard_cpus; wrk on CPUs $wrk_cpus ($wrk_threads threads)," \
  "$connections connections, ${seconds}s per run"
echo
echo "| Setup                   | Load  |    req/s | router CPU | shards CPU |"
echo "|---|---|---|---|---|"

for n in 1 3; do
  cluster start "$n"
  load_notes "$n"
  if [[ $n -eq 1 ]]; then
    measure "one notesd, no router" get "http://10.201.1.2:3000" -- $(shard_pids)
    # The router alone: the same configuration answering every request
    # itself once the user is read.
    sed -e 's/bind :3000/bind :3001/' -e '/stats socket/d' \
      -e 's|^    default_backend shards|    http-request return status 200 content-type text/json string "[]"|' \
      "$here/router.cfg" >"$SHARDS_RUN/stub.cfg"
    NOTES_RESHARD=$SHARDS_RUN/reshard.map ip netns exec "${SHARDS_PREFIX}r" taskset -c "$router_cpus" \
      haproxy -db -C "$here" -f "$SHARDS_RUN/stub.cfg" >"$SHARDS_RUN/stub.log" 2>&1 &
    stub_pid=$!
    sleep 0.5
    for mode in get get-lua; do
      measure "router alone (no shard)" "$mode" "http://127.0.0.1:3001" "$stub_pid"
    done
    kill "$stub_pid"
    wait "$stub_pid" 2>/dev/null || true
    stub_pid=
  fi
  for mode in get get-lua mixed; do
    measure "router + $n shard$([[ $n -gt 1 ]] && echo s)" "$mode" "http://127.0.0.1:3000" \
      $(router_pids) -- $(shard_pids)
  done
  cluster stop
done

echo
awk -F'|' '{ r[$1 "/" $2] = $3 }
  END {
    one = "router + 1 shard"; three = "router + 3 shards"; stub = "router alone (no shard)"
    printf "get keyed by url_param / by the Lua: 1 shard %.2f, 3 shards %.2f, router alone %.2f\n",
      r[one "/get"] / r[one "/get-lua"], r[three "/get"] / r[three "/get-lua"], r[stub "/get"] / r[stub "/get-lua"]
    printf "share of the router-alone ceiling (get): 1 shard %.2f, 3 shards %.2f; of one notesd alone: %.2f, %.2f\n",
      r[one "/get"] / r[stub "/get"], r[three "/get"] / r[stub "/get"],
      r[one "/get"] / r["one notesd, no router/get"], r[three "/get"] / r["one notesd, no router/get"]
    printf "3 shards / 1 shard through the router: get %.2f, get-lua %.2f, mixed %.2f\n",
      r[three "/get"] / r[one "/get"], r[three "/get-lua"] / r[one "/get-lua"], r[three "/mixed"] / r[one "/mixed"]
  }' "$SHARDS_RUN/results"
