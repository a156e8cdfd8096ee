#!/usr/bin/env bash
# Tests of the sharded cluster through the router:
# The cluster has two routers sharing the port.
#   1. replies through the router equal those of one notesd, byte for byte
#      (Date and note ids masked);
#   2. the router reads every request for the same user as notesd does, or
#      answers 400 itself when it cannot see that user; GETs keyed by
#      url_param and by the Lua reading agree; a Content-Length body cut
#      short cannot land on another user's shard; users over 8 KiB are
#      refused at /new;
#   3. 1,000 users spread over 3 shards within 25 % of even, each user's
#      notes on one shard;
#   4. one shard stopped: its users get the plain 503 with Retry-After;
#      then hung (SIGSTOP): its users get the plain 504 without it, and the
#      write sent meanwhile is applied on resuming; all others are served,
#      nobody moves; afterwards every note is there;
#   5. a fourth shard added: runs failing after each step are undone; then,
#      under writers of /new, /replace and /remove, only the users who move
#      get 503 (with Retry-After), every acknowledged write is on its
#      owner, and exactly the users the hash moves move, with their rows;
#   6. a shard killed under /new load with its directory removed, restored
#      from its Litestream replica on a standby: nothing acknowledged more
#      than 1.1 s (sync interval + 1 s) before the loss is missing, and the
#      age of the newest restored note that failover prints is never
#      negative and agrees with the file and the notes lost.
#
#   bash deploy/shards/test.sh [--short]
#
# --short leaves out the body over 10 MiB, checks reachability on a sample
# of users and replicates to a directory; the full run replicates over sftp
# when openssh-server is installed. Needs root (network namespaces),
# haproxy, sqlite3 and curl; without them it says "skipped" and passes
# (section 6 needs Litestream, from scripts/deps.sh --shards). NOTESD_BINARY
# picks the binary.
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
if [[ $short -eq 0 && -x /usr/sbin/sshd ]]; then export SHARDS_REPLICA=sftp; else export SHARDS_REPLICA=file; fi
export SHARDS_RUN=$(mktemp -d /tmp/notesd-shards-test-XXXXXX)
work=$SHARDS_RUN/test
mkdir -p "$work"
ref_ns=${SHARDS_PREFIX}ref
ref_pid=
ip netns add "${SHARDS_PREFIX}x" 2>/dev/null || skip "cannot create network namespaces"
ip netns del "${SHARDS_PREFIX}x"

cleanup() {
  [[ -n $ref_pid ]] && kill "$ref_pid" 2>/dev/null || true
  # A shard stopped by a test that broke off must be able to end.
  [[ -f $SHARDS_RUN/notesd2.pid ]] && kill -CONT "$(cat "$SHARDS_RUN/notesd2.pid")" 2>/dev/null || true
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
# The same, leaving letters and digits as they are (for long users).
escape_some() {
  awk '{ for (i = 1; i < length($0); i += 2) { h = toupper(substr($0, i, 2))
    c = index("0123456789ABCDEF", substr(h, 1, 1)) * 16 + index("0123456789ABCDEF", substr(h, 2, 1)) - 17
    if ((c >= 48 && c <= 57) || (c >= 65 && c <= 90) || (c >= 97 && c <= 122)) printf "%c", c; else printf "%%%s", h }
    print "" }' <<<"$1"
}

# Two routers with one configuration share the port (the kernel spreads the
# connections): every test below goes through either, and a re-shard or a
# failover must change both.
shards=3
cluster start "$shards" --routers 2
db() { cluster shard-db "$1"; }

