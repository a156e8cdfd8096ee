#!/usr/bin/env bash
# The tests beside a running service: a service with notes of its own runs on
# port 3000 while the tests that start the real binary run, and afterwards
# its database is byte for byte what it was and it still answers. As root;
# the whole check happens in a network namespace made for it, which stands
# in for the machine's own, so nothing binds port 3000 outside it.
#   bash tests/stress/beside_service.sh [--full] [BUILD_DIR]
# By default it runs the port-3000 tests of BUILD_DIR (build/release) through
# ctest, then the process tests once more without root, which must refuse
# with the port message; --full runs the whole test command instead.
set -euo pipefail
cd "$(dirname "$0")/../.."
repo=$PWD

full=no
if [[ "${1:-}" == "--full" ]]; then full=yes; shift; fi
build=$(readlink -f "${1:-build/release}")
# Exit status 77: skipped.
[[ $(id -u) -eq 0 ]] || { echo "SKIPPED: beside_service.sh needs root (a network namespace)"; exit 77; }
[[ -x "$build/notesd" && -x "$build/tests/process_tests" ]] ||
  { echo "build $build first: cmake --preset release && cmake --build --preset release" >&2; exit 1; }

netns=notesd-beside-$$
scratch=$(mktemp -d "${TMPDIR:-/tmp}/notesd-beside-XXXXXX")
service=""
reach=""  # what nobody runs, below
cleanup() {
  if [[ -n "$service" ]]; then kill "$service" 2>/dev/null || true; wait "$service" 2>/dev/null || true; fi
  ip netns del "$netns" 2>/dev/null || true
  rm -rf "$scratch"
  if [[ -n "$reach" ]]; then rm -rf "$reach"; fi
}
trap cleanup EXIT
ip netns add "$netns"
in_ns() { ip netns exec "$netns" "$@"; }
in_ns ip link set lo up

# The running service: the operator's database with notes of two users.
mkdir -p "$scratch/live/db"
sqlite3 "$scratch/live/db/notes.db" <db/schema.sql >/dev/null
for i in 1 2 3 4 5 6; do
  sqlite3 "$scratch/live/db/notes.db" "INSERT INTO notes VALUES ('live-$i', 'ann', 'note $i'), ('live-b$i', 'a', 'b')"
done
(cd "$scratch/live" && exec ip netns exec "$netns" "$build/notesd") >/dev/null 2>"$scratch/live.err" &
service=$!
get() { in_ns curl -sS --max-time 5 "localhost:3000/get?user=ann&max=-1" | tr ',' '\n' | sort; }
for _ in $(seq 600); do # 600 tries, 50 ms apart: a loaded machine starts it slowly
  if in_ns curl -s --max-time 1 -o /dev/null localhost:3000/; then break; fi
  sleep 0.05
done
listing=$(get)
[[ "$listing" == *live-6* ]] || { echo "the live service did not start: $(cat "$scratch/live.err")" >&2; exit 1; }
# Its writes are committed, so the file alone holds them; checksum it with
# its WAL and shared-memory files, whichever exist.
fingerprint() { (cd "$scratch/live/db" && md5sum notes.db* 2>/dev/null | sort); }
before=$(fingerprint)

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

# The runs without root are as nobody, who may not reach the build tree (a
# clone in a home or temporary directory of mode 0700): what it runs is
# copied to a directory of its own that anyone may enter.
as_nobody() {
  (cd "$reach" && in_ns setpriv --reuid="$nobody_uid" --regid="$nobody_gid" --clear-groups \
    env TMPDIR=/tmp "$@")
}
# Fails, with why in $why, when the runs cannot be made here.
without_root_setup() {
  nobody_uid=$(id -u nobody 2>/dev/null) && nobody_gid=$(id -g nobody 2>/dev/null) ||
    { why="there is no user nobody"; return 1; }
  command -v setpriv >/dev/null || { why="there is no setpriv"; return 1; }
  local parent
  for parent in "${TMPDIR:-/tmp}" /tmp /dev/shm; do
    [[ -d "$parent" ]] || continue
    reach=$(mktemp -d "$parent/notesd-beside-nobody-XXXXXX") || continue
    chmod 755 "$reach"
    cp "$build/notesd" "$build/tests/process_tests" "$reach/"
    mkdir "$reach/packaging"
    cp tests/packaging/served_db_test.sh tests/packaging/own_port.sh tests/packaging/common.sh \
      "$reach/packaging/"
    chmod -R a+rX "$reach"
    # It must be able to run them there (not a mount without exec, nor
    # under a directory it may not enter).
    if as_nobody "$reach/process_tests" --gtest_list_tests >/dev/null 2>&1 &&
      as_nobody test -r "$reach/packaging/own_port.sh"; then
      return 0
    fi
    rm -rf "$reach"
    reach=""
  done
  why="nobody cannot run a copy of the tests in ${TMPDIR:-/tmp}, /tmp or /dev/shm"
  return 1
}

if [[ $full == yes ]]; then
  in_ns bash scripts/test.sh || fail "the test command failed beside a running service"
else
  in_ns ctest --test-dir "$build" -R 'ServiceProcess|packaging\.' -j"${NOTESD_JOBS:-4}" \
    --output-on-failure || fail "the port-3000 tests failed beside a running service"
  # Without root no namespace can be made: the tests must stop at the port
  # check, not talk to the live service.
  if without_root_setup; then
    if out=$(as_nobody env NOTESD_BINARY="$reach/notesd" "$reach/process_tests" 2>&1); then
      fail "the process tests passed without root beside a running service"
    fi
    [[ "$out" == *"port 3000 is in use by another process; stop it or run the tests as root"* ]] ||
      fail "no port message without root: $(tail -5 <<<"$out")"
    if out=$(as_nobody bash "$reach/packaging/served_db_test.sh" "$reach" "$reach" 2>&1); then
      fail "the served_db test passed without root beside a running service"
    fi
    [[ "$out" == *"port 3000 is in use by another process"* ]] || fail "no port message from served_db: $out"
  else
    echo "skipped: the runs without root: $why"
  fi
fi

kill -0 "$service" 2>/dev/null || fail "the live service ended: $(cat "$scratch/live.err")"
[[ "$(get)" == "$listing" ]] || fail "the live service's listing changed"
[[ "$(fingerprint)" == "$before" ]] || fail "the live database changed: $before -> $(fingerprint)"
if ((failures > 0)); then echo "$failures check(s) failed" >&2; exit 1; fi
echo "all checks passed: the live service and its database are untouched"
