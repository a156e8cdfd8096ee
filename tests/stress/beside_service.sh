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
cleanup() {
  if [[ -n "$service" ]]; then kill "$service" 2>/dev/null || true; wait "$service" 2>/dev/null || true; fi
  ip netns del "$netns" 2>/dev/null || true
  rm -rf "$scratch"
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
for _ in $(seq 100); do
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

if [[ $full == yes ]]; then
  in_ns bash scripts/test.sh || fail "the test command failed beside a running service"
else
  in_ns ctest --test-dir "$build" -R 'ServiceProcess|packaging\.' -j"${NOTESD_JOBS:-4}" \
    --output-on-failure || fail "the port-3000 tests failed beside a running service"
  # Without root no namespace can be made: the tests must stop at the port
  # check, not talk to the live service.
  if out=$(in_ns setpriv --reuid=nobody --regid=nogroup --clear-groups \
             env NOTESD_BINARY="$build/notesd" TMPDIR=/tmp "$build/tests/process_tests" 2>&1); then
    fail "the process tests passed without root beside a running service"
  fi
  [[ "$out" == *"port 3000 is in use by another process; stop it or run the tests as root"* ]] ||
    fail "no port message without root: $(tail -5 <<<"$out")"
  if out=$(in_ns setpriv --reuid=nobody --regid=nogroup --clear-groups \
             bash tests/packaging/served_db_test.sh "$repo" "$build" 2>&1); then
    fail "the served_db test passed without root beside a running service"
  fi
  [[ "$out" == *"port 3000 is in use by another process"* ]] || fail "no port message from served_db: $out"
fi

kill -0 "$service" 2>/dev/null || fail "the live service ended: $(cat "$scratch/live.err")"
[[ "$(get)" == "$listing" ]] || fail "the live service's listing changed"
[[ "$(fingerprint)" == "$before" ]] || fail "the live database changed: $before -> $(fingerprint)"
if ((failures > 0)); then echo "$failures check(s) failed" >&2; exit 1; fi
echo "all checks passed: the live service and its database are untouched"
