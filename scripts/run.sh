#!/usr/bin/env bash
# Installs what is missing, builds in Release, creates db/notes.db with its
# table when the file is missing, and runs the service in the foreground.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh
# The release preset's build directory, shared with the tests and the package.
cmake --preset release >/dev/null
cmake --build --preset release --target notesd -j"$(nproc)"

if [[ ! -e db/notes.db ]]; then
  mkdir -p db
  sqlite3 db/notes.db < db/schema.sql >/dev/null
fi

# Every idle keep-alive connection holds a descriptor: take the hard limit.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
exec build/release/notesd
