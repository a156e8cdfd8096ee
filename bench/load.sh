#!/usr/bin/env bash
# Load on the running service over loopback with wrk: /get of a user with 10
# notes and /new, on keep-alive connections. Builds the Release binary and
# starts it in a scratch directory on port 3000.
#   bash bench/load.sh [seconds] [connections]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-10}
connections=${2:-64}

bash scripts/deps.sh --bench
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DNOTESD_TESTS=OFF >/dev/null
cmake --build build/release --target notesd -j"$(nproc)" >/dev/null

work=$(mktemp -d /tmp/notesd-load-XXXXXX)
mkdir "$work/db"
sqlite3 "$work/db/notes.db" < db/schema.sql >/dev/null
for i in $(seq 1 10); do
  echo "INSERT INTO notes VALUES('id$i','bench','note number $i');"
done | sqlite3 "$work/db/notes.db"

(cd "$work" && exec "$OLDPWD/build/release/notesd" >/dev/null) &
pid=$!
trap 'kill $pid 2>/dev/null; wait $pid 2>/dev/null; rm -rf "$work"' EXIT
for _ in $(seq 100); do
  curl -s -o /dev/null localhost:3000/get?user=x && break
  sleep 0.05
done

threads=$(( $(nproc) > 1 ? $(nproc) / 2 : 1 ))
echo "== /get (10 notes), $connections connections, ${seconds}s"
wrk -t"$threads" -c"$connections" -d"${seconds}s" --latency 'http://127.0.0.1:3000/get?user=bench'
echo "== /new, $connections connections, ${seconds}s"
wrk -t"$threads" -c"$connections" -d"${seconds}s" --latency 'http://127.0.0.1:3000/new?user=load&data=hello'
