#!/usr/bin/env bash
# The include test catches what it is for: each wrong include below is
# planted in a copy of the sources, and the test must fail on it with the
# line that names it; on the copy as it is, it must pass.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# name | file to plant in (after its #pragma once) | line planted | what the failure must say
plants=(
  "arrow upward|notes/value_text.h|#include \"server/server.h\"|notes/ may not include server/: server/server.h"
  "arrow through a header|handler/reply.h|#include \"notes/value_text.h\"|server/ sees notes/ through server/"
  "sqlite3.h through a vfs/ header|notes/file_check.h|#include \"vfs/wal_appends.h\"|notes/file_check.h -> vfs/wal_appends.h -> <sqlite3.h>: only notes/ and vfs/ see SQLite, yet it reaches endpoints/"
  "sqlite3.h outside|endpoints/decimal.h|#include <sqlite3.h>|endpoints/decimal.h -> <sqlite3.h>: only notes/ and vfs/ see SQLite"
  "a socket through http/|http/request_head.h|#include <sys/socket.h>|handler/ sees no socket, but "
  "a known leak that is gone|tests/layout/includes_test.sh|known_leaks=(\"notes/gone.h -> <sqlite3.h>\")|no longer leaks, drop it from known_leaks: notes/gone.h"
)

copyTree() {
  rm -rf "$work/tree"
  mkdir -p "$work/tree/tests"
  (cd "$root" && cp -r base http handler ids notes vfs server endpoints main.cpp "$work/tree/")
  cp -r "$root/tests/layout" "$work/tree/tests/"
}

failed=0
copyTree
if ! bash "$work/tree/tests/layout/includes_test.sh" "$work/tree" >"$work/out" 2>&1; then
  echo "FAIL: the sources as they are do not pass"
  cat "$work/out"
  failed=1
fi
for plant in "${plants[@]}"; do
  IFS='|' read -r name file line expected <<<"$plant"
  copyTree
  if [[ $file == *.sh ]]; then
    # After the list: the planted list replaces it.
    sed -i "/^faults=0/i $line" "$work/tree/$file"
  else
    sed -i "0,/^#pragma once/s||#pragma once\n$line|" "$work/tree/$file"
  fi
  if bash "$work/tree/tests/layout/includes_test.sh" "$work/tree" >"$work/out" 2>&1; then
    echo "FAIL: $name: passed"
    failed=1
  elif ! grep -qF -- "$expected" "$work/out"; then
    echo "FAIL: $name: no line with: $expected"
    cat "$work/out"
    failed=1
  else
    echo "ok: $name"
    [[ -n ${NOTESD_SHOW_PLANTS:-} ]] && sed 's/^/    /' "$work/out"
  fi
done
exit "$failed"
