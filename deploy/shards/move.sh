#!/usr/bin/env bash
# Turns on shard NEW in a running router of OLD shards and moves to it the
# users whose shard changes, while every other user is served throughout.
#
#   move.sh OLD NEW RESHARD_MAP DB1 ... DBnew
#
# DBk is shard k's database file; RESHARD_MAP the router's map NOTES_RESHARD
# (router.cfg); SHARDS_ROUTER_NS the routers' network namespace, where
# their runtime APIs listen on 127.0.0.1 at the ports SHARDS_ROUTER_APIS
# names (default 9999): every step is taken on every router before the next
# begins. The routers' server sNEW must be configured and off (MAINT):
# turning it on is what changes the ring. Steps:
#   1. owners: every user stored on shards 1..OLD is placed with NEW shards
#      (owners.sh, which also checks the router's hash against the Lua copy
#      that pauses the movers); the movers are those whose shard changes;
#   2. pause: "adding NEW" goes into the map (runtime API and file). From
#      then on every user whom the NEW ring sends to shard NEW, stored or
#      not, is paused: listings are still served where the notes are,
#      everything else gets a plain 503 with Retry-After. Requests taken
#      before are waited for; then the shards are listed once more, for
#      users stored meanwhile;
#   3. copy: each giving shard's movers' rows go to shard NEW in one
#      transaction (texts carried as hexadecimal, so every byte survives),
#      then both sides are compared row for row;
#   4. ring: sNEW is turned on; the movers now hash to it, nobody else moves;
#   5. the movers' rows are deleted from the giving shards and the pause is
#      lifted.
# A failure before step 5 undoes what was done: sNEW off again, the copies
# deleted, the pause lifted; the router serves OLD shards as before and the
# run exits 1. MOVE_FAIL_AFTER=pause|copy|ring makes the run fail after that
# step (to test the undo).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
usage="usage: move.sh OLD NEW RESHARD_MAP DB1 ... DBnew"
old=${1:?$usage}
new=${2:?$usage}
reshard_map=${3:?$usage}
shift 3
[[ $new -eq $((old + 1)) ]] || { echo "move: NEW must be OLD + 1" >&2; exit 2; }
[[ $# -eq $new ]] || { echo "move: $new database files expected, $# given" >&2; exit 2; }
router_ns=${SHARDS_ROUTER_NS:?move: SHARDS_ROUTER_NS names the namespace of the router}
read -r -d '' -a api_ports <<<"${SHARDS_ROUTER_APIS:-9999}" || true
dbs=("$@")
work=$(mktemp -d /tmp/notesd-move-XXXXXX)
step=none

log() { echo "move: $*" >&2; }
sql() { sqlite3 -batch -bail -cmd '.timeout 3000' "$@"; }
now_ms() { date +%s%3N; }

# Commands on standard input, one a line, to one router's runtime API over
# one connection; prints its answers.
api_one() {  # port
  { echo prompt; cat; echo quit; } | ip netns exec "$router_ns" bash -c \
    'exec 3<>/dev/tcp/127.0.0.1/$1 && cat >&3 && cat <&3' _ "$1"
}

# The same commands to every router in turn; prints all answers.
api() {
  local commands port
  commands=$(cat)
  for port in "${api_ports[@]}"; do api_one "$port" <<<"$commands"; done
}

# Waits until every request that each router took before this call has
# ended. Streams are numbered in the order they start, the runtime API's own
# too.
wait_in_flight() {
  local mark left port
  for port in "${api_ports[@]}"; do
    mark=$(echo "show sess all" | api_one "$port" | awk '
      /^> *0x|^0x/ { match($0, /id=[0-9]+/); id = substr($0, RSTART + 3, RLENGTH - 3) }
      /frontend=GLOBAL/ { print id; exit }')
    [[ -n $mark ]] || { log "cannot read the requests of the router at port $port"; return 1; }
    for _ in $(seq 601); do
      left=$(echo "show sess all" | api_one "$port" | awk -v mark="$mark" '
        /^> *0x|^0x/ { match($0, /id=[0-9]+/); id = substr($0, RSTART + 3, RLENGTH - 3) }
        /frontend=notes/ && id + 0 < mark + 0 { n++ }
        END { print n + 0 }')
      [[ $left == 0 ]] && break
      sleep 0.01
    done
    [[ $left == 0 ]] || { log "requests taken before the pause still run after 6 s"; return 1; }
  done
}

# Users on shard k (hex), one a line, sorted.
users_of() { sql "${dbs[$1 - 1]}" "SELECT DISTINCT hex(user) FROM notes WHERE typeof(user) = 'text' ORDER BY 1"; }

# Of the users (hex) in file $2, found on shard $1, appends those whose shard
# under NEW is not $1 to movers.$1; fails when one would go elsewhere than
# shard NEW (adding a server to the ring moves users to it alone).
find_movers() {  # k, users file
  local k=$1 list=$2
  [[ -s $list ]] || return 0
  bash "$here/owners.sh" "$new" <"$list" >"$work/owners"
  [[ $(wc -l <"$work/owners") -eq $(wc -l <"$list") ]] || { log "owners: wrong count"; return 1; }
  paste -d' ' "$work/owners" "$list" | awk -v k="$k" -v n="$new" '
    $1 != k && $1 != n { bad = 1 } $1 == n { print $2 } END { exit bad }' >>"$work/movers.$k" ||
    { log "a user of shard $k would move elsewhere than shard $new"; return 1; }
}

# Pauses every user whom the NEW ring sends to shard NEW: map file first,
# so that a router started meanwhile has it too, then the running router.
pause() {
  echo "adding $new" >"$reshard_map"
  echo "add map $reshard_map adding $new" | api >"$work/api.out"
  if grep -qiE 'unknown|error|not found|cannot' "$work/api.out"; then
    log "the router refused the pause: $(head -c 300 "$work/api.out")"
    return 1
  fi
}

lift_pause() {
  : >"$reshard_map"
  echo "clear map $reshard_map" | api >/dev/null
}

set_ring() {  # ready|maint
  printf 'set server shards/s%s state %s\nset server shards_health/s%s state %s\n' \
    "$new" "$1" "$new" "$1" | api >"$work/api.out"
  if grep -qiE 'unknown|error|not found|cannot|require' "$work/api.out"; then
    log "the router refused 'state $1' for s$new: $(head -c 300 "$work/api.out")"
    return 1
  fi
}

# The SQL that inserts the rows of the users listed in $2 found on shard $1,
# each unless the target holds a row of that user with that id.
rows_sql() {  # k, users file
  literal() { echo "CASE typeof($1) WHEN 'text' THEN 'CAST(X''' || hex($1) || ''' AS TEXT)' ELSE quote($1) END"; }
  { echo "CREATE TEMP TABLE moving(user TEXT PRIMARY KEY);"
    sed "s/.*/INSERT INTO moving VALUES(CAST(X'&' AS TEXT));/" "$2"
    echo "SELECT 'INSERT INTO notes SELECT ' || $(literal id) || ', ' || $(literal user) || ', ' ||"
    echo "  $(literal data) || ' WHERE NOT EXISTS (SELECT 1 FROM notes WHERE user IS ' ||"
    echo "  $(literal user) || ' AND id IS ' || $(literal id) || ');'"
    echo "FROM notes WHERE user IN (SELECT user FROM moving) ORDER BY rowid;"
  } | sql "${dbs[$1 - 1]}"
}

# Every row of the users listed in $2 on shard $1, as hex, sorted.
rows_of() {  # k, users file
  { echo "CREATE TEMP TABLE moving(user TEXT PRIMARY KEY);"
    sed "s/.*/INSERT INTO moving VALUES(CAST(X'&' AS TEXT));/" "$2"
    echo "SELECT hex(user) || ' ' || hex(id) || ' ' || typeof(data) || ' ' || hex(data) FROM notes"
    echo "  WHERE user IN (SELECT user FROM moving) ORDER BY 1;"
  } | sql "${dbs[$1 - 1]}"
}

delete_users() {  # k, users file
  { echo "CREATE TEMP TABLE moving(user TEXT PRIMARY KEY);"
    sed "s/.*/INSERT INTO moving VALUES(CAST(X'&' AS TEXT));/" "$2"
    echo "BEGIN IMMEDIATE;"
    echo "DELETE FROM notes WHERE user IN (SELECT user FROM moving);"
    echo "COMMIT;"
  } | sql "${dbs[$1 - 1]}"
}

# Copies the rows of the movers of every giving shard to shard NEW and checks
# them.
copy_movers() {
  local k list
  for k in $(seq 1 "$old"); do
    list=$work/movers.$k
    [[ -s $list ]] || continue
    rows_sql "$k" "$list" >"$work/rows.$k.sql"
    { echo "BEGIN IMMEDIATE;"; cat "$work/rows.$k.sql"; echo "COMMIT;"; } | sql "${dbs[new - 1]}" ||
      { log "shard $new did not take the rows from shard $k"; return 1; }
    if ! cmp -s <(rows_of "$k" "$list") <(rows_of "$new" "$list"); then
      log "the rows copied from shard $k differ on shard $new"
      return 1
    fi
    log "$(wc -l <"$list") users with $(wc -l <"$work/rows.$k.sql") rows copied: shard $k -> shard $new, checked"
  done
}

undo() {
  local k
  set +e
  log "failed during '$step': undoing"
  if [[ $step == ring ]]; then
    set_ring maint || true
    wait_in_flight || true
  fi
  # Shard NEW holds nothing but the copies: the movers were paused while it
  # was on. Anything else there is kept, and reported.
  cat "$work"/movers.* 2>/dev/null | sort -u >"$work/all_movers" || true
  [[ -s $work/all_movers ]] && delete_users "$new" "$work/all_movers" || true
  k=$(sql "${dbs[new - 1]}" "SELECT count(*) FROM notes" 2>/dev/null || echo "?")
  [[ $k == 0 ]] || log "shard $new still holds $k rows written while it was on: move them by hand"
  lift_pause || true
  log "undone: the router serves $old shards as before"
}

fail_here() {
  [[ ${MOVE_FAIL_AFTER:-} == "$1" ]] || return 0
  log "failing after '$1' as asked (MOVE_FAIL_AFTER)"
  return 1
}

run() {
  local k t0
  # 1. Owners, before anything is paused.
  step=owners
  for k in $(seq 1 "$old"); do
    users_of "$k" >"$work/users.$k"
    : >"$work/movers.$k"
    find_movers "$k" "$work/users.$k"
  done
  log "$(cat "$work"/movers.* | wc -l) of $(cat "$work"/users.* | wc -l) users move to shard $new"

  # 2. Pause; then the users stored since the listing above.
  step=pause
  t0=$(now_ms)
  pause
  wait_in_flight
  for k in $(seq 1 "$old"); do
    users_of "$k" >"$work/now.$k"
    comm -13 "$work/users.$k" "$work/now.$k" >"$work/new.$k"
    find_movers "$k" "$work/new.$k"
  done
  fail_here pause

  # 3. Copy and check.
  step=copy
  copy_movers
  fail_here copy

  # 4. The ring.
  step=ring
  set_ring ready
  fail_here ring

  # 5. Delete at the giving shards, then lift the pause. From here on the
  # new ring stays: a failed delete leaves copies nobody is routed to.
  step=done
  for k in $(seq 1 "$old"); do
    [[ -s $work/movers.$k ]] || continue
    delete_users "$k" "$work/movers.$k" ||
      log "shard $k kept copies of its movers' rows: delete them before the next re-shard"
  done
  lift_pause
  log "shard $new on; movers paused for $(( $(now_ms) - t0 )) ms"
}

# Any failure ends the run through here; before the delete step it undoes.
on_exit() {
  local rc=$?
  case $step in
    pause | copy | ring) undo; rc=1 ;;
  esac
  rm -rf "$work"
  exit "$rc"
}
trap on_exit EXIT
run
