#!/usr/bin/env bash
# Which shard the router sends each user to, asked of HAProxy itself.
#
#   owners.sh N < users.hex > owners
#
# Reads one user per line, written as the hexadecimal of its bytes (as
# SQLite's hex() gives it), and prints for each the number K of the shard
# (server sK) that router.cfg with the server lines of N shards picks. The
# hash depends on the server ids and weights, not on the addresses, so a
# probe router with the same backend, whose servers are stubs that answer
# their own name, gives the real router's answer. The probe keys each request
# by the user as the hexadecimal query itself gives it (the action
# notes_probe_user) and has buffers of 64 KiB, so a user of any length the
# router accepts, whatever its bytes, is placed. The same action places the
# user with notes_user.lua's own copy of the hash, which pauses the users
# who move during a re-shard: owners.sh fails when the two differ. The
# probe runs in a
# network namespace of its own (<prefix>p<pid>, SHARDS_PREFIX default shd-), which
# this script creates and deletes.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
n=${1:?usage: owners.sh N < users.hex}
ns=${SHARDS_PREFIX:-shd-}p$$
work=$(mktemp -d /tmp/notesd-owners-XXXXXX)
pid=
cleanup() {
  if [[ -n $pid ]]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  ip netns del "$ns" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

awk '{ print "url = \"http://127.0.0.1:3000/?" $0 "\"" }' >"$work/urls"
count=$(wc -l <"$work/urls")
[[ $count -gt 0 ]] || exit 0

{
  printf 'global\n    lua-load-per-thread notes_user.lua\n    tune.bufsize 65536\n'
  printf 'defaults\n    mode http\n    timeout client 10s\n    timeout server 10s\n    timeout connect 1s\n'
  printf 'frontend probe\n    bind 127.0.0.1:3000\n    http-request set-var(txn.notes_servers) int(%s)\n' "$n"
  printf '    http-request lua.notes_probe_user\n    http-response set-header X-Lua-Owner %%[var(txn.notes_owner)]\n'
  printf '    default_backend shards\n'
  # The routing backend exactly as the router has it.
  sed -n '/^backend shards$/,$p' "$here/router.cfg"
  for k in $(seq 1 "$n"); do
    echo "    server s$k 127.0.0.1:$((20000 + k)) id $k weight 100"
  done
  for k in $(seq 1 "$n"); do
    printf 'frontend stub%s\n    bind 127.0.0.1:%s\n' "$k" "$((20000 + k))"
    printf '    http-request return status 200 content-type text/plain string "%s"\n' "$k"
  done
} >"$work/probe.cfg"

ip netns add "$ns"
ip -n "$ns" link set lo up
ip netns exec "$ns" haproxy -db -C "$here" -f "$work/probe.cfg" >"$work/haproxy.log" 2>&1 &
pid=$!
for _ in $(seq 200); do
  ip netns exec "$ns" curl -s -o /dev/null "http://127.0.0.1:3000/" && break
  sleep 0.05
done

# Each line: the router's choice, then that of notes_user.lua's own hash.
ip netns exec "$ns" curl -s --fail -w ' %header{x-lua-owner}\n' -K "$work/urls" >"$work/owners"
[[ $(wc -l <"$work/owners") -eq $count ]] || { echo "owners: probe answered badly" >&2; exit 1; }
if ! awk '$1 != $2 { exit 1 }' "$work/owners"; then
  echo "owners: notes_user.lua places users elsewhere than the router does" >&2
  exit 1
fi
cut -d' ' -f1 "$work/owners"
