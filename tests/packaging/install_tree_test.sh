# cmake --install gives the binary, the init helper, the schema, the units,
# the manual pages, the package's documents and lintian's notes, and nothing
# else; the unit names the programs under the prefix it went to.
source "$(dirname "$0")/common.sh" "$@"

prefix="$scratch/prefix"
install_into "$prefix"

expected="bin/notesd
bin/notesd-backup
bin/notesd-init-db
lib/systemd/system/notesd.service
lib/systemd/system/notesd.socket
share/doc/notesd/changelog.Debian.gz
share/doc/notesd/copyright
share/doc/notesd/examples/litestream.yml
share/doc/notesd/examples/localhost-only-socket.conf
share/doc/notesd/examples/localhost-only.conf
share/doc/notesd/examples/notesd-litestream.service
share/lintian/overrides/notesd
share/man/man8/notesd-backup.8.gz
share/man/man8/notesd-init-db.8.gz
share/man/man8/notesd.8.gz
share/notesd/schema.sql"
expect_eq "installed files" "$expected" "$(cd "$prefix" && find . ! -type d | sed 's|^\./||' | sort)"

[[ -x "$prefix/bin/notesd" ]] || fail "bin/notesd is not executable"
[[ -x "$prefix/bin/notesd-init-db" ]] || fail "bin/notesd-init-db is not executable"
expect_same_file "helper" "$source_dir/packaging/notesd-init-db" "$prefix/bin/notesd-init-db"
expect_same_file "schema" "$source_dir/db/schema.sql" "$prefix/share/notesd/schema.sql"
[[ -x "$prefix/bin/notesd-backup" ]] || fail "bin/notesd-backup is not executable"
expect_same_file "backup helper" "$source_dir/packaging/notesd-backup" "$prefix/bin/notesd-backup"
for page in notesd notesd-init-db notesd-backup; do
  expect_same_file "man page $page" "$source_dir/packaging/man/$page.8" \
    <(gzip -dc "$prefix/share/man/man8/$page.8.gz")
done
expect_same_file "changelog" "$source_dir/packaging/debian/changelog" \
  <(gzip -dc "$prefix/share/doc/notesd/changelog.Debian.gz")

# The unit differs from the shipped one only in the two program paths.
unit="$prefix/lib/systemd/system/notesd.service"
expect_eq "ExecStart" "ExecStart=$prefix/bin/notesd" "$(grep '^ExecStart=' "$unit")"
expect_eq "ExecStartPre" "ExecStartPre=$prefix/bin/notesd-init-db /var/lib/notesd" \
  "$(grep '^ExecStartPre=' "$unit")"
expect_eq "the rest of the unit" "$(grep -v '^ExecStart' "$source_dir/packaging/notesd.service")" \
  "$(grep -v '^ExecStart' "$unit")"

# Under the prefix /usr (the package's) the unit is the shipped file itself.
install_into /usr "$scratch/staged"
expect_same_file "unit for /usr" "$source_dir/packaging/notesd.service" \
  "$scratch/staged/usr/lib/systemd/system/notesd.service"
expect_same_file "socket" "$source_dir/packaging/notesd.socket" "$prefix/lib/systemd/system/notesd.socket"

# Installs into several prefixes at once each get their own paths.
for i in 1 2 3 4; do install_into "$scratch/many$i" & done
wait
for i in 1 2 3 4; do
  expect_eq "parallel install $i" "ExecStart=$scratch/many$i/bin/notesd" \
    "$(grep '^ExecStart=' "$scratch/many$i/lib/systemd/system/notesd.service")"
done
# Other packaging tests may be installing from the same build tree right now,
# each with a scratch copy of its own for a moment; a copy left behind for
# good is still there after they are done.
for ((tries = 0; tries < 600; tries++)); do
  [[ -z "$(ls -A "$build_dir/packaging" 2>/dev/null)" ]] && break
  sleep 0.1
done
[[ -z "$(ls -A "$build_dir/packaging" 2>/dev/null)" ]] ||
  fail "scratch copies of the unit left behind: $(ls -A "$build_dir/packaging" | tr '\n' ' ')"

finish
