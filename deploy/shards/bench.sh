#!/usr/bin/env bash
# Throughput of 3 shards behind 1, 2 and 3 routers, and what a router costs
# per request. Every shard holds 1,000 users x 10 notes (wrk_users.lua picks
# users at random); the shards are not replicated. Measured, each run in
# turn:
#   - the client's ceiling: nginx answering a fixed reply on the shards'
#     CPUs, and the shards without routers (one wrk per shard, each asking
#     for its own shard's users);
#   - 3 shards behind R = 1, 2, 3 routers sharing port 3000 (SO_REUSEPORT),
#     each router on CPUs of its own, in interleaved rounds (1 2 3, then
#     3 2 1, and so on), for plain gets (keyed by url_param) and a mixed load (90 %
#     /get, 10 % /new);
#   - 2 routers behind HAProxy in mode tcp (on the third router's CPUs)
#     instead of SO_REUSEPORT: what such a front costs per request;
#   - the proxy's ceiling: one router in front of nginx's fixed reply;
#   - one router with each of its per-request rules taken out, and a minimal
#     proxy keyed by url_param alone: router CPU per plain get for each;
#   - one router for gets only the Lua reads (the user's "-" written %2D).
# Router CPU is user + system time of the routers' worker processes over
# the run, divided by the requests served.
#
#   bash deploy/shards/bench.sh [seconds] [connections]
#
# Defaults: 10 s per run, 192 connections, ROUNDS=2 rounds of 1, 2 and 3
# routers. WRK_CPUS (default 0-3: one wrk
# thread per CPU), ROUTER_CPUS (default "4-5 6-7 8-9": one list per
# router), SHARD_CPUS (default 10-14, shared by the three shards and by
# nginx). Needs root; run it under the bench lock.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
seconds=${1:-10}
connections=${2:-192}
wrk_cpus=${WRK_CPUS:-0-3}
read -r -a router_cpus <<<"${ROUTER_CPUS:-4-5 6-7 8-9}"
shard_cpus=${SHARD_CPUS:-10-14}
users=1000
rounds=${ROUNDS:-2}
round=0
[[ ${#router_cpus[@]} -eq 3 ]] || { echo "bench: ROUTER_CPUS names 3 CPU lists" >&2; exit 2; }

bash "$repo/scripts/deps.sh" --bench --shards
export SHARDS_PREFIX=shdb$$- SHARDS_CPUS=$shard_cpus SHARDS_ROUTER_CPUS="${router_cpus[*]}" SHARDS_REPLICA=none
export SHARDS_RUN=$(mktemp -d /tmp/notesd-shards-bench-XXXXXX)
extra_pids=()
cleanup() {
  local pid
  for pid in "${extra_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  bash "$here/cluster.sh" stop 2>/dev/null || true
  rm -rf "$SHARDS_RUN"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

cluster() { bash "$here/cluster.sh" "$@" 2>/dev/null; }
in_router() { ip netns exec "${SHARDS_PREFIX}r" "$@"; }
wrk_threads=$(taskset -c "$wrk_cpus" nproc)
read -r -a wrk_cpu_list <<<"$(taskset -c "$wrk_cpus" bash -c 'grep Cpus_allowed_list /proc/self/status' |
  awk '{ print $2 }' | tr ',' '\n' | awk -F- '{ for (i = $1; i <= ($2 == "" ? $1 : $2); i++) printf "%s ", i }')"

# 10 notes for each user, written straight into the shard the router picks;
# the users of shard K in $SHARDS_RUN/usersK.
load_notes() {
  local k
  seq -f 'user-%04g' 1 "$users" >"$SHARDS_RUN/users"
  while read -r u; do printf '%s' "$u" | od -v -An -tx1 | tr -d ' \n'; echo; done \
    <"$SHARDS_RUN/users" >"$SHARDS_RUN/users.hex"
  bash "$here/owners.sh" 3 <"$SHARDS_RUN/users.hex" | paste -d' ' - "$SHARDS_RUN/users" >"$SHARDS_RUN/owners"
  for k in 1 2 3; do
    awk -v k="$k" '$1 == k { print $2 }' "$SHARDS_RUN/owners" >"$SHARDS_RUN/users$k"
    { echo "BEGIN;"
      awk '{ for (i = 1; i <= 10; i++)
        printf "INSERT INTO notes VALUES(\047%s-%02d\047, \047%s\047, \047note number %d\047);\n", $1, i, $1, i }' \
        "$SHARDS_RUN/users$k"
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
  awk -v t="$total" -v hz="$(getconf CLK_TCK)" 'BEGIN { printf "%.2f", t / hz }'
}

# The worker processes of the HAProxy masters whose pid files are given.
workers() { local f; for f in "$@"; do pgrep -P "$(cat "$f")" || true; done; }
shard_pids() { cat "$SHARDS_RUN"/notesd[123].pid; }

# wrk on all of WRK_CPUS against one URL; prints requests and req/s.
run_wrk() {  # URL mode [users file]
  in_router taskset -c "$wrk_cpus" wrk -t"$wrk_threads" -c"$connections" -d"${seconds}s" \
    -s "$here/wrk_users.lua" "$1" -- "$2" "$users" ${3:+"$3"} |
    awk '/requests in/ { n = $1 } /^Requests\/sec:/ { r = $2 } END { print n, r }'
}

# One measured run; prints a table row and keeps "label|req/s|us" for the
# summary. The router pids may be none.
measure() {  # label, mode, URL or "shards", router pids..., -- other pids...
  local label=$1 mode=$2 url=$3 out n rps r0 r1 s0 s1 us
  shift 3
  local -a rp=() sp=()
  while [[ $# -gt 0 && $1 != -- ]]; do rp+=("$1"); shift; done
  [[ $# -gt 0 ]] && shift
  sp=("$@")
  r0=$(cpu_seconds "${rp[@]}") s0=$(cpu_seconds "${sp[@]}")
  if [[ $url == shards ]]; then
    # One wrk per shard, each on one of WRK_CPUS, for its own users.
    local k pids=() c=$((connections / 3))
    for k in 1 2 3; do
      in_router taskset -c "${wrk_cpu_list[$(( (k - 1) % ${#wrk_cpu_list[@]} ))]}" wrk -t1 -c"$c" -d"${seconds}s" \
        -s "$here/wrk_users.lua" "http://10.201.$k.2:3000" -- "$mode" "$users" "$SHARDS_RUN/users$k" \
        >"$SHARDS_RUN/wrk$k.out" &
      pids+=($!)
    done
    wait "${pids[@]}"
    out=$(cat "$SHARDS_RUN"/wrk[123].out | awk '/requests in/ { n += $1 } /^Requests\/sec:/ { r += $2 } END { print n, r }')
  else
    out=$(run_wrk "$url" "$mode")
  fi
  r1=$(cpu_seconds "${rp[@]}") s1=$(cpu_seconds "${sp[@]}")
  n=${out% *} rps=${out#* }
  us=$(awk -v a="$r0" -v b="$r1" -v n="$n" 'BEGIN { if (b > a && n > 0) printf "%.1f", (b - a) * 1e6 / n; else print "-" }')
  printf '| %-40s | %-5s | %8.0f | %6.1f s | %8s | %6.1f s |\n' "$label" "$mode" "$rps" \
    "$(awk -v a="$r0" -v b="$r1" 'BEGIN { print b - a }')" "$us" \
    "$(awk -v a="$s0" -v b="$s1" 'BEGIN { print b - a }')"
  echo "$label|$mode|$rps|$us|$round" >>"$SHARDS_RUN/results"
}

routers_up() {  # R: exactly routers 1..R running
  local r
  for r in 1 2 3; do
    if [[ $r -le $1 && ! -f $SHARDS_RUN/haproxy$r.pid ]]; then cluster start-router "$r"; fi
    if [[ $r -gt $1 && -f $SHARDS_RUN/haproxy$r.pid ]]; then cluster stop-router "$r"; fi
  done
}
router_files() { local r; for r in $(seq 1 "$1"); do echo "$SHARDS_RUN/haproxy$r.pid"; done; }

# An HAProxy of a configuration of its own in the router's namespace, on
# the given CPUs, taking clients on port 3100; its master's pid file.
start_variant() {  # config, CPUs
  NOTES_RESHARD=$SHARDS_RUN/reshard.map NOTES_API=127.0.0.1:9990 NOTES_BIND=:3100 \
    ip netns exec "${SHARDS_PREFIX}r" taskset -c "$2" \
    haproxy -W -db -C "$here" -f "$1" >>"$SHARDS_RUN/variant.log" 2>&1 &
  echo $! >"$SHARDS_RUN/variant.pid"
  for _ in $(seq 200); do
    in_router curl -s -o /dev/null "http://127.0.0.1:3100/get" && return 0
    sleep 0.05
  done
  echo "bench: the variant $1 does not start" >&2
  exit 1
}
stop_variant() {
  local pid
  pid=$(cat "$SHARDS_RUN/variant.pid")
  kill "$pid"
  while kill -0 "$pid" 2>/dev/null; do sleep 0.05; done
  rm -f "$SHARDS_RUN/variant.pid"
}

echo "wrk on CPUs $wrk_cpus ($wrk_threads threads), routers on ${router_cpus[*]}, shards on $shard_cpus;" \
  "$connections connections, ${seconds}s per run; load average $(cut -d' ' -f1-3 /proc/loadavg)"
echo
echo "| Setup                                    | Load  |    req/s | router CPU | µs/req   | others' CPU |"
echo "|---|---|---|---|---|---|"

cluster start 3 --routers 3
load_notes

# The client's ceiling: nginx's fixed reply in shard 1's namespace.
mkdir -p "$SHARDS_RUN/nginx"
cat >"$SHARDS_RUN/nginx.conf" <<EOF
worker_processes $(taskset -c "$shard_cpus" nproc);
daemon off;
pid $SHARDS_RUN/nginx/nginx.pid;
error_log $SHARDS_RUN/nginx/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  server {
    listen 10.201.1.2:3001 reuseport;
    location / { default_type text/json; return 200 "[]"; }
  }
}
EOF
ip netns exec "${SHARDS_PREFIX}1" taskset -c "$shard_cpus" nginx -p "$SHARDS_RUN/nginx" -e "$SHARDS_RUN/nginx/error.log" \
  -c "$SHARDS_RUN/nginx.conf" &
extra_pids+=($!)
nginx_pid=$!
for _ in $(seq 100); do in_router curl -s -o /dev/null "http://10.201.1.2:3001/" && break; sleep 0.05; done
measure "nginx fixed reply, no router" get "http://10.201.1.2:3001" -- $(pgrep -P "$nginx_pid")
measure "3 shards, no router (a wrk per shard)" get shards -- $(shard_pids)

round=0
for order in $(seq 1 "$rounds"); do
  round=$order
  if [[ $((order % 2)) -eq 1 ]]; then set -- 1 2 3; else set -- 3 2 1; fi
  for r in "$@"; do
    routers_up "$r"
    measure "3 shards behind $r router$([[ $r -gt 1 ]] && echo s)" get "http://127.0.0.1:3000" \
      $(workers $(router_files "$r")) -- $(shard_pids)
  done
done
round=0
for r in 1 3; do
  routers_up "$r"
  measure "3 shards behind $r router$([[ $r -gt 1 ]] && echo s)" mixed "http://127.0.0.1:3000" \
    $(workers $(router_files "$r")) -- $(shard_pids)
done

# 2 routers behind HAProxy in mode tcp on the third router's CPUs; it
# reaches them through the shared port.
routers_up 2
cat >"$SHARDS_RUN/front.cfg" <<EOF
defaults
    mode tcp
    timeout client 1h
    timeout server 1h
    timeout connect 1s
frontend front
    bind :3200
    default_backend routers
backend routers
    balance leastconn
    server r 127.0.0.1:3000
EOF
ip netns exec "${SHARDS_PREFIX}r" taskset -c "${router_cpus[2]}" haproxy -W -db -f "$SHARDS_RUN/front.cfg" \
  >"$SHARDS_RUN/front.log" 2>&1 &
extra_pids+=($!)
front_pid=$!
for _ in $(seq 100); do in_router curl -s -o /dev/null "http://127.0.0.1:3200/get" && break; sleep 0.05; done
echo "$front_pid" >"$SHARDS_RUN/front-bench.pid"
measure "3 shards, 2 routers behind a tcp front (front CPU: last column)" get "http://127.0.0.1:3200" \
  $(workers $(router_files 2)) -- $(workers "$SHARDS_RUN/front-bench.pid")
kill "$front_pid"
while kill -0 "$front_pid" 2>/dev/null; do sleep 0.05; done

# One router's rules, each taken out in turn, on router 1's CPUs.
routers_up 1
cfg=$SHARDS_RUN/router.cfg
variant() {  # label, sed script
  sed -e "$2" "$cfg" >"$SHARDS_RUN/variant.cfg"
  start_variant "$SHARDS_RUN/variant.cfg" "${router_cpus[0]}"
  measure "1 router, $1" get "http://127.0.0.1:3100" $(workers "$SHARDS_RUN/variant.pid") -- $(shard_pids)
  stop_variant
}
variant "as configured" ''
variant "no h1-case-adjust" '/h1-case-adjust/d'
variant "no abortonclose" '/option abortonclose/d'
variant "no re-shard map lookup" '/notes_adding/d; /notes_moving/d'
variant "no plain-query regex" '/acl notes_plain_query/d; s/ notes_plain_query notes_short_user$//; /acl notes_short_user/d'
variant "none of these four" '/h1-case-adjust/d; /option abortonclose/d; /notes_adding/d; /notes_moving/d; /acl notes_plain_query/d; s/ notes_plain_query notes_short_user$//; /acl notes_short_user/d'
# A minimal proxy: keyed by url_param, no rule at all.
{ printf 'defaults\n    mode http\n    timeout client 1h\n    timeout server 5s\n    timeout connect 1s\n'
  printf 'frontend notes\n    bind :3100\n    default_backend shards\n'
  sed -n '/^backend shards$/,/^backend shards_health$/p' "$cfg" | sed -e '/^backend shards_health$/d' \
    -e 's/balance hash var(txn.notes_user)/balance url_param user/'
} >"$SHARDS_RUN/minimal.cfg"
start_variant "$SHARDS_RUN/minimal.cfg" "${router_cpus[0]}"
measure "1 router, minimal proxy (url_param only)" get "http://127.0.0.1:3100" $(workers "$SHARDS_RUN/variant.pid") -- $(shard_pids)
stop_variant
# The proxy's ceiling: the minimal proxy in front of nginx's fixed reply.
sed -e 's/ 10\.201\.[0-9]*\.2:3000 / 10.201.1.2:3001 /' "$SHARDS_RUN/minimal.cfg" >"$SHARDS_RUN/ceiling.cfg"
start_variant "$SHARDS_RUN/ceiling.cfg" "${router_cpus[0]}"
measure "1 minimal proxy -> nginx fixed reply" get "http://127.0.0.1:3100" $(workers "$SHARDS_RUN/variant.pid") -- $(pgrep -P "$nginx_pid")
stop_variant
measure "3 shards behind 1 router" get-lua "http://127.0.0.1:3000" $(workers $(router_files 1)) -- $(shard_pids)

echo
awk -F'|' '{ key = $1 "/" $2; n[key]++; r[key] += $3; u[key] = u[key] (u[key] == "" ? "" : ", ") $4
    if ($5 > 0) { by[$5 "/" $1] = $3; if ($5 > last) last = $5 } }
  END {
    for (i = 1; i <= last; i++) {
      x = by[i "/3 shards behind 1 router"]
      printf "round %d: 2 routers %.2fx, 3 routers %.2fx of 1 router\n", i,
        by[i "/3 shards behind 2 routers"] / x, by[i "/3 shards behind 3 routers"] / x
    }
    one = "3 shards behind 1 router/get"; two = "3 shards behind 2 routers/get"; three = "3 shards behind 3 routers/get"
    a = r[one] / n[one]; b = r[two] / n[two]; c = r[three] / n[three]
    printf "plain gets, mean of the rounds: 1 router %.0f, 2 routers %.0f (%.2fx), 3 routers %.0f (%.2fx) req/s\n", a, b, b / a, c, c / a
    printf "router CPU per plain get (µs): 1 router %s; 2 routers %s; 3 routers %s\n", u[one], u[two], u[three]
    printf "3 routers against the shards without routers: %.2f; against nginx alone: %.2f\n",
      c / r["3 shards, no router (a wrk per shard)/get"], c / r["nginx fixed reply, no router/get"]
    m1 = "3 shards behind 1 router/mixed"; m3 = "3 shards behind 3 routers/mixed"
    printf "mixed: 3 routers / 1 router %.2f\n", r[m3] / r[m1]
    printf "2 routers behind a tcp front / sharing the port: %.2f\n", r["3 shards, 2 routers behind a tcp front (front CPU: last column)/get"] / b
  }' "$SHARDS_RUN/results"
