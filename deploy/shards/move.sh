#!/usr/bin/env bash
# Moves the users whose shard changes when the router goes from OLD to NEW
# shards, with the sqlite3 command-line shell.
#
#   move.sh OLD NEW DB1 ... DBnew
#
# DBk is shard k's database file. Run it only while the router is drained
# (no request reaches any shard), before the router takes the new server
# lines. For every user found on shard k, owners.sh asks HAProxy which shard
# the new configuration picks; users for whom that is not k move:
#   1. each shard that gains users takes all their rows in one transaction,
#      skipping a row it already holds (so a run cut short can be repeated);
#   2. then each shard that loses users deletes their rows in one
#      transaction.
# Adding a shard thus runs one transaction on every shard. Rows keep their
# bytes: every text is carried as hexadecimal.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
old=${1:?usage: move.sh OLD NEW DB1 ... DBnew}
new=${2:?usage: move.sh OLD NEW DB1 ... DBnew}
shift 2
[[ $# -eq $new ]] || { echo "move: $new database files expected, $# given" >&2; exit 2; }
dbs=("$@")
work=$(mktemp -d /tmp/notesd-move-XXXXXX)
trap 'rm -rf "$work"' EXIT

sql() { sqlite3 -batch -bail -cmd '.timeout 10000' "$@"; }

# An SQL literal giving back the exact value of column $1.
literal() {
  echo "CASE typeof($1) WHEN 'text' THEN 'CAST(X''' || hex($1) || ''' AS TEXT)' ELSE quote($1) END"
}

# The temporary table `moving` filled with the users listed (in hex) in $1.
moving_table() {
  echo "CREATE TEMP TABLE moving(user TEXT PRIMARY KEY);"
  sed "s/.*/INSERT INTO moving VALUES(CAST(X'&' AS TEXT));/" "$1"
}

for k in $(seq 1 "$old"); do
  sql "${dbs[k - 1]}" "SELECT DISTINCT hex(user) FROM notes WHERE typeof(user) = 'text'" >"$work/users$k"
  bash "$here/owners.sh" "$new" <"$work/users$k" >"$work/owners$k"
  # users.$k.$j: users on shard k that belong on shard j.
  paste -d' ' "$work/owners$k" "$work/users$k" | while read -r j hex; do
    [[ $j == "$k" ]] || echo "$hex" >>"$work/users.$k.$j"
  done
done

# 1. Copy the rows of the moving users to their new shards.
for j in $(seq 1 "$new"); do
  : >"$work/into$j.sql"
  for k in $(seq 1 "$old"); do
    list=$work/users.$k.$j
    [[ -s $list ]] || continue
    { moving_table "$list"
      echo "SELECT 'INSERT INTO notes SELECT ' || $(literal id) || ', ' || $(literal user) || ', ' ||"
      echo "  $(literal data) || ' WHERE NOT EXISTS (SELECT 1 FROM notes WHERE user IS ' ||"
      echo "  $(literal user) || ' AND id IS ' || $(literal id) || ');'"
      echo "FROM notes WHERE user IN (SELECT user FROM moving) ORDER BY rowid;"
    } | sql "${dbs[k - 1]}" >"$work/rows.$k.$j.sql"
    cat "$work/rows.$k.$j.sql" >>"$work/into$j.sql"
    echo "move: $(wc -l <"$list") users with $(wc -l <"$work/rows.$k.$j.sql") rows: shard $k -> shard $j" >&2
  done
  [[ -s $work/into$j.sql ]] || continue
  { echo "BEGIN IMMEDIATE;"; cat "$work/into$j.sql"; echo "COMMIT;"; } | sql "${dbs[j - 1]}"
  echo "move: shard $j took $(wc -l <"$work/into$j.sql") rows in one transaction" >&2
done

# 2. Delete them where they were.
for k in $(seq 1 "$old"); do
  cat "$work"/users."$k".* 2>/dev/null >"$work/leaving$k" || true
  [[ -s $work/leaving$k ]] || continue
  { moving_table "$work/leaving$k"
    echo "BEGIN IMMEDIATE;"
    echo "DELETE FROM notes WHERE user IN (SELECT user FROM moving);"
    echo "COMMIT;"
  } | sql "${dbs[k - 1]}"
  echo "move: shard $k deleted the rows of $(wc -l <"$work/leaving$k") users in one transaction" >&2
done
