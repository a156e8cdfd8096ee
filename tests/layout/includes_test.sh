#!/usr/bin/env bash
# The folders see only what the layout lets them, through their own includes
# and through everything those include in turn:
# - every project include of a source file names a folder its own may
#   depend on (the arrows below), so each folder sees, transitively, only
#   the folders its arrows reach;
# - no file outside notes/ and vfs/ sees sqlite3.h, directly or through a
#   header of those two (tests/ and bench/ are not checked);
# - no file of the handler's API or of the endpoints sees a socket header.
# Prints each fault with the chain of includes that leads to it and fails.
# Usage: includes_test.sh [SOURCE_ROOT] (the checkout it lies in by default).
set -euo pipefail
cd "${1:-$(dirname "$0")/../..}"

# The arrows: what each folder's files may include (main: main.cpp).
declare -A allowed=(
  [base]="base"
  [http]="base http"
  [handler]="base http handler"
  [ids]="base ids"
  [vfs]="base vfs"
  [notes]="base vfs notes"
  [server]="base http handler server"
  [endpoints]="base handler ids notes endpoints"
  [main]="base endpoints handler ids notes server"
)
sql_folders=" notes vfs "
socketless_folders=" handler endpoints "
socket_headers='sys/socket\.h|sys/epoll\.h|sys/eventfd\.h|netinet/|arpa/inet\.h|poll\.h'

# Known leaks of sqlite3.h, each as the chain the fault line prints; each
# must still occur (drop it here once it is mended).
known_leaks=()

faults=0
fault() {
  echo "$1"
  faults=$((faults + 1))
}

