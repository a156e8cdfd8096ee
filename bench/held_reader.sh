#!/usr/bin/env bash
# /new from 16 clients for 15 s, alone and then while an outside sqlite3
# holds a read snapshot (BEGIN, one SELECT, then nothing) the whole time,
# for each binary given, one after the other in each round. Prints one line
# per run: binary, round, case, requests/s, p50 and p99 (microseconds), the
# WAL's size at the end. Needs root (a network namespace of its own) and
# the fixture (bench/suite.sh builds it):
#   bash bench/held_reader.sh FIXTURE.db LABEL=BINARY... [--rounds N]
#     [--client-cpus 0-4] [--server-cpus 5-9]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
if [[ ${NOTESD_HELD_READER_INSIDE:-} != 1 ]]; then
  ns="notesd-held-$$"
  ip netns add "$ns"
  trap 'ip netns delete "$ns"' EXIT
  ip netns exec "$ns" ip link set lo up
  NOTESD_HELD_READER_INSIDE=1 ip netns exec "$ns" bash "$0" "$@"
  exit
fi
fixture=$1
shift
rounds=2 client=0-4 server=5-9 binaries=()
while (($#)); do
  case $1 in
    --rounds) rounds=$2; shift 2 ;;
    --client-cpus) client=$2; shift 2 ;;
    --server-cpus) server=$2; shift 2 ;;
    *) binaries+=("$1"); shift ;;
  esac
done
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cat "$here/wrk/common.lua" "$here/wrk/new.lua" "$here/wrk/report.lua" > "$scratch/new.lua"
users=$(sqlite3 "$fixture" "SELECT count(DISTINCT user) FROM notes")
for round in $(seq 1 "$rounds"); do
  for entry in "${binaries[@]}"; do
    label=${entry%%=*} binary=${entry#*=}
    for held in no yes; do
      rm -rf "$scratch/run" && mkdir -p "$scratch/run/db"
      cp "$fixture" "$scratch/run/db/notes.db"
      (cd "$scratch/run" && exec taskset -c "$server" "$binary" >/dev/null 2>&1) &
      pid=$!
      for _ in $(seq 100); do curl -fs "localhost:3000/get?user=u0&max=0" >/dev/null && break; sleep 0.05; done
      taskset -c "$client" wrk -t4 -c16 -d2s -s "$scratch/new.lua" http://127.0.0.1:3000/new -- "$users" 20 >/dev/null
      reader=
      if [[ $held == yes ]]; then
        # The snapshot is taken by the SELECT and kept until the shell ends.
        (printf 'BEGIN;\nSELECT count(*) FROM notes;\n'; sleep 17) |
          taskset -c "$client" sqlite3 "$scratch/run/db/notes.db" >/dev/null &
        reader=$!
        sleep 0.5
      fi
      line=$(taskset -c "$client" wrk -t4 -c16 -d15s -s "$scratch/new.lua" \
        http://127.0.0.1:3000/new -- "$users" 20 | grep '^WRK_RESULT ')
      wal=$(stat -c %s "$scratch/run/db/notes.db-wal" 2>/dev/null || echo 0)
      [[ -n $reader ]] && { kill "$reader" 2>/dev/null || true; wait "$reader" 2>/dev/null || true; }
      kill "$pid"; wait "$pid" 2>/dev/null || true
      python3 - "$label" "$round" "$held" "$wal" "${line#WRK_RESULT }" <<'PY'
import json, sys
label, round_, held, wal, result = sys.argv[1:]
r = json.loads(result)
rate = r["requests"] / (r["duration_us"] / 1e6)
print(f"{label} round {round_} reader={held}: {rate:,.0f} req/s, p50 {r['p50_us']} us, "
      f"p99 {r['p99_us']} us, errors {r['connect'] + r['read'] + r['write'] + r['status'] + r['timeout']}, "
      f"WAL {int(wal) / 2**20:.1f} MiB")
PY
    done
  done
done
