#!/usr/bin/env bash
# Installs what is missing, builds in Release, creates db/notes.db with its
# table when the file is missing, and runs the service in the foreground.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DNOTESD_TESTS=OFF >/dev/null
cmake --build build/release --target notesd -j"$(nproc)"

if [[ ! -e db/notes.db ]]; then
  mkdir -p db
  sqlite3 db/notes.db < db/schema.sql >/dev/null
fi

# Every idle keep-alive connection holds a descriptor: take the hard limit.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
exec build/release/notesd