# folderOf FILE: sets `of` to the folder FILE lies in (main for main.cpp).
folderOf() {
  if [[ $1 == */* ]]; then of=${1%%/*}; else of=main; fi
}

# Every file checked, and what each includes: the project headers (in
# order), and whether it includes sqlite3.h or a socket header.
files=(main.cpp)
for folder in "${!allowed[@]}"; do
  [[ $folder == main ]] && continue
  for file in "$folder"/*.h "$folder"/*.cpp; do
    [[ -f $file ]] && files+=("$file")
  done
done
declare -A includes sqlite socket line_of
for file in "${files[@]}"; do
  includes[$file]=""
  while IFS=: read -r line text; do
    [[ $text =~ ^#include\ \"([^\"]+)\" ]] || continue
    target=${BASH_REMATCH[1]}
    includes[$file]+=" $target"
    line_of["$file>$target"]=$line
  done < <(grep -n '^#include "' "$file" || true)
  grep -q '^#include <sqlite3\.h>' "$file" && sqlite[$file]=1
  hit=$(grep -oE "^#include <($socket_headers)[^>]*>" "$file" | head -1 || true)
  [[ -n $hit ]] && socket[$file]=${hit#\#include }
done

# sees[folder]: the folders its arrows reach, itself included.
declare -A sees
for folder in "${!allowed[@]}"; do
  reached=" $folder "
  frontier=${allowed[$folder]}
  while [[ -n ${frontier// /} ]]; do
    next=""
    for f in $frontier; do
      [[ $reached == *" $f "* ]] && continue
      reached+="$f "
      next+=" ${allowed[$f]:-}"
    done
    frontier=$next
  done
  sees[$folder]=$reached
done

# bfs FILE: every project file FILE reaches, in breadth-first order, into
# `order`, with `parent` giving the way back (the shortest chain).
declare -A parent
order=()
bfs() {
  parent=()
  order=("$1")
  parent[$1]=""
  local i=0 at target
  while ((i < ${#order[@]})); do
    at=${order[i]}
    i=$((i + 1))
    for target in ${includes[$at]:-}; do
      [[ -v "parent[$target]" ]] && continue
      parent[$target]=$at
      order+=("$target")
    done
  done
}

# chain FILE: the chain of includes from the last bfs's start to FILE.
chain() {
  local at=$1 text=$1
  while [[ -n ${parent[$at]} ]]; do
    at=${parent[$at]}
    text="$at -> $text"
  done
  echo "$text"
}

# The arrows, direct and transitive. A folder that sees another it may not
# is told once, by the first file found to (its direct include is told too).
declare -A told
for file in "${files[@]}"; do
  folderOf "$file"
  folder=$of
  for target in ${includes[$file]}; do
    folderOf "$target"
    target_folder=$of
    if [[ " ${allowed[$folder]} " != *" $target_folder "* ]]; then
      fault "$file:${line_of["$file>$target"]}: $folder/ may not include $target_folder/: $target"
    fi
  done
  bfs "$file"
  for reached in "${order[@]:1}"; do
    folderOf "$reached"
    [[ ${parent[$reached]} == "$file" ]] && continue  # a direct include, told above
    if [[ ${sees[$folder]} != *" $of "* && -z ${told["$folder>$of"]:-} ]]; then
      told["$folder>$of"]=1
      fault "$file: $folder/ sees $of/ through $(chain "$reached")"
    fi
  done
  if [[ $socketless_folders == *" $folder "* ]]; then
    for reached in "${order[@]}"; do
      if [[ -n ${socket[$reached]:-} ]]; then
        fault "$file: $folder/ sees no socket, but $(chain "$reached") -> ${socket[$reached]}"
        break
      fi
    done
  fi
done

# sqlite3.h: included outside notes/ and vfs/, or brought out of them by one
# of their headers that a file outside includes (the boundary). Each chain
# from a boundary header is told once, with every file outside that sees it.
declare -A leaks boundaries
for file in "${files[@]}"; do
  folderOf "$file"
  [[ $sql_folders == *" $of "* ]] && continue
  [[ -n ${sqlite[$file]:-} ]] && leaks["$file -> <sqlite3.h>"]+=" $file"
  bfs "$file"
  for reached in "${order[@]:1}"; do
    # The first file of notes/ or vfs/ on its chain.
    folderOf "$reached"
    [[ $sql_folders == *" $of "* ]] || continue
    folderOf "${parent[$reached]}"
    [[ $sql_folders == *" $of "* ]] && continue
    boundaries[$reached]+=" $file"
  done
done
for boundary in "${!boundaries[@]}"; do
  bfs "$boundary"
  # One chain for each way out of the boundary header: by each of its own
  # includes that leads to sqlite3.h, or by its own include of it.
  declare -A first_steps=()
  for reached in "${order[@]}"; do
    [[ -n ${sqlite[$reached]:-} ]] || continue
    step=$reached
    while [[ -n ${parent[$step]} && ${parent[$step]} != "$boundary" ]]; do step=${parent[$step]}; done
    [[ -n ${first_steps[$step]:-} ]] && continue
    first_steps[$step]=1
    leaks["$(chain "$reached") -> <sqlite3.h>"]+=${boundaries[$boundary]}
  done
  unset first_steps
done
for leak in "${!leaks[@]}"; do
  seen_by=$(tr ' ' '\n' <<<"${leaks[$leak]}" | sort -u | xargs)
  known=0
  for k in "${known_leaks[@]}"; do [[ $k == "$leak" ]] && known=1; done
  if ((known)); then
    echo "known leak, to be mended: $leak (seen by $seen_by)"
  else
    fault "$leak: only notes/ and vfs/ see SQLite, yet it reaches $seen_by"
  fi
done
for k in "${known_leaks[@]}"; do
  [[ -v "leaks[$k]" ]] || fault "no longer leaks, drop it from known_leaks: $k"
done

if ((faults > 0)); then
  echo "$faults fault(s) against the layout"
  exit 1
fi
for folder in $(tr ' ' '\n' <<<"${!allowed[@]}" | sort); do
  seen=$(tr ' ' '\n' <<<"${sees[$folder]}" | { grep -vx "$folder" || true; } | sort | xargs)
  echo "$folder/ sees: ${seen:-nothing of ours}"
done
echo "every include follows the layout"
