# The examples under "Using it" in README.md, run in order against the built
# service on a fresh database, print what the README shows, lists in the
# order shown (the order notes were stored). Note ids and dates differ on
# every run, so both sides have them masked. Binds port 3000 in a network
# namespace of its own.
source "$(dirname "$0")/own_port.sh" "$@"
source "$(dirname "$0")/common.sh" "$@"
command -v curl >/dev/null || skip "curl is not installed"
command -v sqlite3 >/dev/null || skip "the sqlite3 shell is not installed"

# Splits the section into commands and the "# " lines shown after each.
mkdir -p "$scratch/expected" "$scratch/actual" "$scratch/state/db"
count=0
while IFS= read -r line; do
  if [[ "$line" == "    # "* ]]; then
    printf '%s\n' "${line#    # }" >>"$scratch/expected/$count"
  elif [[ "$line" == "    "* ]]; then
    count=$((count + 1))
    : >"$scratch/expected/$count"
    printf '%s\n' "${line#    }" >"$scratch/command.$count"
  fi
done < <(sed -n '/^## Using it/,/^## /p' "$source_dir/README.md")
((count > 0)) || { fail "no examples found under \"Using it\""; finish; }

sqlite3 "$scratch/state/db/notes.db" <"$source_dir/db/schema.sql" >/dev/null
(cd "$scratch/state" && exec "$build_dir/notesd") >/dev/null 2>"$scratch/err" &
service=$!
trap 'kill "$service" 2>/dev/null; wait "$service" 2>/dev/null || true; rm -rf "$scratch"' EXIT
for _ in $(seq 600); do # 600 tries, 50 ms apart: a loaded machine starts it slowly
  if (exec 3<>/dev/tcp/127.0.0.1/3000) 2>/dev/null; then break; fi
  kill -0 "$service" 2>/dev/null || break
  sleep 0.05
done

# One shell runs the commands in order (so `id=$(...)` carries on), each
# command's output in a file of its own.
{
  for i in $(seq "$count"); do
    printf '{\n%s\n} >%q 2>%q\n' "$(cat "$scratch/command.$i")" "$scratch/actual/$i" \
      "$scratch/actual/$i.err"
  done
} >"$scratch/examples.sh"
(cd "$scratch" && bash "$scratch/examples.sh") || true

normalize() {
  tr -d '\r' |
    sed -E 's/[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}/<id>/g' |
    sed -E 's/^Date: .*/Date: <date>/'
}
for i in $(seq "$count"); do
  expected=$(normalize <"$scratch/expected/$i")
  actual=$(normalize <"$scratch/actual/$i")
  if [[ "$expected" != "$actual" ]]; then
    fail "README example: $(cat "$scratch/command.$i")
  shown: $expected
  got:   $actual
  (standard error: $(cat "$scratch/actual/$i.err"))"
  fi
done
kill -0 "$service" 2>/dev/null || fail "the service ended: $(cat "$scratch/err")"

finish
