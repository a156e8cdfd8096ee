# notesd-backup DB DEST writes a consistent, checked copy of DB at DEST (or
# in DEST when it is a directory), in WAL mode, replacing what was there;
# what it refuses leaves DEST as it was and no temporary file behind.
# Under load: tests/stress/database_file.py.
source "$(dirname "$0")/common.sh" "$@"
command -v sqlite3 >/dev/null || skip "the sqlite3 shell is not installed"

prefix="$scratch/prefix"
install_into "$prefix"
backup="$prefix/bin/notesd-backup"

db="$scratch/live/db/notes.db"
mkdir -p "$(dirname "$db")" "$scratch/out"
sqlite3 "$db" <"$source_dir/db/schema.sql" >/dev/null
sqlite3 "$db" "INSERT INTO notes VALUES ('id1', 'ann', 'one'), ('id2', 'bob', 'it''s two')"
notes() { sqlite3 "$1" "SELECT * FROM notes ORDER BY id"; }

# A copy to a file, and to a directory (named after DB); a second run
# replaces the first copy. A name with a quote in it is no SQL to the helper.
"$backup" "$db" "$scratch/out/copy.db" || fail "backup to a file failed"
expect_eq "copy" "$(notes "$db")" "$(notes "$scratch/out/copy.db")"
expect_eq "copy's journal mode" wal "$(sqlite3 "$scratch/out/copy.db" "PRAGMA journal_mode")"
"$backup" "$db" "$scratch/out" || fail "backup to a directory failed"
expect_eq "copy in a directory" "$(notes "$db")" "$(notes "$scratch/out/notes.db")"
sqlite3 "$db" "INSERT INTO notes VALUES ('id3', 'ann', 'three')"
"$backup" "$db" "$scratch/out/copy.db" || fail "a second backup failed"
expect_eq "replaced copy" "$(notes "$db")" "$(notes "$scratch/out/copy.db")"
"$backup" "$db" "$scratch/out/it's.db" || fail "backup to a name with a quote failed"
expect_eq "quoted name" "$(notes "$db")" "$(notes "$scratch/out/it's.db")"
expect_eq "nothing else in out/" "copy.db
it's.db
notes.db" "$(ls -A "$scratch/out")"

# Refused: DEST untouched, exit 1 (2 for wrong usage), no temporary file.
printf 'not a database\n' >"$scratch/junk.db"
before=$(md5sum <"$scratch/out/copy.db")
while IFS='|' read -r status args; do
  status=$(xargs <<<"$status")
  actual=0
  # shellcheck disable=SC2086
  eval "\"$backup\" $args" 2>/dev/null || actual=$?
  expect_eq "[$args]: exit status" "$status" "$actual"
done <<EOC
1 | "$scratch/junk.db" "$scratch/out/copy.db"
1 | "$scratch/missing.db" "$scratch/out/copy.db"
1 | "$db" "$db"
1 | "$db" "$scratch/no-such-dir/copy.db"
2 | "$db"
2 | -x "$db" "$scratch/out/copy.db"
EOC
expect_eq "copy after the refusals" "$before" "$(md5sum <"$scratch/out/copy.db")"
expect_eq "out/ after the refusals" "copy.db
it's.db
notes.db" "$(ls -A "$scratch/out")"
expect_eq "the database" "id1|ann|one
id2|bob|it's two
id3|ann|three" "$(notes "$db")"

finish
