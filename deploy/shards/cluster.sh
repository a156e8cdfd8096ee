#!/usr/bin/env bash
# A local cluster of notesd shards behind the HAProxy router, each process in
# a network namespace of its own (needs root and iproute2).
#
#   cluster.sh start [N] [--routers R] [--front reuseport|tcp]
#                             start N shards (default 3) and R routers
#                             (default 1) with the same configuration; with
#                             several, either all take port 3000 themselves
#                             (reuseport, the default: the kernel spreads
#                             connections) or an HAProxy in mode tcp does
#                             (tcp), each router on a port of its own
#   cluster.sh stop           stop everything started here, by pid
#   cluster.sh stop-shard K   stop shard K's notesd (its namespace stays)
#   cluster.sh start-shard K  start shard K's notesd again on its database
#   cluster.sh stop-router R, start-router R
#                             the same for router R (its clients go to the
#                             others meanwhile)
#   cluster.sh add            add a shard: move the users that now hash to
#                             it while everyone else is served (move.sh)
#   cluster.sh api CMD [R]    one command to router R's runtime API
#                             (default 1; 127.0.0.1:(9998 + R))
#   cluster.sh failover K     restore lost shard K from its Litestream replica
#                             on a standby and point the router at it
#   cluster.sh exec CMD...    run CMD in the router's namespace, where the
#                             router listens on 127.0.0.1:3000
#   cluster.sh shard-db K     print shard K's database path
#   cluster.sh id-ms          "id ms" for each note id on standard input: when
#                             it was made, in ms since 1970
#
# Environment: SHARDS_RUN (state directory, default /tmp/notesd-shards),
# SHARDS_PREFIX (namespace prefix, default shd-), NOTESD_BINARY (default:
# build/shards/notesd, built there when missing), SHARDS_CPUS (a taskset CPU
# list for the shards and the router; default: no pinning),
# SHARDS_ROUTER_CPUS (the routers' own, instead: a CPU list for each router,
# separated by spaces; the last serves the routers beyond), SHARDS_FRONT_CPUS
# (the tcp front's), SHARDS_REPLICA (file, the
# default: Litestream to a directory; sftp: to sshd on the replica host;
# none), LITESTREAM (default /opt/notesd/litestream-0.3.13/litestream).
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
# A shard restored on a standby lives there from then on (files written by
# cmd_failover); otherwise in its own place.
shard_dir() { if [[ -f $run/dir$1 ]]; then cat "$run/dir$1"; else echo "$run/shard$1"; fi; }
shard_ns() { if [[ -f $run/ns$1 ]]; then cat "$run/ns$1"; else echo "${prefix}$1"; fi; }
shard_addr() { if [[ -f $run/addr$1 ]]; then cat "$run/addr$1"; else echo "10.201.$1.2"; fi; }

litestream=${LITESTREAM:-/opt/notesd/litestream-0.3.13/litestream}
# file (default), sftp (to sshd on the replica host) or none.
replica_mode() {
  local mode=${SHARDS_REPLICA:-file}
  [[ $mode == none || -x $litestream ]] || mode=none
  echo "$mode"
}
replica_ns=${prefix}b
replica_addr=10.201.254.2

router_count() { cat "$run/routers" 2>/dev/null || echo 1; }
# Router R's runtime API port (router 1's is the default of router.cfg).
api_port() { echo $((9998 + $1)); }
api_ports() { local r; for r in $(seq 1 "$(router_count)"); do api_port "$r"; done; }

# One command to router R's runtime API (its admin socket listens on the
# namespace's loopback).
router_api() {  # command [R]
  ip netns exec "$router_ns" bash -c \
    'exec 3<>/dev/tcp/127.0.0.1/$2 && printf "%s\n" "$1" >&3 && cat <&3' _ "$1" "$(api_port "${2:-1}")"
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
  NOTES_RESHARD=$run/reshard.map haproxy -c -q -C "$here" -f "$run/router.cfg.new" ||
    die "router configuration rejected"
  mv "$run/router.cfg.new" "$run/router.cfg"
}

