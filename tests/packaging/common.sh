# Shared by the packaging tests: a scratch directory removed on exit, checks
# that name what failed, and the install of a build tree into a scratch prefix.
# Each test is called as: bash <test>.sh SOURCE_DIR BUILD_DIR
set -euo pipefail

source_dir=$(readlink -f "$1")
build_dir=$(readlink -f "$2")
scratch=$(mktemp -d "${TMPDIR:-/tmp}/notesd-pack-XXXXXX")
trap 'rm -rf "$scratch"' EXIT

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
# expect_eq WHAT EXPECTED ACTUAL
expect_eq() {
  if [[ "$2" != "$3" ]]; then
    fail "$1: expected [$2], got [$3]"
  fi
}
# expect_same_file WHAT EXPECTED_PATH ACTUAL_PATH
expect_same_file() {
  if ! cmp -s "$2" "$3"; then
    fail "$1: $3 differs from $2"
  fi
}
finish() {
  if ((failures > 0)); then
    echo "$failures check(s) failed" >&2
    exit 1
  fi
  echo "all checks passed"
}

# install_into PREFIX [DESTDIR]: the build tree's install, quietly.
install_into() {
  DESTDIR="${2:-}" cmake --install "$build_dir" --prefix "$1" >/dev/null
}

# Where a test cannot run on this machine, it says why and exits with 77,
# which CTest reports as skipped.
skip() {
  echo "SKIPPED: $*"
  exit 77
}
