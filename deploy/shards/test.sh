#!/usr/bin/env bash
# Tests of the sharded cluster through the router:
#   1. replies through the router equal those of one notesd, byte for byte
#      (Date and note ids masked);
#   2. the router reads every request for the same user as notesd does, or
#      answers 400 itself when it cannot see that user;
#   3. 1,000 users spread over 3 shards within 25 % of even, each user's
#      notes on one shard;
#   4. one shard stopped: its users get 503, all others are served; started
#      again, its users' notes are all there;
#   5. a fourth shard added: the users that now hash to it, and only they,
#      move with their rows; every note is reachable afterwards.
#
#   bash deploy/shards/test.sh [--short]
#
# --short leaves out the body over 10 MiB and checks reachability on a
# sample of users. Needs root (network namespaces), haproxy, sqlite3 and curl;
# without them it says "skipped" and passes. NOTESD_BINARY picks the binary.
set -euo pipefail
export LC_ALL=C

here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
short=0
[[ ${1:-} == --short ]] && short=1

skip() { echo "skipped: $*"; exit 0; }
[[ $(id -u) -eq 0 ]] || skip "network namespaces need root"
for tool in haproxy sqlite3 curl ip; do
  command -v "$tool" >/dev/null || skip "$tool is not installed (bash scripts/deps.sh --shards)"
done

export SHARDS_PREFIX=shdt$$-
export SHARDS_RUN=$(mktemp -d /tmp/notesd-shards-test-XXXXXX)
work=$SHARDS_RUN/test
mkdir -p "$work"
ref_ns=${SHARDS_PREFIX}ref
ref_pid=
ip netns add "${SHARDS_PREFIX}x" 2>/dev/null || skip "cannot create network namespaces"
ip netns del "${SHARDS_PREFIX}x"