# A host joined to the router's namespace by a veth pair: NET.2 on its side,
# NET.1 on the router's, which forwards between its links (shards reach the
# replica host through it).
make_host() {  # namespace, router-side link name, NET (a.b.c)
  local ns=$1 link=$2 net=$3
  ip netns add "$ns"
  ip -n "$ns" link set lo up
  ip -n "$router_ns" link add "$link" type veth peer name eth0 netns "$ns"
  ip -n "$router_ns" addr add "$net.1/24" dev "$link"
  ip -n "$router_ns" link set "$link" up
  ip -n "$ns" addr add "$net.2/24" dev eth0
  ip -n "$ns" link set eth0 up
  ip -n "$ns" route add default via "$net.1"
}

make_shard() {  # K: namespace, link to the router, working directory
  local k=$1 dir
  dir=$(shard_dir "$k")
  make_host "$(shard_ns "$k")" "vs$k" "10.201.$k"
  mkdir -p "$dir/db"
  sqlite3 "$dir/db/notes.db" <"$repo/db/schema.sql" >/dev/null
}

# Litestream's configuration for shard K's database where it lives now.
#  - monitor-interval and sync-interval 100 ms: Litestream copies new WAL
#    frames aside and ships them every 0.1 s, so a lost shard loses a few
#    tenths of a second of acknowledged writes (the defaults of 1 s lose
#    about a second);
#  - snapshot-interval 10 min: a restore replays at most 10 minutes of WAL
#    on top of the last snapshot, which keeps it to seconds; retention 1 h
#    keeps six snapshots;
#  - the -wal file: Litestream holds a read transaction, so notesd's own
#    checkpoints cannot start the WAL over; Litestream checkpoints it itself,
#    PASSIVE from 1,000 pages (4 MB) and RESTART, which waits for notesd's
#    writers, from 4,000 pages (16 MB), so it stays near 16 MB at most.
litestream_config() {  # K
  local k=$1
  cat <<EOF
dbs:
  - path: $(shard_dir "$k")/db/notes.db
    monitor-interval: 100ms
    min-checkpoint-page-count: 1000
    max-checkpoint-page-count: 4000
    replicas:
$(replica_lines "$k")
        sync-interval: 100ms
        snapshot-interval: 10m
        retention: 1h
EOF
}

replica_lines() {  # K
  if [[ $(replica_mode) == sftp ]]; then
    printf '      - type: sftp\n        host: %s:22\n        user: root\n        key-path: %s\n        path: %s\n' \
      "$replica_addr" "$run/replica-host/client_key" "$run/replica/shard$1"
  else
    printf '      - type: file\n        path: %s\n' "$run/replica/shard$1"
  fi
}

start_litestream() {  # K
  local k=$1
  [[ $(replica_mode) != none ]] || return 0
  litestream_config "$k" >"$run/litestream$k.yml"
  ip netns exec "$(shard_ns "$k")" "$litestream" replicate -config "$run/litestream$k.yml" \
    >>"$run/litestream$k.log" 2>&1 &
  echo $! >"$run/litestream$k.pid"
}

