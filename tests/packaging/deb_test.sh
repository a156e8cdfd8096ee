# cpack -G DEB builds a package of exactly the binary, the init helper, the
# schema, the unit, the manual pages and the documents Debian asks for under
# /usr, depending on libsqlite3-0, with the maintainer scripts; lintian finds
# nothing to say beyond its notes. The package is only listed, checked and
# unpacked into a scratch directory, never installed.
source "$(dirname "$0")/common.sh" "$@"
command -v dpkg-deb >/dev/null || skip "dpkg-deb is not installed"

cpack -G DEB -B "$scratch/out" --config "$build_dir/CPackConfig.cmake" >"$scratch/cpack.log" 2>&1 ||
  { cat "$scratch/cpack.log" >&2; fail "cpack failed"; finish; }
debs=("$scratch"/out/*.deb)
expect_eq "packages built" 1 "${#debs[@]}"
deb=${debs[0]}

# Mode, owner and path of every entry.
expected="drwxr-xr-x root/root ./usr/
drwxr-xr-x root/root ./usr/bin/
-rwxr-xr-x root/root ./usr/bin/notesd
-rwxr-xr-x root/root ./usr/bin/notesd-backup
-rwxr-xr-x root/root ./usr/bin/notesd-init-db
drwxr-xr-x root/root ./usr/lib/
drwxr-xr-x root/root ./usr/lib/systemd/
drwxr-xr-x root/root ./usr/lib/systemd/system/
-rw-r--r-- root/root ./usr/lib/systemd/system/notesd.service
-rw-r--r-- root/root ./usr/lib/systemd/system/notesd.socket
drwxr-xr-x root/root ./usr/share/
drwxr-xr-x root/root ./usr/share/doc/
drwxr-xr-x root/root ./usr/share/doc/notesd/
-rw-r--r-- root/root ./usr/share/doc/notesd/changelog.Debian.gz
-rw-r--r-- root/root ./usr/share/doc/notesd/copyright
drwxr-xr-x root/root ./usr/share/doc/notesd/examples/
-rw-r--r-- root/root ./usr/share/doc/notesd/examples/litestream.yml
-rw-r--r-- root/root ./usr/share/doc/notesd/examples/localhost-only-socket.conf
-rw-r--r-- root/root ./usr/share/doc/notesd/examples/localhost-only.conf
-rw-r--r-- root/root ./usr/share/doc/notesd/examples/notesd-litestream.service
drwxr-xr-x root/root ./usr/share/lintian/
drwxr-xr-x root/root ./usr/share/lintian/overrides/
-rw-r--r-- root/root ./usr/share/lintian/overrides/notesd
drwxr-xr-x root/root ./usr/share/man/
drwxr-xr-x root/root ./usr/share/man/man8/
-rw-r--r-- root/root ./usr/share/man/man8/notesd-backup.8.gz
-rw-r--r-- root/root ./usr/share/man/man8/notesd-init-db.8.gz
-rw-r--r-- root/root ./usr/share/man/man8/notesd.8.gz
drwxr-xr-x root/root ./usr/share/notesd/
-rw-r--r-- root/root ./usr/share/notesd/schema.sql"
expect_eq "contents" "$expected" "$(dpkg-deb -c "$deb" | awk '{print $1, $2, $6}' | sort -k3)"

expect_eq "package" notesd "$(dpkg-deb -f "$deb" Package)"
expect_eq "version" 0.1.0-1 "$(dpkg-deb -f "$deb" Version)"
maintainer=$(dpkg-deb -f "$deb" Maintainer)
[[ "$maintainer" =~ ^[^@]+\ \<[a-z]+@[a-z0-9.-]+\.[a-z]+\>$ && "$maintainer" != *@localhost* ]] ||
  fail "maintainer [$maintainer] is no address mail reaches"
expect_eq "architecture" "$(dpkg --print-architecture)" "$(dpkg-deb -f "$deb" Architecture)"
depends=$(dpkg-deb -f "$deb" Depends)
for package in libsqlite3-0 sqlite3 libc6 libstdc++6; do
  [[ ", $depends," == *", $package"[\ ,]* ]] || fail "Depends lacks $package: [$depends]"
done

dpkg-deb -x "$deb" "$scratch/files"
expect_same_file "unit" "$source_dir/packaging/notesd.service" \
  "$scratch/files/usr/lib/systemd/system/notesd.service"
expect_same_file "socket" "$source_dir/packaging/notesd.socket" \
  "$scratch/files/usr/lib/systemd/system/notesd.socket"
expect_same_file "schema" "$source_dir/db/schema.sql" "$scratch/files/usr/share/notesd/schema.sql"
expect_same_file "helper" "$source_dir/packaging/notesd-init-db" "$scratch/files/usr/bin/notesd-init-db"
expect_same_file "backup helper" "$source_dir/packaging/notesd-backup" \
  "$scratch/files/usr/bin/notesd-backup"
# The packaged binary is the built one, stripped: same code, no symbols.
file_type=$(od -An -c -N4 "$scratch/files/usr/bin/notesd" | tr -d ' ')
expect_eq "binary" '177ELF' "$file_type"
if command -v readelf >/dev/null; then
  ! readelf -S "$scratch/files/usr/bin/notesd" | grep '\.symtab' >/dev/null || fail "the binary is not stripped"
  ! readelf -S "$scratch/files/usr/bin/notesd" | grep '\.comment' >/dev/null || fail "the binary keeps .comment"
  if [[ ${NOTESD_HARDENED:-0} == 1 ]]; then
    expect_eq "full RELRO and PIE" "NOW PIE" \
      "$(readelf -d "$scratch/files/usr/bin/notesd" | sed -n 's/.*(FLAGS_1) *Flags: //p' | xargs)"
  fi
  readelf -d "$scratch/files/usr/bin/notesd" | grep 'libsqlite3\.so\.0' >/dev/null ||
    fail "the binary does not link libsqlite3.so.0"
fi

# The maintainer scripts, as packaged: executable, POSIX shell, shellcheck-clean.
dpkg-deb -e "$deb" "$scratch/control"
for script in postinst prerm postrm; do
  expect_same_file "$script" "$source_dir/packaging/debian/$script" "$scratch/control/$script"
  [[ -x "$scratch/control/$script" ]] || fail "$script is not executable"
  sh -n "$scratch/control/$script" || fail "$script: sh -n"
  if command -v shellcheck >/dev/null; then
    shellcheck -s sh "$scratch/control/$script" >&2 || fail "$script: shellcheck"
  fi
done
expect_same_file "copyright" "$source_dir/packaging/debian/copyright" \
  "$scratch/files/usr/share/doc/notesd/copyright"
grep -q '^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/$' \
  "$scratch/files/usr/share/doc/notesd/copyright" || fail "the copyright file is not machine-readable"

# lintian: no error and no warning; the tags meant are overridden with a
# reason in packaging/debian/lintian-overrides.
if command -v lintian >/dev/null; then
  report=$(lintian --tag-display-limit 0 "$deb" 2>&1 | grep -v '^running with root privileges' || true)
  [[ -z "$report" ]] || fail "lintian: $report"
  # Nor, among its informational tags, one on how the binary is built: it
  # is stripped whole and, from a hardened build (not the sanitizers'),
  # hardened (fortified calls, full RELRO, PIE).
  tags='binary-has-unneeded-section'
  [[ ${NOTESD_HARDENED:-0} != 1 ]] || tags+='|hardening-|position-independent'
  report=$(lintian -I --tag-display-limit 0 "$deb" 2>&1 | grep -E "$tags" || true)
  [[ -z "$report" ]] || fail "lintian -I: $report"
else
  echo "lintian is not installed (scripts/deps.sh --package): not run"
fi

finish
