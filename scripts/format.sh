#!/usr/bin/env bash
# The C++ sources against .clang-format (Google base, 100 columns).
#   bash scripts/format.sh [--check]   names every file off the style and
#                                      fails when there is one (the test
#                                      command's format stage)
#   bash scripts/format.sh --fix       rewrites those files in place
# Either one takes the files to look at after the flag (default: every
# *.cpp and *.h that git tracks). clang-format comes with
# scripts/deps.sh --format.
set -euo pipefail
cd "$(dirname "$0")/.."

mode=check
case ${1:-} in
  --check) shift ;;
  --fix) mode=fix; shift ;;
  -*) echo "usage: bash scripts/format.sh [--check|--fix] [FILE...]" >&2; exit 2 ;;
esac
command -v clang-format >/dev/null ||
  { echo "clang-format is missing; run scripts/deps.sh --format as root" >&2; exit 1; }

if (($# > 0)); then
  files=("$@")
else
  mapfile -t files < <(git ls-files '*.cpp' '*.h')
fi
off=()
for file in "${files[@]}"; do
  [[ -f $file ]] || { echo "format: no file $file" >&2; exit 2; }
  clang-format --dry-run --Werror "$file" >/dev/null 2>&1 || off+=("$file")
done
if ((${#off[@]} == 0)); then
  echo "all ${#files[@]} files follow .clang-format ($(clang-format --version | sed 's/.*version //'))"
  exit 0
fi
if [[ $mode == fix ]]; then
  clang-format -i "${off[@]}"
  printf 'formatted %s\n' "${off[@]}"
  exit 0
fi
printf 'off the style: %s\n' "${off[@]}" >&2
echo "${#off[@]} file(s); see the changes with clang-format --dry-run FILE," \
  "or rewrite them with bash scripts/format.sh --fix" >&2
exit 1
