# The installed service, started in a directory prepared by the installed
# init helper, stores and lists notes. Binds port 3000 in a network
# namespace of its own.
source "$(dirname "$0")/own_port.sh" "$@"
source "$(dirname "$0")/common.sh" "$@"
command -v sqlite3 >/dev/null || skip "the sqlite3 shell is not installed"

prefix="$scratch/prefix"
install_into "$prefix"
"$prefix/bin/notesd-init-db" "$scratch/state" 2>/dev/null

(cd "$scratch/state" && exec "$prefix/bin/notesd") >"$scratch/out" 2>"$scratch/err" &
service=$!
trap 'kill "$service" 2>/dev/null; wait "$service" 2>/dev/null || true; rm -rf "$scratch"' EXIT

# request RAW: sends one request on a fresh connection, prints the body.
request() {
  exec 3<>/dev/tcp/127.0.0.1/3000
  printf '%b' "$1" >&3
  local reply
  reply=$(cat <&3)
  exec 3<&-
  printf '%s' "${reply#*$'\r\n\r\n'}"
}

for _ in $(seq 600); do # 600 tries, 50 ms apart: a loaded machine starts it slowly
  if (exec 3<>/dev/tcp/127.0.0.1/3000) 2>/dev/null; then break; fi
  kill -0 "$service" 2>/dev/null || break
  sleep 0.05
done
kill -0 "$service" 2>/dev/null || { cat "$scratch/err" >&2; fail "the service ended"; finish; }

body='user=ann&data=50%25+off%3B+a%26b'
id=$(request "POST /new HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: ${#body}\r\n\r\n$body")
[[ "$id" =~ ^[0-9a-f]{8}-[0-9a-f]{4}-1[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12}$ ]] || fail "/new answered [$id]"
expect_eq "/get" "[[\"$id\",\"50% off; a\\u0026b\"]]" \
  "$(request "GET /get?user=ann HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")"
expect_eq "stored row" "$id|ann|50% off; a&b" \
  "$(sqlite3 "$scratch/state/db/notes.db" "SELECT * FROM notes")"
[[ ! -s "$scratch/err" ]] || fail "the service wrote to standard error: $(cat "$scratch/err")"

finish