# The replica host: its own namespace, reached from the shards through the
# router's; with sftp, sshd runs there with a configuration, host key and
# authorized key of its own (nothing of the machine's sshd setup is used).
make_replica_host() {
  local mode h
  mode=$(replica_mode)
  [[ $mode != none ]] || { log "Litestream is missing: shards are not replicated"; return 0; }
  mkdir -p "$run/replica"
  make_host "$replica_ns" vrb 10.201.254
  ip netns exec "$router_ns" sysctl -q -w net.ipv4.ip_forward=1
  [[ $mode == sftp ]] || return 0
  h=$run/replica-host
  mkdir -p "$h"
  ssh-keygen -q -t ed25519 -N '' -f "$h/host_key"
  ssh-keygen -q -t ed25519 -N '' -f "$h/client_key"
  cp "$h/client_key.pub" "$h/authorized_keys"
  chmod 600 "$h/authorized_keys"
  cat >"$h/sshd_config" <<EOF
ListenAddress $replica_addr:22
HostKey $h/host_key
AuthorizedKeysFile $h/authorized_keys
PidFile none
PermitRootLogin prohibit-password
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
StrictModes no
Subsystem sftp internal-sftp
EOF
  # sshd wants its privilege-separation directory /run/sshd: a private tmpfs
  # on /run in a mount namespace of its own, so the machine's /run stays
  # untouched.
  ip netns exec "$replica_ns" unshare --mount --propagation private sh -c \
    'mount -t tmpfs tmpfs /run && mkdir /run/sshd && exec /usr/sbin/sshd -D -e -f "$1"' \
    _ "$h/sshd_config" >>"$run/sshd.log" 2>&1 &
  echo $! >"$run/sshd.pid"
  for _ in $(seq 100); do
    ip netns exec "$replica_ns" bash -c "exec 3<>/dev/tcp/$replica_addr/22" 2>/dev/null && return 0
    sleep 0.05
  done
  die "sshd on the replica host does not answer"
}