# The reference: one notesd on its own database, also reached from the
# router's namespace.
start_reference() {
  local bin=${NOTESD_BINARY:-$repo/build/shards/notesd}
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
router400      --data-binary @$work/big_first 'http://H/new?user=q-big'
=622d626967    --data-binary @$work/big_first 'http://H/new?user=b-big'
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
    # Seen once, only on a machine loaded by a whole sanitizer suite: every
    # 40 KB body case of one run answered as if no body had been sent, the
    # router and notesd alike. Such an answer where one was not expected is
    # sent once more and said, so that a lasting fault still fails.
    if [[ $expect != none && $code == 400 &&
          $body == "This endpoint requires parameters 'user' and 'data'" ]]; then
      echo "  retried (answered as without a body): $line"
      body=$(in_router curl -s --max-time 30 -o "$work/reply" -w '%{http_code}' "${args[@]}"; echo "/$(cat "$work/reply")")
      code=${body%%/*}
      body=${body#*/}
    fi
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
        if ! in_router curl -s "http://$router/get?user=$(escape_hex "${expect#=}")" | grep "$body" >/dev/null; then
          fail "the router sends user ${expect#=} elsewhere than: $line"
          bad=$((bad + 1))
        fi
        ;;
    esac
  done < <(reading_cases)
  if [[ $bad -eq 0 ]]; then pass "$n requests read for the same user by the router and notesd"; fi
}
check_readings

# 2b. GETs keyed by the router's own url_param and the same queries read by
# the Lua action (a POST whose body notesd ignores reads the query alone):
# both store the note under the user notesd reads, on the same shard.
# Each line: hex of that user ("=" alone for the empty user, none for no
# user), then the query of a /new.
path_cases() {
  cat <<'EOF2'
=6661          user=fa&data=x
=6662          data=x&user=fb
=66633d64      user=fc=d&data=x
=6664          &&user=fd&data=x
=6665          xuser=1&user=fe&data=x
=6666          usera=1&user=ff&data=x
=6667          user=fg&userb=2&data=x
=66683f78      user=fh?x&data=x
=3f6669        user=?fi&data=x
none           a=1?user=fi&data=x
=666a2f6b      user=fj/k&data=x
=666b          user=fk&user=fl&data=x
=              user&user=fm&data=x
=666e          user=f%6e&data=x
=66206f        user=f+o&data=x
=6671          user=fp;q&user=fq&data=x
=              user=&data=x
=7573657200    user=user%00&data=x
EOF2
}
check_paths() {
  local expect query shown via id found shards n=0 bad=0
  while read -r expect query; do
    n=$((n + 1))
    expect=${expect^^}
    shown=${query:0:60}
    shards=
    for via in get lua; do
      if [[ $via == get ]]; then
        id=$(in_router curl -s "http://$router/new?$query")
      else
        id=$(in_router curl -s -H 'Content-Type: text/plain' --data-binary 'user=other' "http://$router/new?$query")
      fi
      if [[ $expect == NONE ]]; then
        [[ $id == "This endpoint requires parameters 'user' and 'data'" ]] ||
          { fail "$via path, $shown: expected notesd's 400, got $id"; bad=$((bad + 1)); }
        continue
      fi
      found=$(find_note "$id")
      if [[ $(wc -l <<<"$found") -ne 1 || ${found#* } != "${expect#=}" ]]; then
        fail "$via path, $shown: expected a note of user ${expect#=}, stored: $found"
        bad=$((bad + 1))
        continue
      fi
      shards+=" ${found%% *}"
      in_router curl -s "http://$router/get?user=$(escape_some "${expect#=}")" | grep "$id" >/dev/null ||
        { fail "$via path, $shown: user ${expect#=} is listed elsewhere"; bad=$((bad + 1)); }
    done
    [[ $expect == NONE ]] || [[ $(tr ' ' '\n' <<<"$shards" | sort -u | grep -c .) -eq 1 ]] ||
      { fail "$shown: the two paths chose shards$shards"; bad=$((bad + 1)); }
  done < <(path_cases; printf '=%s  user=%s&data=x\n' "$(printf 'L%.0s' $(seq 6000) | od -v -An -tx1 | tr -d ' \n')" \
    "$(printf 'L%.0s' $(seq 6000))")
  if [[ $bad -eq 0 ]]; then pass "$n queries: url_param and the Lua reading agree with notesd"; fi
}
check_paths

# 2b'. Requests HAProxy's own parsing answers otherwise than notesd: each
# line the router's status, notesd's status, the user a stored note belongs
# to (- for none), and the request as printf writes it. Both sides get it on
# a connection of its own; a note the router stores is on its user's shard.
difference_cases() {
  cat <<'EOF2'
400 200 d1#x   GET /new?user=d1#x&data=x HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n
400 200 -      GET /new?user=d2\xc3\xa9&data=x HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n
200 400 d3     POST /new HTTP/1.1\r\nHost: h\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: 20, 20\r\nConnection: close\r\n\r\nuser=d3&data=x123456
422 501 -      POST /new HTTP/1.1\r\nHost: h\r\nContent-Type: application/x-www-form-urlencoded\r\nTransfer-Encoding: gzip, chunked\r\nConnection: close\r\n\r\n7\r\nuser=d4\r\n0\r\n\r\n
EOF2
}
raw_request() {  # host, printf text: the whole reply
  # In one write: HAProxy answers a bad head as soon as it sees it and
  # closes, and a second write would meet a reset that takes the reply too.
  printf "$2" >"$work/raw_request"
  { in_router bash -c 'exec 3<>"/dev/tcp/${1%:*}/${1#*:}" && cat "$2" >&3 && timeout 10 cat <&3' \
      _ "$1" "$work/raw_request" || true; } | tr -d '\r'
}
check_differences() {
  local want_router want_ref user request reply code id n=0 bad=0
  while read -r want_router want_ref user request; do
    n=$((n + 1))
    reply=$(raw_request "$router" "$request")
    code=$(head -1 <<<"$reply" | cut -d' ' -f2)
    id=$(tail -1 <<<"$reply")
    if [[ $code != "$want_router" ]]; then
      fail "router answered $code, not $want_router, to: $request"; bad=$((bad + 1))
    elif [[ $code == 200 && ( $(find_note "$id" | wc -l) -ne 1 ||
            $(in_router curl -s "http://$router/get?user=$user") != *"$id"* ) ]]; then
      fail "the router's note for $user is not on its shard: $(find_note "$id")"; bad=$((bad + 1))
    fi
    code=$(raw_request "$ref" "$request" | head -1 | cut -d' ' -f2)
    [[ $code == "$want_ref" ]] || { fail "notesd answered $code, not $want_ref, to: $request"; bad=$((bad + 1)); }
  done < <(difference_cases)
  if [[ $bad -eq 0 ]]; then pass "$n requests HAProxy parses otherwise than notesd: answered as the README says"; fi
}
check_differences

# 2c. Bodies the router cannot see whole, and users it will not store.
cut_body() {  # query user, body user: a 30,015-byte body of which 20,000 bytes are sent
  { printf 'user=%s&data=' "$2"; filler 30015; } | head -c 30015 >"$work/cut_body"
  in_router bash -c 'exec 3<>/dev/tcp/127.0.0.1/3000
    printf "POST /new?user=%s&data=q HTTP/1.1\r\nHost: r\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: 30015\r\n\r\n" "$1" >&3
    head -c 20000 "$2" >&3
    if [[ $3 == read ]]; then timeout 5 head -1 <&3 | tr -d "\r"; fi
    exec 3>&-' _ "$1" "$work/cut_body" "$3"
}
notes_of() {  # user: its notes on every shard
  local k
  for k in $(seq 1 "$(cat "$SHARDS_RUN/shards")"); do sqlite3 "$(db "$k")" "SELECT count(*) FROM notes WHERE user = '$1'"; done |
    awk '{ s += $1 } END { print s + 0 }'
}
line=$(cut_body qA5 bA5 read)
cut_body qA6 bA6 close
sleep 0.5
if [[ $line == "HTTP/1.1 400 Bad Request" && $(notes_of qA5)$(notes_of bA5)$(notes_of qA6)$(notes_of bA6) == 0000 ]]; then
  pass "a cut Content-Length body whose query names another user: the router's 400, no note anywhere"
else
  fail "cut body: got '$line', notes: qA5 $(notes_of qA5) bA5 $(notes_of bA5) qA6 $(notes_of qA6) bA6 $(notes_of bA6)"
fi
at_max=$(printf 'M%.0s' $(seq 8192))
over=$(printf 'O%.0s' $(seq 8193))
id=$(in_router curl -s "http://$router/new?user=$at_max&data=x")
long_ok=1
[[ $(find_note "$id" | wc -l) -eq 1 ]] || { long_ok=0; fail "a user of 8192 bytes was not stored: $id"; }
for args in "http://$router/new?user=$over&data=x" "-d user=$over&data=x http://$router/new" \
    "http://$router/%6eew?data=x&user=$over" "http://$router/replace?user=$over&id=x&data=x"; do
  reply=$(in_router curl -s $args)
  [[ $reply == "The router accepts users of at most 8192 bytes" ]] ||
    { long_ok=0; fail "a user of 8193 bytes at /new or /replace was not refused by the router: $reply"; }
done
[[ $(notes_of "$over") == 0 && $(in_router curl -s "http://$router/get?user=$over") == "[]" ]] ||
  { long_ok=0; fail "a user of 8193 bytes has notes, or cannot list"; }
[[ $long_ok -eq 1 ]] && pass "users of 8192 bytes stored, of 8193 refused at /new and /replace and listed by notesd"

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
in_router curl -s --no-progress-meter -w '%{http_code} %{url}\n' --parallel --parallel-max 100 \
  -K "$work/get_urls" | sed 's|http://[^=]*=||' | sort -k2 >"$work/codes"
got_503=$(awk '$1 == 503 { print $2 }' "$work/codes")
others_ok=$(awk '$1 == 200' "$work/codes" | wc -l)
if [[ $got_503 == "$(cat "$work/users_on_2")" && $((others_ok + $(wc -l <"$work/users_on_2"))) -eq $users ]]; then
  pass "shard 2 stopped: its $(wc -l <"$work/users_on_2") users get 503, the other $others_ok are served"
else
  fail "shard 2 stopped: $(awk '{ print $1 }' "$work/codes" | sort | uniq -c | tr '\n' ' ')"
fi
# A refused connection never reached the shard: the plain 503 with
# Retry-After, for a listing and for a write alike, and the write is not
# stored once the shard is back.
refused_user=$(head -1 "$work/users_on_2")
for path in "get?user=$refused_user" "new?user=$refused_user&data=refused-write"; do
  reply=$(in_router curl -s -i --max-time 10 "http://$router/$path" | tr -d '\r')
  [[ $reply == "HTTP/1.1 503 "* && $reply == *$'\nRetry-After: 1\n'* &&
     $reply == *$'\nContent-Type: text/plain; charset=utf-8\n'* &&
     $reply == *$'\n\n'"The shard holding this user's notes is unavailable." ]] ||
    fail "/$path for a stopped shard's user: not the plain 503 with Retry-After: $reply"
done
cluster start-shard 2
if list_all "$work/users" | cmp -s - "$work/expected_ids"; then
  pass "shard 2 started again: every user's notes are all there"
else
  fail "after shard 2 came back, some notes are missing"
fi

# 4b. One shard hung (SIGSTOP): the kernel still takes its connections, so
# its users' requests reach it and get the plain 504 (no Retry-After) after
# the server timeout, the others are served; the ring stays as it was and
# only the observing health backend reports it down. The write sent
# meanwhile is applied when the shard resumes, as the 504 warns.
server_states() {  # backend: "name op_state admin_state" lines
  cluster api "show servers state $1" | awk 'NF > 6 && $1 != "#" { print $4, $6, $7 }'
}
kill -STOP "$(cat "$SHARDS_RUN/notesd2.pid")"
hung_user=$(head -1 "$work/users_on_2")
start_ms=$(date +%s%3N)
hung_reply=$(in_router curl -s -i --max-time 20 "http://$router/new?user=$hung_user&data=hung-write" | tr -d '\r')
hung_ms=$(( $(date +%s%3N) - start_ms ))
# All of shard 2's users at once in the background; meanwhile 100 users of
# the other shards one after another on one connection.
while read -r u; do printf 'url = "http://%s/get?user=%s"\noutput = /dev/null\n' "$router" "$u"; done \
  <"$work/users_on_2" >"$work/hung_urls"
in_router curl -s --no-progress-meter -w '%{http_code} %{url}\n' --parallel --parallel-max 400 \
  -K "$work/hung_urls" >"$work/hung_codes" &
hung_pid=$!
sleep 0.5
comm -23 "$work/users" "$work/users_on_2" >"$work/users_not_on_2"
head -100 "$work/users_not_on_2" |
  while read -r u; do printf 'url = "http://%s/get?user=%s"\noutput = /dev/null\n' "$router" "$u"; done >"$work/other_urls"
# Served, none held anywhere near the server timeout.
others_ok=$(in_router curl -s -w '%{http_code} %{time_total}\n' -K "$work/other_urls" |
  awk '$1 == 200 && $2 < 4 { n++ } END { print n + 0 }')
wait "$hung_pid" || true
hung_504=$(grep -c '^504 ' "$work/hung_codes" || true)
health=$(server_states shards_health | awk '$1 == "s2" { print $2 }')
routing=$(server_states shards | awk '$1 != "s4" { print $1 "=" $2 "/" $3 }' | tr '\n' ' ')
kill -CONT "$(cat "$SHARDS_RUN/notesd2.pid")"
timeout_text="The shard holding this user's notes did not answer in time: a write may have been applied."
if [[ $hung_reply == "HTTP/1.1 504 "*"Content-Type: text/plain; charset=utf-8"*$'\n\n'"$timeout_text"* &&
      $hung_reply != *"Retry-After"* && $hung_ms -ge 4900 && $hung_ms -lt 7000 &&
      $hung_504 -eq $(wc -l <"$work/users_on_2") && $others_ok -eq 100 ]]; then
  pass "shard 2 hung: a /new and every listing of its users get the plain 504 without Retry-After after $hung_ms ms (timeout 5 s); 100 others served meanwhile"
else
  fail "shard 2 hung: /new answered after ${hung_ms} ms with: $hung_reply; $hung_504 of $(wc -l <"$work/users_on_2") listings got 504; others: $others_ok of 100 served within 4 s"
fi
# The timed-out /new is stored once the shard runs again; it goes again
# through the router, so that the listings below are as before.
hung_id=
for _ in $(seq 200); do
  hung_id=$(sqlite3 "$(db 2)" "SELECT id FROM notes WHERE user = '$hung_user' AND data = 'hung-write'")
  [[ -z $hung_id ]] || break
  sleep 0.05
done
if [[ -n $hung_id && $(in_router curl -s "http://$router/remove?user=$hung_user&id=$hung_id") == OK ]]; then
  pass "shard 2 resumed: the /new answered 504 was applied"
else
  fail "shard 2 resumed: the /new answered 504 is not stored (id '$hung_id'), or could not be removed"
fi
# Health: op_state 0 is down, 2 up; routing servers s1..s3 stay up with no
# admin state.
if [[ $health == 0 && $routing == "s1=2/0 s2=2/0 s3=2/0 " ]]; then
  pass "shard 2 hung: the health backend reports it down, the ring keeps every shard"
else
  fail "shard 2 hung: health state '$health', routing servers: $routing"
fi
if list_all "$work/users" | cmp -s - "$work/expected_ids"; then
  pass "shard 2 resumed: every user's notes are all there, nobody moved"
else
  fail "after shard 2 resumed, some notes are missing"
fi

############################################################################
# 5. A fourth shard.
#
# First runs that fail on purpose after each step: the router serves three
# shards as before, nobody stays paused, every note is reachable. A user of
# 6,000 bytes is among the users placed.
long_user=$(printf 'L%.0s' $(seq 6000))
long_id=$(in_router curl -s "http://$router/new?user=$long_user&data=long")
printf '%s %s\n' "$(printf '%s' "$long_user" | od -v -An -tx1 | tr -d ' \n' | tr a-f A-F)" "$long_id" >"$work/long_expected"
undo_ok=1
for step in pause copy ring; do
  if MOVE_FAIL_AFTER=$step cluster add 2>"$work/fail.log"; then
    undo_ok=0; fail "a re-shard told to fail after '$step' succeeded"; continue
  fi
  s4=$(server_states shards | awk '$1 == "s4" { print $2 "/" $3 }')
  paused_now=$(cluster api "show map $SHARDS_RUN/reshard.map" | grep -c . || true)
  if [[ ${s4%/*} != 0 || $(( ${s4#*/} & 1 )) != 1 || $paused_now != 0 || -s $SHARDS_RUN/reshard.map || $(cat "$SHARDS_RUN/shards") != 3 ]]; then
    undo_ok=0; fail "after a failure at '$step': s4 $s4, $paused_now paused, $(cat "$SHARDS_RUN/shards") shards"
    sed 's/^/  /' "$work/fail.log"
  fi
done
shuf -n 100 --random-source=<(yes) "$work/users" | sort >"$work/sample_fail"
list_all "$work/sample_fail" >"$work/listed_fail" || true
if [[ $undo_ok -eq 1 ]] && cmp -s "$work/listed_fail" <(grep -Ff "$work/sample_fail" "$work/expected_ids") &&
   in_router curl -s "http://$router/get?user=$long_user" | grep "$long_id" >/dev/null; then
  pass "re-shards failing after pause, copy and ring change: undone, three shards serve every note"
else
  fail "after failed re-shards: $(wc -l <"$work/listed_fail") notes listed for the sample, long user: $(in_router curl -s "http://$router/get?user=$long_user" | head -c 100)"
fi

# Then the real one, under four writers of every kind, each with its own
# eight users.
rm -f "$work"/writer.* "$work"/ready.* "$work/stop"
cp "$here/test_writer.sh" "$work/writer.sh"
writers=()
for w in 1 2 3 4; do
  in_router bash "$work/writer.sh" "$w" "$work" $(seq -f "w$w-%g" 1 8) &
  writers+=($!)
done
for _ in $(seq 400); do [[ $(ls "$work"/ready.* 2>/dev/null | wc -l) -eq 4 ]] && break; sleep 0.05; done
sleep 1
add_start=$(date +%s%3N)
cluster add 2>"$work/add.log" || { cat "$work/add.log"; fail "adding a shard failed"; }
add_ms=$(( $(date +%s%3N) - add_start ))
sleep 1
touch "$work/stop"
wait "${writers[@]}"
cat "$work"/writer.[1-4] >"$work/writes"
# The writers' users, their shards with 3 and 4 shards.
seq -f "w%g" 1 4 | while read -r w; do seq -f "$w-%g" 1 8; done | sort >"$work/w_users"
while read -r u; do printf '%s' "$u" | od -v -An -tx1 | tr -d ' \n' | tr a-f A-F; echo; done <"$work/w_users" >"$work/w_hex"
paste -d' ' "$work/w_users" <(bash "$here/owners.sh" 3 <"$work/w_hex") <(bash "$here/owners.sh" 4 <"$work/w_hex") \
  >"$work/w_owners"
# Every acknowledged write replayed per user: the notes each must have.
awk '$1 == "new" || $1 == "replace" { n[$2 " " $3] = $4 } $1 == "remove" { delete n[$2 " " $3] }
  END { for (k in n) print k, n[k] }' "$work/writes" | sort >"$work/w_expected"
: >"$work/w_actual"
for k in 1 2 3 4; do
  sqlite3 "$(db "$k")" "SELECT user || ' ' || id || ' ' || data || ' $k' FROM notes WHERE user LIKE 'w%-%'" >>"$work/w_actual"
done
sort -o "$work/w_actual" "$work/w_actual"
misplaced=$(awk 'NR == FNR { own[$1] = $3; next } own[$1] != $4' "$work/w_owners" "$work/w_actual" | wc -l)
acked=$(grep -cE '^(new|replace|remove) ' "$work/writes")
errors=$(grep -c '^error ' "$work/writes" || true)
# 503s: only for movers, each with Retry-After; the span each mover saw them.
movers_503=$(awk '$1 == "503" { print $2 }' "$work/writes" | sort -u)
not_movers=$(awk 'NR == FNR { if ($2 != $3) m[$1] = 1; next } $1 == "503" && !($2 in m)' "$work/w_owners" "$work/writes" | wc -l)
no_retry=$(awk '$1 == "503" && $4 != 1' "$work/writes" | wc -l)
span=$(awk '$1 == "503" { if (!($2 in lo) || $3 < lo[$2]) lo[$2] = $3; if ($3 > hi[$2]) hi[$2] = $3 }
  END { for (u in lo) if (hi[u] - lo[u] > m) m = hi[u] - lo[u]; print m + 0 }' "$work/writes")
count_503=$(grep -c '^503 ' "$work/writes" || true)
if cmp -s <(cut -d' ' -f1-3 "$work/w_actual") "$work/w_expected" && [[ $misplaced -eq 0 && $errors -eq 0 ]]; then
  pass "shard 4 added under 4 writers: all $acked acknowledged writes (new, replace, remove) present on their owners"
else
  fail "writers through the re-shard: $misplaced rows misplaced, $errors errors, notes differ:"
  diff <(cut -d' ' -f1-3 "$work/w_actual") "$work/w_expected" | head -10 || true
  grep '^error ' "$work/writes" | head -5 || true
fi
if [[ $not_movers -eq 0 && $no_retry -eq 0 ]]; then
  pass "$count_503 replies 503 with Retry-After, to $(grep -c . <<<"$movers_503" || true) movers only, over at most $span ms each (the add took $add_ms ms)"
else
  fail "503s: $not_movers to users who do not move, $no_retry without Retry-After"
fi
snapshot "$work/after"
# The checks below concern the users stored before the writers started.
for k in 1 2 3 4; do
  awk 'NR == FNR { m[$1] = 1; next } $1 in m' "$work/before.map" "$work/after.rows$k" >"$work/after.rows$k.old"
  mv "$work/after.rows$k.old" "$work/after.rows$k"
done
awk 'NR == FNR { m[$1] = 1; next } $1 in m' "$work/before.map" "$work/after.map" >"$work/after.map.old"
mv "$work/after.map.old" "$work/after.map"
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


############################################################################
# 6. A shard lost under /new load and restored from its Litestream replica.
litestream_bin=${LITESTREAM:-/opt/notesd/litestream-0.3.13/litestream}
if [[ ! -x $litestream_bin ]]; then
  echo "skipped: the failover test (Litestream is not installed: bash scripts/deps.sh --shards)"
else
  cat >"$work/loader.sh" <<'EOF'
# loader.sh DIR NAME: /new for random users until DIR/stop; logs "ms user id"
# for every acknowledged note.
dir=$1 name=$2
while [[ ! -e $dir/stop ]]; do
  u=f$((RANDOM % 200))
  id=$(curl -s --max-time 10 "http://127.0.0.1:3000/new?user=$u&data=$name")
  t=${EPOCHREALTIME/./}
  [[ $id =~ ^[0-9a-f-]{36}$ ]] && echo "${t:0:13} $u $id" >>"$dir/acks.$name"
done
EOF
  rm -f "$work/stop" "$work"/acks.*
  loaders=()
  for w in 1 2 3 4; do
    in_router bash "$work/loader.sh" "$work" "$w" &
    loaders+=($!)
  done
  sleep 3
  kill_ms=$(date +%s%3N)
  kill -9 "$(cat "$SHARDS_RUN/notesd1.pid")" "$(cat "$SHARDS_RUN/litestream1.pid")"
  rm -rf "$(db 1 | sed 's|/db/notes.db$||')"
  sleep 0.5
  failover_out=$(cluster failover 1 2>"$work/failover.log") || { cat "$work/failover.log"; fail "failover of shard 1 failed"; }
  sleep 1
  touch "$work/stop"
  wait "${loaders[@]}"
  cat "$work"/acks.* | sort >"$work/acks"
  for k in 1 2 3 4; do sqlite3 "$(db "$k")" "SELECT id FROM notes"; done | sort >"$work/all_ids"
  # Acknowledged notes missing everywhere, with their times.
  awk 'NR == FNR { have[$1] = 1; next } !($3 in have)' "$work/all_ids" "$work/acks" >"$work/lost"
  lost=$(wc -l <"$work/lost")
  early=$(awk -v k="$kill_ms" '$1 < k - 1100' "$work/lost" | wc -l)
  window=$(awk -v k="$kill_ms" 'NR == 1 { print k - $1 }' "$work/lost")
  figure() { sed -n "s/.*$1=\([0-9]*\).*/\1/p" <<<"$failover_out"; }
  restore_ms=$(figure restore_ms) restore_start=$(figure restore_start_ms) newest=$(figure newest_note_ms)
  served=$(in_router curl -s -o /dev/null -w '%{http_code}' "http://$router/get?user=$(awk '{ print $2; exit }' "$work/lost" 2>/dev/null || echo f1)")
  if [[ $early -eq 0 && -n $restore_ms && $served == 200 && $(wc -l <"$work/acks") -gt 100 ]]; then
    pass "shard 1 lost under load: restored from its replica in $restore_ms ms; $lost of $(wc -l <"$work/acks") acknowledged notes lost, acknowledged at most $(( ${window:-0} > 0 ? ${window:-0} : 0 )) ms before the kill (none older than 1.1 s)"
  else
    fail "failover: $early notes lost older than 1.1 s ($lost lost, window ${window:-0} ms), restore '$restore_ms' ms, listing $served"
    sed 's/^/  /' "$work/failover.log"
  fi
  # The age failover prints, against the file: the newest note shard 1
  # holds from before the restore began is the one it names (the writers
  # kept going, so newer notes there are writes to the restored shard), and
  # every lost note was made after it. A note made just before it may
  # commit just after it, hence the 100 ms.
  newest_held=$(sqlite3 "$(db 1)" "SELECT id FROM notes" | bash "$here/cluster.sh" id-ms |
    awk -v t="${restore_start:-0}" '$2 < t && $2 > m { m = $2 } END { printf "%.0f\n", m }')
  lost_span=$(cut -d' ' -f3 "$work/lost" | bash "$here/cluster.sh" id-ms |
    awk -v n="${newest:-0}" 'NR == 1 || $2 < lo { lo = $2 } NR == 1 || $2 > hi { hi = $2 }
      END { if (NR) print lo - n, hi - n; else print "none" }')
  if [[ -n $newest && $newest -gt 0 && $restore_start -ge $newest && $newest_held == "$newest" &&
        ( $lost_span == none || ${lost_span% *} -ge -100 ) ]]; then
    pass "the newest restored note was written $((restore_start - newest)) ms before the restore began, as the file says; $([[ $lost_span == none ]] && echo "no note was lost" || echo "the lost notes were made ${lost_span/ /..} ms after it")"
  else
    fail "failover's newest note ${newest:-none} against the restore's start ${restore_start:-none}, the file's $newest_held; lost notes made ${lost_span/ /..} ms after it"
    sed 's/^/  /' "$work/failover.log"
  fi
  [[ $(sqlite3 "$(db 1)" "PRAGMA integrity_check") == ok ]] || fail "the restored shard fails its integrity check"
  for r in 1 2; do
    pointed=$(cluster api "show servers state shards" "$r" | awk 'NF > 6 && $4 == "s1" { print $5 }')
    [[ $pointed == "$(cat "$SHARDS_RUN/addr1")" ]] || fail "router $r sends shard 1's users to '$pointed'"
  done
fi

echo
if [[ $failures -eq 0 ]]; then
  echo "all shard tests passed"
else
  echo "$failures shard tests failed"
  exit 1
fi
