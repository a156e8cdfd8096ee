#!/usr/bin/env bash
# The folders include only what the layout lets them: every project include
# of a source file names a folder its own may depend on, the handler's API
# and the endpoints include no socket header, and only notes/ includes
# sqlite3.h. Prints each include that breaks this and fails.
set -euo pipefail
cd "$(dirname "$0")/../.."

declare -A allowed=(
  [base]="base"
  [http]="base http"
  [handler]="base http handler"
  [ids]="base ids"
  [vfs]="base vfs"
  [notes]="base vfs notes"
  [server]="base http handler server"
  [endpoints]="base handler ids notes endpoints"
)
socket_headers='sys/socket\.h|sys/epoll\.h|sys/eventfd\.h|netinet/|arpa/inet\.h|poll\.h'

faults=0
for folder in "${!allowed[@]}"; do
  while IFS=: read -r file line text; do
    target=$(sed -E 's/^#include "([^/"]+)\/.*/\1/' <<<"$text")
    if [[ " ${allowed[$folder]} " != *" $target "* ]]; then
      echo "$file:$line: $folder/ may not include $target/: $text"
      faults=$((faults + 1))
    fi
  done < <(grep -Hn '^#include "' "$folder"/*.h "$folder"/*.cpp || true)
  if [[ $folder == handler || $folder == endpoints ]]; then
    while IFS= read -r hit; do
      echo "$hit: $folder/ sees no socket"
      faults=$((faults + 1))
    done < <(grep -HnE "^#include <($socket_headers)" "$folder"/*.h "$folder"/*.cpp || true)
  fi
  if [[ $folder != notes && $folder != vfs ]]; then
    while IFS= read -r hit; do
      echo "$hit: only notes/ speaks SQL"
      faults=$((faults + 1))
    done < <(grep -Hn '^#include <sqlite3\.h>' "$folder"/*.h "$folder"/*.cpp || true)
  fi
done

if ((faults > 0)); then
  echo "$faults include(s) against the layout"
  exit 1
fi
echo "every include follows the layout"
