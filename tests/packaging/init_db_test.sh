# notesd-init-db creates db/notes.db with the notes table when it is missing
# or empty, leaves a good database exactly as it was, and refuses (status 1,
# the file untouched) anything it cannot serve.
source "$(dirname "$0")/common.sh" "$@"
command -v sqlite3 >/dev/null || skip "the sqlite3 shell is not installed"

prefix="$scratch/prefix"
install_into "$prefix"
helper="$prefix/bin/notesd-init-db"

# A fresh directory, given by a relative path, gets the table, the index and
# WAL mode, and no scratch file is left in db/.
(cd "$scratch" && "$helper" fresh 2>/dev/null) || fail "helper failed on a fresh directory"
db="$scratch/fresh/db/notes.db"
expect_eq "columns" "id|TEXT
user|TEXT
data|TEXT" "$(sqlite3 "$db" "SELECT name, type FROM pragma_table_info('notes')")"
expect_eq "indexes" "notes_id_user
notes_user" \
  "$(sqlite3 "$db" "SELECT name FROM sqlite_master WHERE type = 'index' ORDER BY name")"
expect_eq "journal mode" "wal" "$(sqlite3 "$db" "PRAGMA journal_mode")"
expect_eq "db/ after creation" "notes.db" "$(ls -A "$scratch/fresh/db")"

# What is already under the name: the cases, each in a directory of its
# own. make_case NAME builds NAME/db/notes.db (or leaves it missing).
make_case() {
  local dir="$scratch/$1/db"
  mkdir -p "$dir"
  case $1 in
    no-file) ;;
    empty) : >"$dir/notes.db" ;;
    kept)
      sqlite3 "$dir/notes.db" <"$source_dir/db/schema.sql" >/dev/null
      sqlite3 "$dir/notes.db" "INSERT INTO notes VALUES ('id1', 'ann', 'kept')" ;;
    kept-link)
      sqlite3 "$scratch/elsewhere.db" <"$source_dir/db/schema.sql" >/dev/null
      ln -s "$scratch/elsewhere.db" "$dir/notes.db" ;;
    junk) printf 'not a database\n' >"$dir/notes.db" ;;
    junk-long) head -c 8192 /dev/zero >"$dir/notes.db" ;;
    no-table) sqlite3 "$dir/notes.db" "CREATE TABLE other(id TEXT)" ;;
    two-columns) sqlite3 "$dir/notes.db" "CREATE TABLE notes(id TEXT, user TEXT)" ;;
    swapped) sqlite3 "$dir/notes.db" "CREATE TABLE notes(id TEXT, data TEXT, user TEXT)" ;;
    dangling) ln -s "$scratch/nowhere/notes.db" "$dir/notes.db" ;;
    directory) mkdir "$dir/notes.db" ;;
    empty-link) : >"$scratch/empty-target.db"; ln -s "$scratch/empty-target.db" "$dir/notes.db" ;;
  esac
  if [[ -f "$dir/notes.db" && ! -L "$dir/notes.db" ]]; then
    touch -d '2001-02-03 04:05:06' "$dir/notes.db"
  fi
}
# Inode, size, modification and change times, mode, type and contents.
fingerprint() {
  stat -c '%i %s %Y %Z %a %F' "$1"
  if [[ -f "$1" ]]; then md5sum <"$1"; fi
}
# name | exit status | after: created (a fresh notes table) or untouched | message
cases="no-file      | 0 | created   | created
empty        | 0 | created   | was empty; created the notes table
kept         | 0 | untouched |
kept-link    | 0 | untouched |
junk         | 1 | untouched | is not an SQLite database; move it aside
junk-long    | 1 | untouched | is not an SQLite database
no-table     | 1 | untouched | has no notes table; create it with
two-columns  | 1 | untouched | has the columns (id, user), not (id, user, data)
swapped      | 1 | untouched | has the columns (id, data, user), not (id, user, data)
dangling     | 1 | untouched | which does not exist; remove the link
directory    | 1 | untouched | is not a regular file
empty-link   | 1 | untouched | is empty but is a link"
while IFS='|' read -r name status after message; do
  name=$(xargs <<<"$name"); status=$(xargs <<<"$status"); after=$(xargs <<<"$after")
  message=$(sed 's/^ *//; s/ *$//' <<<"$message")
  make_case "$name"
  file="$scratch/$name/db/notes.db"
  before=""
  if [[ -e "$file" || -L "$file" ]]; then before=$(fingerprint "$file"); fi
  actual=0
  "$helper" "$scratch/$name" 2>"$scratch/$name.err" || actual=$?
  expect_eq "$name: exit status" "$status" "$actual"
  if [[ -n "$message" ]]; then
    grep -qF -- "$message" "$scratch/$name.err" || fail "$name: no [$message] in [$(cat "$scratch/$name.err")]"
  else
    [[ ! -s "$scratch/$name.err" ]] || fail "$name: a word on a good database: $(cat "$scratch/$name.err")"
  fi
  if [[ $after == untouched ]]; then
    expect_eq "$name: the file" "$before" "$(fingerprint "$file")"
  else
    expect_eq "$name: columns" "id|user|data" \
      "$(sqlite3 "$file" "SELECT group_concat(name, '|') FROM pragma_table_info('notes')")"
    expect_eq "$name: journal mode" "wal" "$(sqlite3 "$file" "PRAGMA journal_mode")"
  fi
  # No scratch, journal or WAL file is left beside it.
  expect_eq "$name: db/" "notes.db" "$(ls -A "$scratch/$name/db")"
