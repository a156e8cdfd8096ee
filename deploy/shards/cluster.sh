#!/usr/bin/env bash
# A local cluster of notesd shards behind the HAProxy router, each process in
# a network namespace of its own (needs root and iproute2).
#
#   cluster.sh start [N]      start N shards (default 3) and the router
#   cluster.sh stop           stop everything started here, by pid
#   cluster.sh stop-shard K   stop shard K's notesd (its namespace stays)
#   cluster.sh start-shard K  start shard K's notesd again on its database
#   cluster.sh add            add a shard: move the users that now hash to
#                             it while everyone else is served (move.sh)
#   cluster.sh api CMD        one command to the router's runtime API
#   cluster.sh exec CMD...    run CMD in the router's namespace, where the
#                             router listens on 127.0.0.1:3000
#   cluster.sh shard-db K     print shard K's database path
#
# Environment: SHARDS_RUN (state directory, default /tmp/notesd-shards),
# SHARDS_PREFIX (namespace prefix, default shd-), NOTESD_BINARY (default:
# build/shards/notesd, built there when missing), SHARDS_CPUS (a taskset CPU
# list for the shards and the router; default: no pinning).
#
# Layout: namespace <prefix>r holds the router; shard K lives in <prefix>K at
# 10.201.K.2, joined to the router's namespace by a veth pair (10.201.K.1 on
# the router's side). Each shard runs in $SHARDS_RUN/shardK with its own
# db/notes.db made from db/schema.sql.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
run=${SHARDS_RUN:-/tmp/notesd-shards}
prefix=${SHARDS_PREFIX:-shd-}
router_ns=${prefix}r

die() { echo "cluster: $*" >&2; exit 1; }
log() { echo "cluster: $*" >&2; }

notesd_binary() {
  if [[ -n "${NOTESD_BINARY:-}" ]]; then
    echo "$NOTESD_BINARY"
    return
  fi
  # A build directory of its own, so that a developer's builds keep their
  # settings.
  local bin=$repo/build/shards/notesd
  if [[ ! -x $bin ]]; then
    cmake -S "$repo" -B "$repo/build/shards" -DCMAKE_BUILD_TYPE=Release -DNOTESD_TESTS=OFF >/dev/null
    cmake --build "$repo/build/shards" --target notesd -j"$(( $(nproc) < 6 ? $(nproc) : 6 ))" >/dev/null
  fi
  echo "$bin"
}

shard_count() { cat "$run/shards"; }
shard_dir() { echo "$run/shard$1"; }
shard_ns() { echo "${prefix}$1"; }
shard_addr() { echo "10.201.$1.2"; }

# Runtime API of the router (its admin socket listens on its loopback).
router_api() {
  ip netns exec "$router_ns" bash -c \
    'exec 3<>/dev/tcp/127.0.0.1/9999 && printf "%s\n" "$1" >&3 && cat <&3' _ "$1"
}

wait_http() {  # namespace, address: until something answers HTTP there
  local i
  for i in $(seq 200); do
    if ip netns exec "$1" curl -s -o /dev/null --max-time 1 "http://$2:3000/"; then return 0; fi
    sleep 0.05
  done
  die "nothing answers on $2:3000 in namespace $1"
}

# The routing servers of N shards, then the next shard's, off; then the
# health backend's servers, the next one off as well.
server_lines() {  # shard count
  local n=$1 k
  for k in $(seq 1 "$n"); do
    echo "    server s$k $(shard_addr "$k"):3000 id $k weight 100"
  done
  echo "    server s$((n + 1)) $(shard_addr $((n + 1))):3000 id $((n + 1)) weight 100 disabled"
  echo
  cat "$here/health.cfg"
  for k in $(seq 1 "$n"); do echo "    server s$k $(shard_addr "$k"):3000"; done
  echo "    server s$((n + 1)) $(shard_addr $((n + 1))):3000 disabled"
}

# The configuration the router takes at its next start or reload; a running
# router is changed through its runtime API only.
write_config() {  # shard count
  { cat "$here/router.cfg"; server_lines "$1"; } >"$run/router.cfg.new"
  NOTES_PAUSED=$run/paused.map haproxy -c -q -C "$here" -f "$run/router.cfg.new" ||
    die "router configuration rejected"
  mv "$run/router.cfg.new" "$run/router.cfg"
}