start_notesd() {  # K
  local k=$1 bin dir
  bin=$(notesd_binary)
  dir=$(shard_dir "$k")
  (cd "$dir" && exec ip netns exec "$(shard_ns "$k")" \
    ${SHARDS_CPUS:+taskset -c "$SHARDS_CPUS"} "$bin" >>"$dir/notesd.log" 2>&1) &
  echo $! >"$run/notesd$k.pid"
  wait_http "$router_ns" "$(shard_addr "$k")"
  [[ -f $run/litestream$k.pid ]] || start_litestream "$k"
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

# Router R's CPUs: the Rth list of SHARDS_ROUTER_CPUS, or its last.
router_cpus() {  # R
  local -a lists
  read -r -a lists <<<"${SHARDS_ROUTER_CPUS:-${SHARDS_CPUS:-}}"
  [[ ${#lists[@]} -gt 0 ]] || return 0
  if [[ $1 -le ${#lists[@]} ]]; then echo "${lists[$1 - 1]}"; else echo "${lists[-1]}"; fi
}

# Where router R takes clients: port 3000 itself, or its own port behind
# the tcp front.
router_bind() {  # R
  if [[ $(cat "$run/front") == tcp ]]; then echo "127.0.0.1:$((3000 + $1))"; else echo ":3000"; fi
}

start_router() {  # R
  local r=$1 cpus
  cpus=$(router_cpus "$r")
  NOTES_RESHARD=$run/reshard.map NOTES_API=127.0.0.1:$(api_port "$r") NOTES_BIND=$(router_bind "$r") \
    ip netns exec "$router_ns" ${cpus:+taskset -c "$cpus"} \
    haproxy -W -db -C "$here" -f "$run/router.cfg" >>"$run/haproxy$r.log" 2>&1 &
  echo $! >"$run/haproxy$r.pid"
  for _ in $(seq 200); do
    router_api "show info" "$r" 2>/dev/null | grep -q '^Pid:' && return 0
    sleep 0.05
  done
  die "router $r does not answer on its runtime API"
}

# In front of several routers with --front tcp: HAProxy relaying each client
# connection, as it is, to the router with the fewest (no HTTP parsing).
start_front() {
  local r cpus=${SHARDS_FRONT_CPUS:-}
  { cat <<EOF
global
    stats socket ipv4@127.0.0.1:9998 level admin
defaults
    mode tcp
    timeout client 1h
    timeout server 1h
    timeout connect 1s
frontend front
    bind :3000
    default_backend routers
backend routers
    balance leastconn
EOF
    for r in $(seq 1 "$(router_count)"); do echo "    server r$r 127.0.0.1:$((3000 + r))"; done
  } >"$run/front.cfg"
  ip netns exec "$router_ns" ${cpus:+taskset -c "$cpus"} \
    haproxy -W -db -f "$run/front.cfg" >>"$run/front.log" 2>&1 &
  echo $! >"$run/front.pid"
}

cmd_start() {
  local n=3 routers=1 front=reuseport k r
  while [[ $# -gt 0 ]]; do
    case $1 in
      --routers) routers=${2:-}; shift 2 ;;
      --front) front=${2:-}; shift 2 ;;
      *) n=$1; shift ;;
    esac
  done
  [[ $n =~ ^[1-9][0-9]?$ && $n -le 200 ]] || die "shard count must be 1 to 200"
  [[ $routers =~ ^[1-9]$ ]] || die "router count must be 1 to 9"
  [[ $front == reuseport || $front == tcp ]] || die "the front is reuseport or tcp"
  [[ ! -e $run/shards ]] || die "$run holds a running cluster; stop it first"
  command -v haproxy >/dev/null || die "haproxy is missing (bash scripts/deps.sh --shards)"
  mkdir -p "$run"
  echo 0 >"$run/shards"
  echo "$routers" >"$run/routers"
  echo "$front" >"$run/front"
  : >"$run/reshard.map"
  ip netns add "$router_ns"
  ip -n "$router_ns" link set lo up
  make_replica_host
  for k in $(seq 1 "$n"); do
    make_shard "$k"
    start_notesd "$k"
    echo "$k" >"$run/shards"
  done
  write_config "$n"
  for r in $(seq 1 "$routers"); do start_router "$r"; done
  [[ $front != tcp ]] || start_front
  wait_http "$router_ns" 127.0.0.1
  if [[ $routers -eq 1 ]]; then
    log "$n shards behind the router in namespace $router_ns (127.0.0.1:3000)"
  else
    log "$n shards behind $routers routers ($front) in namespace $router_ns (127.0.0.1:3000)"
  fi
}

cmd_stop() {
  local n=0 k
  [[ -f $run/shards ]] && n=$(shard_count)
  stop_pid_file "$run/front.pid"
  for k in $(seq 1 9); do stop_pid_file "$run/haproxy$k.pid"; done
  for k in $(seq 1 $((n + 1))); do
    stop_pid_file "$run/notesd$k.pid"
    stop_pid_file "$run/litestream$k.pid"
    ip netns del "$(shard_ns "$k")" 2>/dev/null || true
    ip netns del "${prefix}$k" 2>/dev/null || true
  done
  stop_pid_file "$run/sshd.pid"
  ip netns del "$replica_ns" 2>/dev/null || true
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
  if ! SHARDS_PREFIX=$prefix SHARDS_ROUTER_NS=$router_ns SHARDS_ROUTER_APIS="$(api_ports)" \
      bash "$here/move.sh" "$n" "$new" \
      "$run/reshard.map" "${dbs[@]}"; then
    # The router still serves N shards; the new one goes again.
    stop_pid_file "$run/notesd$new.pid"
    stop_pid_file "$run/litestream$new.pid"
    ip netns del "$(shard_ns "$new")" || log "namespace $(shard_ns "$new") not deleted"
    ip -n "$router_ns" link del "vs$new" 2>/dev/null || true
    rm -rf "$(shard_dir "$new")" "$run/replica/shard$new" "$run/litestream$new".*
    die "shard $new not added; the router serves $n shards as before"
  fi
  echo "$new" >"$run/shards"
  write_config "$new"
  log "shard $new added"
}

# The time in milliseconds since 1970 at which each note id on standard
# input was made (a version 1 UUID: 100 ns since 1582-10-15 in its first
# three groups); "id ms" lines, other lines left out.
id_ms() {
  awk -F- 'length($0) == 36 {
    t = 0; h = substr($3, 2, 3) $2 $1
    for (i = 1; i <= 15; i++) t = t * 16 + index("0123456789abcdef", substr(h, i, 1)) - 1
    printf "%s %.0f\n", $0, (t - 122192928000000000) / 10000 }'
}

# Restores lost shard K from its replica on a standby host and points the
# router's server sK at it; no user moves (placement depends on ids and
# weights, not addresses). Prints how long it took and how long before the
# restore the newest restored note was written.
cmd_failover() {
  local k=$1 n ns addr dir begin t0 t1 newest_ms r
  n=$(shard_count)
  [[ $k =~ ^[0-9]+$ && $k -ge 1 && $k -le $n ]] || die "no shard $k"
  [[ $(replica_mode) != none ]] || die "shard $k has no replica (Litestream is missing)"
  begin=$(date +%s%3N)
  # What is left of the lost shard ends first: two notesd on copies of one
  # shard must never serve at once. The restore begins once nothing can
  # write to the lost shard any more.
  stop_pid_file "$run/notesd$k.pid"
  stop_pid_file "$run/litestream$k.pid"
  ip netns del "$(shard_ns "$k")" 2>/dev/null || true
  t0=$(date +%s%3N)
  local count=0
  while [[ -e $run/standby$k.$count ]]; do count=$((count + 1)); done
  ns=${prefix}sb$k.$count
  addr=10.201.$((100 + 10 * k + count)).2
  dir=$run/standby$k.$count
  make_host "$ns" "vb$k.$count" "${addr%.2}"
  mkdir -p "$dir/db"
  ip netns exec "$ns" "$litestream" restore -config "$run/litestream$k.yml" -o "$dir/db/notes.db" \
    "$(shard_dir "$k")/db/notes.db" >>"$run/litestream$k.log" 2>&1 ||
    die "no replica of shard $k could be restored"
  [[ $(sqlite3 "$dir/db/notes.db" "PRAGMA integrity_check") == ok ]] ||
    die "the restored database of shard $k fails its integrity check"
  # The newest note restored, read before notesd serves the file: later
  # notes are new writes, not restored ones. Ids are handed out in time
  # order, so it is among the last rows.
  newest_ms=$(sqlite3 "$dir/db/notes.db" "SELECT id FROM notes ORDER BY rowid DESC LIMIT 1000" |
    id_ms | awk '$2 > m { m = $2 } END { if (m) print m }')
  echo "$ns" >"$run/ns$k"
  echo "$addr" >"$run/addr$k"
  echo "$dir" >"$run/dir$k"
  start_notesd "$k"
  printf 'set server shards/s%s addr %s port 3000\nset server shards_health/s%s addr %s port 3000\n' \
    "$k" "$addr" "$k" "$addr" | while read -r line; do
      for r in $(seq 1 "$(router_count)"); do router_api "$line" "$r" >/dev/null; done
    done
  write_config "$n"
  t1=$(date +%s%3N)
  if [[ -n $newest_ms ]]; then
    echo "failover: shard $k restored on $addr in $((t1 - begin)) ms;" \
      "newest restored note written $((t0 - newest_ms)) ms before the restore began" >&2
  else
    echo "failover: shard $k restored on $addr in $((t1 - begin)) ms; it holds no notes" >&2
  fi
  echo "restore_ms=$((t1 - begin)) restore_start_ms=$t0 newest_note_ms=${newest_ms:-0}"
}

case "${1:-}" in
  start) shift; cmd_start "$@" ;;
  stop) cmd_stop ;;
  stop-shard) stop_pid_file "$run/notesd$2.pid" ;;
  start-shard) start_notesd "$2" ;;
  stop-router) stop_pid_file "$run/haproxy$2.pid" ;;
  start-router) start_router "$2" ;;
  add) cmd_add ;;
  api) router_api "$2" "${3:-1}" ;;
  failover) cmd_failover "$2" ;;
  id-ms) id_ms ;;
  exec) shift; exec ip netns exec "$router_ns" "$@" ;;
  shard-db) echo "$(shard_dir "$2")/db/notes.db" ;;
  *) sed -n '2,43p' "$0" >&2; exit 2 ;;
esac