done <<<"$cases"
[[ ! -e "$scratch/nowhere" ]] || fail "the dangling link was followed"
expect_eq "kept note" "id1|ann|kept" "$(sqlite3 "$scratch/kept/db/notes.db" "SELECT * FROM notes")"
[[ ! -s "$scratch/empty-target.db" ]] || fail "the empty file behind a link was written"

# A file made by an earlier version, with its index notes_user_id on (user,
# id): the helper says so and puts the schema's indexes in its place, in
# one go; the notes, the table, the journal mode and the other index stay;
# a second run finds nothing to do. An index of that name but another shape
# is somebody else's, and stays with the file untouched.
old_schema="PRAGMA journal_mode=WAL;
CREATE TABLE notes(id TEXT, user TEXT, data TEXT);
CREATE INDEX notes_user_id ON notes(user, id);
CREATE INDEX mine ON notes(data);
INSERT INTO notes VALUES ('zzz', 'ann', 'first'), ('aaa', 'ann', 'second'), ('x', 'bob', 'b');"
mkdir -p "$scratch"/{old,other}/db
old_db="$scratch/old/db/notes.db"
sqlite3 "$old_db" <<<"$old_schema" >/dev/null
table_before=$(sqlite3 "$old_db" "SELECT sql FROM sqlite_master WHERE name = 'notes'")
"$helper" "$scratch/old" 2>"$scratch/old.err" || fail "helper failed on a file with the old index"
expect_eq "word on the old index" \
  "notesd-init-db: $old_db: replaced the index notes_user_id by notes_user, notes_id_user; notes are now listed in the order they were stored" \
  "$(cat "$scratch/old.err")"
expect_eq "indexes after the replacement" "mine|CREATE INDEX mine ON notes(data)
notes_id_user|CREATE INDEX notes_id_user ON notes(id, user)
notes_user|CREATE INDEX notes_user ON notes(user)" \
  "$(sqlite3 "$old_db" "SELECT name, sql FROM sqlite_master WHERE type = 'index' ORDER BY name")"
expect_eq "table after the replacement" "$table_before" \
  "$(sqlite3 "$old_db" "SELECT sql FROM sqlite_master WHERE name = 'notes'")"
expect_eq "notes after the replacement" "zzz|ann|first
aaa|ann|second
x|bob|b" "$(sqlite3 "$old_db" "SELECT * FROM notes ORDER BY rowid")"
expect_eq "listing order after the replacement" "zzz
aaa" "$(sqlite3 "$old_db" "SELECT id FROM notes WHERE user = 'ann'")"
expect_eq "journal mode after the replacement" "wal" "$(sqlite3 "$old_db" "PRAGMA journal_mode")"
expect_eq "integrity after the replacement" "ok" "$(sqlite3 "$old_db" "PRAGMA integrity_check")"
expect_eq "db/ after the replacement" "notes.db" "$(ls -A "$scratch/old/db")"
before=$(fingerprint "$old_db")
"$helper" "$scratch/old" 2>"$scratch/old-again.err" || fail "helper failed on a replaced file"
expect_eq "replaced file, second run" "$before" "$(fingerprint "$old_db")"
[[ ! -s "$scratch/old-again.err" ]] || fail "a word on the second run: $(cat "$scratch/old-again.err")"
other_db="$scratch/other/db/notes.db"
sqlite3 "$other_db" "CREATE TABLE notes(id TEXT, user TEXT, data TEXT);
  CREATE UNIQUE INDEX notes_user_id ON notes(user, id)"
before=$(fingerprint "$other_db")
"$helper" "$scratch/other" 2>"$scratch/other.err" || fail "helper failed on another notes_user_id"
expect_eq "another notes_user_id" "$before" "$(fingerprint "$other_db")"
[[ ! -s "$scratch/other.err" ]] || fail "a word on another notes_user_id: $(cat "$scratch/other.err")"