make_shard() {  # K: namespace, link to the router, working directory
  local k=$1 ns dir
  ns=$(shard_ns "$k")
  dir=$(shard_dir "$k")
  ip netns add "$ns"
  ip -n "$ns" link set lo up
  ip -n "$router_ns" link add "vs$k" type veth peer name eth0 netns "$ns"
  ip -n "$router_ns" addr add "10.201.$k.1/24" dev "vs$k"
  ip -n "$router_ns" link set "vs$k" up
  ip -n "$ns" addr add "$(shard_addr "$k")/24" dev eth0
  ip -n "$ns" link set eth0 up
  mkdir -p "$dir/db"
  sqlite3 "$dir/db/notes.db" <"$repo/db/schema.sql" >/dev/null
}

start_notesd() {  # K
  local k=$1 bin dir
  bin=$(notesd_binary)
  dir=$(shard_dir "$k")
  (cd "$dir" && exec ip netns exec "$(shard_ns "$k")" \
    ${SHARDS_CPUS:+taskset -c "$SHARDS_CPUS"} "$bin" >>"$dir/notesd.log" 2>&1) &
  echo $! >"$run/notesd$k.pid"
  wait_http "$router_ns" "$(shard_addr "$k")"
}

stop_pid_file() {
  local file=$1 pid
  [[ -f $file ]] || return 0
  pid=$(cat "$file")
  if kill "$pid" 2>/dev/null; then
    for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
  fi
  rm -f "$file"
}

start_router() {
  NOTES_PAUSED=$run/paused.map ip netns exec "$router_ns" ${SHARDS_CPUS:+taskset -c "$SHARDS_CPUS"} \
    haproxy -W -db -C "$here" -f "$run/router.cfg" >>"$run/haproxy.log" 2>&1 &
  echo $! >"$run/haproxy.pid"
  wait_http "$router_ns" 127.0.0.1
}

cmd_start() {
  local n=${1:-3} k
  [[ $n =~ ^[1-9][0-9]?$ && $n -le 200 ]] || die "shard count must be 1 to 200"
  [[ ! -e $run/shards ]] || die "$run holds a running cluster; stop it first"
  command -v haproxy >/dev/null || die "haproxy is missing (bash scripts/deps.sh --shards)"
  mkdir -p "$run"
  echo 0 >"$run/shards"
  : >"$run/paused.map"
  ip netns add "$router_ns"
  ip -n "$router_ns" link set lo up
  for k in $(seq 1 "$n"); do
    make_shard "$k"
    start_notesd "$k"
    echo "$k" >"$run/shards"
  done
  write_config "$n"
  start_router
  log "$n shards behind the router in namespace $router_ns (127.0.0.1:3000)"
}

cmd_stop() {
  local n=0 k
  [[ -f $run/shards ]] && n=$(shard_count)
  stop_pid_file "$run/haproxy.pid"
  for k in $(seq 1 $((n + 1))); do
    stop_pid_file "$run/notesd$k.pid"
    ip netns del "$(shard_ns "$k")" 2>/dev/null || true
  done
  ip netns del "$router_ns" 2>/dev/null || true
  rm -f "$run/shards"
}

cmd_add() {
  local n new k
  n=$(shard_count)
  new=$((n + 1))
  make_shard "$new"
  start_notesd "$new"
  local -a dbs=()
  for k in $(seq 1 "$new"); do dbs+=("$(shard_dir "$k")/db/notes.db"); done
  if ! SHARDS_PREFIX=$prefix SHARDS_ROUTER_NS=$router_ns bash "$here/move.sh" "$n" "$new" \
      "$run/paused.map" "${dbs[@]}"; then
    # The router still serves N shards; the new one is left unused.
    stop_pid_file "$run/notesd$new.pid"
    ip netns del "$(shard_ns "$new")" 2>/dev/null || true
    rm -rf "$(shard_dir "$new")"
    die "shard $new not added; the router serves $n shards as before"
  fi
  echo "$new" >"$run/shards"
  write_config "$new"
  log "shard $new added"
}

case "${1:-}" in
  start) shift; cmd_start "$@" ;;
  stop) cmd_stop ;;
  stop-shard) stop_pid_file "$run/notesd$2.pid" ;;
  start-shard) start_notesd "$2" ;;
  add) cmd_add ;;
  api) router_api "$2" ;;
  exec) shift; exec ip netns exec "$router_ns" "$@" ;;
  shard-db) echo "$(shard_dir "$2")/db/notes.db" ;;
  *) sed -n '2,27p' "$0" >&2; exit 2 ;;
esac