cleanup() {
  [[ -n $ref_pid ]] && kill "$ref_pid" 2>/dev/null || true
  bash "$here/cluster.sh" stop || true
  ip netns del "$ref_ns" 2>/dev/null || true
  rm -rf "$SHARDS_RUN"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
pass() { echo "ok: $* (${SECONDS}s)"; }

cluster() { bash "$here/cluster.sh" "$@"; }
in_router() { ip netns exec "${SHARDS_PREFIX}r" "$@"; }
router=127.0.0.1:3000
ref=10.201.250.2:3000

# Every byte of a hex text percent-escaped.
escape_hex() { sed 's/../%&/g' <<<"$1"; }

shards=3
cluster start "$shards"
db() { cluster shard-db "$1"; }

# The reference: one notesd on its own database, also reached from the
# router's namespace.
start_reference() {
  local bin=${NOTESD_BINARY:-$repo/build/release/notesd}
  ip netns add "$ref_ns"
  ip -n "$ref_ns" link set lo up
  in_router ip link add vref type veth peer name eth0 netns "$ref_ns"
  in_router ip addr add 10.201.250.1/24 dev vref
  in_router ip link set vref up
  ip -n "$ref_ns" addr add 10.201.250.2/24 dev eth0
  ip -n "$ref_ns" link set eth0 up
  mkdir -p "$work/ref/db"
  sqlite3 "$work/ref/db/notes.db" <"$repo/db/schema.sql" >/dev/null
  (cd "$work/ref" && exec ip netns exec "$ref_ns" "$bin" >"$work/ref/log" 2>&1) &
  ref_pid=$!
  for _ in $(seq 200); do
    in_router curl -s -o /dev/null "http://$ref/" && return 0
    sleep 0.05
  done
  echo "the reference notesd does not answer" >&2
  exit 1
}
start_reference

# Body files: user first in 40 KB; user after 40 KB; over 10 MiB.
filler() { head -c "$1" /dev/zero | tr '\0' x; }
{ printf 'user=b-big&data='; filler 40000; } >"$work/big_first"
{ printf 'data='; filler 40000; printf '&user=b-late'; } >"$work/big_late"
{ printf 'user=b-huge&data='; filler 10485800; } >"$work/huge"

############################################################################
# 1. Byte-for-byte comparison with one notesd.
#
# Each line: a name for the ids the reply holds (or -), then curl arguments;
# H stands for the host, {name} for an id saved earlier from the same side.
compare_cases() {
  cat <<'EOF'
A   'http://H/new?user=ann&data=hi'
B   -d 'user=ann&data=second+note' 'http://H/new'
C   -H 'Content-Type: application/x-www-form-urlencoded; charset=utf-8' -d 'user=bob&data=b%C3%A9' 'http://H/new'
D   -X PUT -d 'user=bob&data=%3Cb%3E%26' 'http://H/new?user=ignored'
E   -X PATCH -d 'data=%E2%80%A8%FF' 'http://H/new?user=bob'
-   'http://H/get?user=ann'
-   'http://H/get?user=ann&max=1'
-   'http://H/get?user=bob&max=-1'
-   'http://H/get?user=bob&max=x'
-   -d 'user=bob' 'http://H/get'
-   -X GET -d 'user=bob' 'http://H/get?user=ann'
-   -F 'user=bob' 'http://H/get?user=ann'
-   'http://H/get'
-   'http://H/get?user'
-   'http://H/new?user=ann'
-   'http://H/new?data=x'
-   'http://H/replace?user=ann&id={A}&data=new+text'
-   'http://H/replace?user=ann&data=x'
-   'http://H/replace?user=ann&id=no-such-id&data=x'
-   'http://H/get?user=ann'
-   -X DELETE 'http://H/remove?user=ann&id={B}'
-   'http://H/remove?user=ann'
-   'http://H/remove?user=bob&id={A}'
-   'http://H/get?user=ann'
-   'http://H/get?user=bob'
-   'http://H/nope'
-   'http://H/get/'
-   'http://H/Get?user=ann'
-   --path-as-is 'http://H//get?user=ann'
-   --path-as-is -I 'http://H/x/../get?user=ann'
-   --path-as-is -X POST 'http://H//new?user=ann&data=x'
-   --path-as-is 'http://H/%67et?user=ann'
-   -H 'Expect: 100-continue' -d 'user=cy&data=z' 'http://H/new'
F   -0 'http://H/new?user=old&data=http10'
-   -0 'http://H/get?user=old'
-   'http://H/get?user=ann' 'http://H/get?user=bob' 'http://H/new?user=carl&data=1' 'http://H/get?user=carl'
EOF
}

masked() { sed -E -e 's/^Date: .*/Date: -/' -e 's/[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}/<id>/g'; }

declare -A saved
compare_with_reference() {
  local name line line_side key args side host n=0 bad=0
  while read -r name line; do
    n=$((n + 1))
    for side in router ref; do
      host=${!side}
      line_side=${line//H\//$host\/}
      for key in "${!saved[@]}"; do
        [[ $key == "$side:"* ]] && line_side=${line_side//\{${key#*:}\}/${saved[$key]}}
      done
      eval "args=($line_side)"
      in_router curl -s -i --max-time 10 "${args[@]}" >"$work/$side.$n" || true
      if [[ $name != - ]]; then
        saved[$side:$name]=$(grep -oE '[0-9a-f]{8}-[0-9a-f-]{27}' "$work/$side.$n" | tail -1)
      fi
    done
    if ! cmp -s <(masked <"$work/router.$n") <(masked <"$work/ref.$n"); then
      fail "reply differs from one notesd for: $line"
      diff <(masked <"$work/router.$n") <(masked <"$work/ref.$n") | head -20 || true
      bad=$((bad + 1))
    fi
  done < <(compare_cases)
  if [[ $bad -eq 0 ]]; then pass "$n requests answered byte for byte as by one notesd"; fi
}
compare_with_reference

############################################################################
# 2. The router reads the user notesd reads.
#
# Each line: the user notesd stores the note under (as hex; "=" alone for the
# empty user), or router400 (the router answers 400 itself), or none (no
# user: notesd's 400); then curl arguments for a /new through the router.
reading_cases() {
  cat <<EOF
=7220312b      'http://H/new?user=r+1%2B&data=x'
=523032        'http://H/new?user=%52%302&data=x'
=7233          'http://H/new?u%73er=r3&data=x'
=723462        'http://H/new?user=r4;x&user=r4b&data=x'
=723562        'http://H/new?x=1;user=r5&user=r5b&data=x'
=7236          'http://H/new?user=%zz&user=r6&data=x'
=723762        'http://H/new?user=r7%&user=r7b&data=x'
=723862        'http://H/new?user=r8%4&user=r8b&data=x'
=7239          'http://H/new?user=r9&user=r9b&data=x'
=              'http://H/new?user=&data=x'
=              'http://H/new?user&user=r11&data=x'
=723132        'http://H/new?&&user=r12&data=x'
=72313300ff    'http://H/new?user=r13%00%ff&data=x'
=623134        -d 'user=b14&data=x' 'http://H/new?user=q14'
=713135        -d 'data=x' 'http://H/new?user=q15'
=713136        -d 'user=%zz&data=x' 'http://H/new?user=q16'
=623137        -d 'u%73er=b17&data=x' 'http://H/new?user=q17'
=713138        -X GET -d 'user=b18' 'http://H/new?user=q18&data=x'
=713139        -X post -d 'user=b19' 'http://H/new?user=q19&data=x'
=713230        -X DELETE -d 'user=b20' 'http://H/new?user=q20&data=x'
=623231        -X PUT -d 'user=b21&data=x' 'http://H/new?user=q21'
=623232        -X PATCH -d 'user=b22&data=x' 'http://H/new?user=q22'
=713233        -H 'Content-Type: multipart/form-data' -d 'user=b23' 'http://H/new?user=q23&data=x'
=713234        -H 'Content-Type: text/plain' -d 'user=b24' 'http://H/new?user=q24&data=x'
=623235        -H 'Content-Type: APPLICATION/X-WWW-Form-Urlencoded ; charset=utf-8' -d 'user=b25&data=x' 'http://H/new?user=q25'
=713236        -H 'Content-Type: application/x-www-form-urlencoded; charset=a; CHARSET=b' -d 'user=b26' 'http://H/new?user=q26&data=x'
=623237        -H 'Content-Type: application/x-www-form-urlencoded; charset=a; q="x;y"' -d 'user=b27&data=x' 'http://H/new?user=q27'
=623238        -H 'Content-Type: application/x-www-form-urlencoded; a=1; ; a=2' -d 'user=b28&data=x' 'http://H/new?user=q28'
=713239        -H 'Content-Type: application/x-www-form-urlencoded, text/plain' -d 'user=b29' 'http://H/new?user=q29&data=x'
=623330        -H 'Content-Type: application/x-www-form-urlencoded' -H 'Content-Type: text/plain' -d 'user=b30&data=x' 'http://H/new?user=q30'
=713331        -H 'Content-Type: text/plain' -H 'Content-Type: application/x-www-form-urlencoded' -d 'user=b31' 'http://H/new?user=q31&data=x'
=713332        -H 'Content-Type;' -d 'user=b32' 'http://H/new?user=q32&data=x'
=623333        -H 'Transfer-Encoding: chunked' -d 'user=b33&data=x' 'http://H/new?user=q33'
=622d626967    --data-binary @$work/big_first 'http://H/new?user=q-big'
router400      --data-binary @$work/big_late 'http://H/new?user=q-late'
router400      --data-binary @$work/big_late 'http://H/new'
=622d626967    -H 'Expect: 100-continue' --data-binary @$work/big_first 'http://H/new'
=622d626967    -H 'Transfer-Encoding: chunked' --data-binary @$work/big_first 'http://H/new'
=622d626967    -H 'Transfer-Encoding: chunked' --data-binary @$work/big_first 'http://H/new?user=b-big'
router400      -H 'Transfer-Encoding: chunked' --data-binary @$work/big_first 'http://H/new?user=q-big'
router400      -H 'Transfer-Encoding: chunked' --data-binary @$work/big_late 'http://H/new'
none           'http://H/new?data=x'
none           'http://H/new?user=%zz&data=x'
none           'http://H/new?User=a&data=x'
EOF
  [[ $short -eq 1 ]] || echo "=712d68756765  --data-binary @$work/huge 'http://H/new?user=q-huge&data=x'"
}

# Hex of the user that the note with id $1 is stored under, with the shard,
# from the shards' files; empty when no shard has it.
find_note() {
  local k
  [[ $1 =~ ^[0-9a-f-]{36}$ ]] || return 0
  for k in $(seq 1 "$(cat "$SHARDS_RUN/shards")"); do
    sqlite3 "$(db "$k")" "SELECT $k || ' ' || hex(user) FROM notes WHERE id = '$1'"
  done
}

check_readings() {
  local expect line args code body id found n=0 bad=0
  while read -r expect line; do
    n=$((n + 1))
    eval "args=(${line//H\//$router\/})"
    body=$(in_router curl -s --max-time 30 -o "$work/reply" -w '%{http_code}' "${args[@]}"; echo "/$(cat "$work/reply")")
    code=${body%%/*}
    body=${body#*/}
    case $expect in
      router400)
        [[ $code == 400 && $body == "The router cannot read 'user'"* ]] ||
          { fail "expected the router's 400 for: $line (got $code $body)"; bad=$((bad + 1)); }
        ;;
      none)
        [[ $code == 400 && $body == "This endpoint requires parameters 'user' and 'data'" ]] ||
          { fail "expected notesd's 400 for: $line (got $code $body)"; bad=$((bad + 1)); }
        ;;
      =*)
        expect=${expect^^}
        found=$(find_note "$body")
        if [[ $code != 200 || $(wc -l <<<"$found") -ne 1 || ${found#* } != "${expect#=}" ]]; then
          fail "expected a note of user ${expect#=} for: $line (got $code, stored: $found)"
          bad=$((bad + 1))
          continue
        fi
        # A plain request for that user must reach the shard holding it.
        if ! in_router curl -s "http://$router/get?user=$(escape_hex "${expect#=}")" | grep -q "$body"; then
          fail "the router sends user ${expect#=} elsewhere than: $line"
          bad=$((bad + 1))
        fi
        ;;
    esac
  done < <(reading_cases)
  if [[ $bad -eq 0 ]]; then pass "$n requests read for the same user by the router and notesd"; fi
}
check_readings

# Clean shards for the counts below.
for k in $(seq 1 "$shards"); do sqlite3 "$(db "$k")" "DELETE FROM notes"; done

############################################################################
# 3. 1,000 users, two notes each, over 3 shards.
users=1000
for i in $(seq -w 1 "$users"); do
  for n in 1 2; do printf 'url = "http://%s/new?user=user-%s&data=note+%s"\n' "$router" "$i" "$n"; done
done >"$work/new_urls"
# Four clients side by side (curl's own --parallel loses bodies on its
# standard output). Each reply line: the new id, then the URL it came from.
split -n l/4 "$work/new_urls" "$work/new_urls."
clients=()
for part in "$work"/new_urls.*; do
  in_router curl -s --fail -w ' %{url}\n' -K "$part" >"$part.out" &
  clients+=($!)
done
wait "${clients[@]}"
cat "$work"/new_urls.*.out | sed -E 's|^([0-9a-f-]{36}) http://[^=]*=([^&]*)&.*|\2 \1|' |
  sort >"$work/expected_ids"
seq -w 1 "$users" | sed 's/^/user-/' >"$work/users"
[[ $(grep -cE '^user-[0-9]+ [0-9a-f-]{36}$' "$work/expected_ids") -eq $((2 * users)) ]] ||
  fail "not every /new gave an id"

# Per shard: "hex(user) id" rows, sorted; and the user -> shard map.
snapshot() {  # file prefix
  local k
  : >"$1.map"
  for k in $(seq 1 "$(cat "$SHARDS_RUN/shards")"); do
    sqlite3 "$(db "$k")" "SELECT hex(user) || ' ' || hex(id) || ' ' || hex(data) FROM notes ORDER BY 1" >"$1.rows$k"
    sqlite3 "$(db "$k")" "SELECT DISTINCT hex(user) || ' $k' FROM notes" >>"$1.map"
  done
  sort -o "$1.map" "$1.map"
}
snapshot "$work/before"
twice=$(cut -d' ' -f1 "$work/before.map" | uniq -d | wc -l)
[[ $twice -eq 0 ]] && pass "every user's notes on one shard" || fail "$twice users on more than one shard"
counts=$(cut -d' ' -f2 "$work/before.map" | sort | uniq -c | awk '{ printf "%s%s", sep, $1; sep = "/" }')
low=$((users * 75 / 100 / shards)) high=$((users * 125 / 100 / shards + 1))
if awk -v c="$counts" -v lo="$low" -v hi="$high" -v n="$shards" 'BEGIN {
     k = split(c, a, "/"); if (k != n) exit 1
     for (i = 1; i <= k; i++) if (a[i] < lo || a[i] > hi) exit 1 }'; then
  pass "1000 users over 3 shards: $counts (each within 25 % of even)"
else
  fail "1000 users over 3 shards: $counts, not within $low..$high"
fi

# Lists every user's notes through the router; prints "user id" lines.
list_all() {  # users file
  local u
  while read -r u; do echo "url = \"http://$router/get?user=$u\""; done <"$1" >"$work/get_urls"
  in_router curl -s --fail -w '\n' -K "$work/get_urls" >"$work/listings" || return 1
  paste -d' ' "$1" "$work/listings" | awk '{
    s = $0
    while (match(s, /\["[0-9a-f-]+"/)) {
      print $1, substr(s, RSTART + 2, RLENGTH - 3)
      s = substr(s, RSTART + RLENGTH)
    }
  }' | sort
}

############################################################################
# 4. One shard stopped.
cluster stop-shard 2
hex_to_text() { sed 's/../\\x&/g' | while read -r h; do printf "$h\n"; done; }
grep ' 2$' "$work/before.map" | cut -d' ' -f1 | hex_to_text | sort >"$work/users_on_2"
while read -r u; do printf 'url = "http://%s/get?user=%s"\noutput = /dev/null\n' "$router" "$u"; done \
  <"$work/users" >"$work/get_urls"
# A refused connection is retried once after a second: run them side by side.
in_router curl -s --no-progress-meter -w '%{http_code} %{url}\n' --parallel --parallel-max 100 \
  -K "$work/get_urls" | sed 's|http://[^=]*=||' | sort -k2 >"$work/codes"
got_503=$(awk '$1 == 503 { print $2 }' "$work/codes")
others_ok=$(awk '$1 == 200' "$work/codes" | wc -l)
if [[ $got_503 == "$(cat "$work/users_on_2")" && $((others_ok + $(wc -l <"$work/users_on_2"))) -eq $users ]]; then
  pass "shard 2 stopped: its $(wc -l <"$work/users_on_2") users get 503, the other $others_ok are served"
else
  fail "shard 2 stopped: $(awk '{ print $1 }' "$work/codes" | sort | uniq -c | tr '\n' ' ')"
fi
one_503=$(in_router curl -s "http://$router/get?user=$(head -1 "$work/users_on_2")")
[[ $one_503 == *"503 Service Unavailable"* ]] || fail "a stopped shard's user did not get HAProxy's 503"
cluster start-shard 2
if list_all "$work/users" | cmp -s - "$work/expected_ids"; then
  pass "shard 2 started again: every user's notes are all there"
else
  fail "after shard 2 came back, some notes are missing"
fi

############################################################################
# 5. A fourth shard.
cluster add 2>"$work/add.log" || { cat "$work/add.log"; fail "adding a shard failed"; }
snapshot "$work/after"
join "$work/before.map" "$work/after.map" | awk '$2 != $3' >"$work/moved"
moved=$(wc -l <"$work/moved")
not_to_4=$(awk '$3 != 4' "$work/moved" | wc -l)
# The users whose shard the router's hash changes, asked of HAProxy.
cut -d' ' -f1 "$work/before.map" >"$work/all_hex"
paste -d' ' "$work/all_hex" <(bash "$here/owners.sh" 3 <"$work/all_hex") \
  <(bash "$here/owners.sh" 4 <"$work/all_hex") | awk '$2 != $3 { print $1 }' >"$work/rehashed"
if [[ $not_to_4 -eq 0 && $moved -ge $((users * 15 / 100)) && $moved -le $((users * 35 / 100)) &&
      $(cut -d' ' -f1 "$work/moved") == "$(cat "$work/rehashed")" ]]; then
  pass "shard 4 added: $moved of $users users moved, all to shard 4, exactly those the hash moved"
else
  fail "shard 4 added: $moved users moved ($not_to_4 not to shard 4), $(wc -l <"$work/rehashed") rehashed"
fi
# Rows of users that stayed are untouched; moved users' rows arrived whole.
rows_ok=1
for k in 1 2 3; do
  awk 'NR == FNR { m[$1] = 1; next } !($1 in m)' "$work/moved" "$work/before.rows$k" |
    cmp -s - "$work/after.rows$k" || rows_ok=0
done
awk 'NR == FNR { m[$1] = 1; next } $1 in m' "$work/moved" "$work"/before.rows[123] | sort |
  cmp -s - "$work/after.rows4" || rows_ok=0
[[ $rows_ok -eq 1 ]] && pass "exactly the moved users' rows moved, byte for byte" ||
  fail "rows changed beyond the moved users"
sed 's/^/  /' "$work/add.log"

if [[ $short -eq 1 ]]; then
  shuf -n 100 --random-source=<(yes) "$work/users" | sort >"$work/sample"
else
  cp "$work/users" "$work/sample"
fi
if list_all "$work/sample" | cmp -s - <(grep -Ff "$work/sample" "$work/expected_ids"); then
  pass "after the move every note is reachable ($(wc -l <"$work/sample") users checked)"
else
  fail "after the move some notes are not reachable"
fi
first_moved=$(head -1 "$work/moved" | cut -d' ' -f1 | hex_to_text)
id=$(in_router curl -s "http://$router/new?user=$first_moved&data=after+move")
[[ $(find_note "$id") == "4 "* ]] && pass "a moved user's new note lands on shard 4" ||
  fail "a moved user's new note went elsewhere"

echo
if [[ $failures -eq 0 ]]; then
  echo "all shard tests passed"
else
  echo "$failures shard tests failed"
  exit 1
fi