# Several helpers at once on one directory: one database, all succeed.
pids=()
for i in 1 2 3 4 5 6; do "$helper" "$scratch/race" 2>/dev/null & pids+=($!); done
for pid in "${pids[@]}"; do wait "$pid" || fail "a concurrent helper failed"; done
expect_eq "raced database" "notes" \
  "$(sqlite3 "$scratch/race/db/notes.db" "SELECT name FROM sqlite_master WHERE type = 'table'")"
expect_eq "db/ after the race" "notes.db" "$(ls -A "$scratch/race/db")"

# Misuse: no directory, an option, two directories; and a helper with no
# schema beside it. None creates anything.
for args in "" "--bogus" "$scratch/a $scratch/b"; do
  # shellcheck disable=SC2086
  if "$helper" $args 2>/dev/null; then fail "helper accepted [$args]"; fi
done
[[ ! -e "$scratch/a" && ! -e "$scratch/b" ]] || fail "misuse created a directory"
# Taken whole first: grep -q stops reading at the match, and the helper's
# later lines would then meet a closed pipe (a failure under pipefail).
usage=$("$helper" --help 2>&1 || true)
grep -q '^usage: notesd-init-db DIR' <<<"$usage" || fail "--help prints no usage"
mkdir "$scratch/lone"
cp "$helper" "$scratch/lone/"
if message=$("$scratch/lone/notesd-init-db" "$scratch/noschema" 2>&1); then
  fail "helper without its schema succeeded"
fi
[[ "$message" == *"cannot read the schema"* ]] || fail "no schema message: [$message]"
[[ ! -e "$scratch/noschema/db/notes.db" ]] || fail "a database was made without the schema"

# Called through a symbolic link (say from /usr/local/bin) it still finds
# the schema beside the real file.
ln -s "$helper" "$scratch/lone/linked-init-db"
"$scratch/lone/linked-init-db" "$scratch/via-link" 2>/dev/null || fail "helper via a link failed"
[[ -s "$scratch/via-link/db/notes.db" ]] || fail "helper via a link made no database"

# Write access, checked as the user the helper runs as (the service's): a
# directory or file that user cannot write is named, exit 1, nothing
# touched. Root passes every permission check, so the cases run as nobody.
if [[ $EUID -eq 0 ]] && command -v setpriv >/dev/null && id nobody >/dev/null 2>&1; then
  as_nobody() { setpriv --reuid=nobody --regid="$(id -g nobody)" --clear-groups "$@"; }
  access="$scratch/access"
  mkdir -p "$access"
  chmod 755 "$scratch" "$access"
  cp -r "$prefix" "$access/prefix"
  chmod -R a+rX "$access/prefix"
  nobody_helper="$access/prefix/bin/notesd-init-db"
  # Each case: NAME | the path named | how it is made.
  while IFS='|' read -r name named; do
    name=$(xargs <<<"$name"); named=$(xargs <<<"$named")
    dir="$access/$name/db"
    mkdir -p "$dir"
    sqlite3 "$dir/notes.db" <"$source_dir/db/schema.sql" >/dev/null
    case $name in
      root-owned) ;;  # root's 0644 file in root's 0755 directory
      file-read-only) chown -R nobody "$access/$name"; chmod 444 "$dir/notes.db" ;;
      wal-read-only)
        chown -R nobody "$access/$name"
        : >"$dir/notes.db-wal"; chown root "$dir/notes.db-wal"; chmod 644 "$dir/notes.db-wal" ;;
      no-directory) rm -rf "$dir"; chmod 755 "$access/$name" ;;
    esac
    chmod a+rX "$access/$name"
    before=""
    [[ -e "$dir/notes.db" ]] && before=$(fingerprint "$dir/notes.db")
    status=0
    as_nobody "$nobody_helper" "$access/$name" 2>"$scratch/$name.err" || status=$?
    expect_eq "$name: exit status" 1 "$status"
    grep -qF -- "$access/$name${named:+/$named} is not writable by the user nobody" "$scratch/$name.err" ||
      fail "$name: path not named: [$(cat "$scratch/$name.err")]"
    if [[ -n "$before" ]]; then expect_eq "$name: the file" "$before" "$(fingerprint "$dir/notes.db")"; fi
  done <<<"root-owned     | db
file-read-only | db/notes.db
wal-read-only  | db/notes.db-wal
no-directory   |"
else
  echo "write access cases skipped: they need root, setpriv and the user nobody"
fi

finish
