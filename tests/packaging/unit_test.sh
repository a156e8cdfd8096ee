# systemd-analyze verify reports nothing on the unit as the package ships
# it, alone and with the localhost drop-in; systemd-analyze security rates
# its exposure 2.0 or less; its start limit lets the restarts reach it. The
# checks run against a scratch root holding the installed tree and this
# machine's system units, so the programs the unit names exist there. Then
# the service runs as the unit runs it, as far as can be without systemd: a
# user of its own, umask 0077, a network namespace, the helper first.
source "$(dirname "$0")/common.sh" "$@"
command -v systemd-analyze >/dev/null || skip "systemd-analyze is not installed (no systemd)"
units=""
for dir in /usr/lib/systemd/system /lib/systemd/system; do
  if [[ -e "$dir/sysinit.target" ]]; then units=$dir; break; fi
done
[[ -n "$units" ]] || skip "no systemd system units on this machine"

root="$scratch/root"
mkdir -p "$root/usr/lib/systemd"
cp -a "$units" "$root/usr/lib/systemd/"
install_into /usr "$root"
unit=/usr/lib/systemd/system/notesd.service
expect_same_file "installed unit" "$source_dir/packaging/notesd.service" "$root$unit"

socket=/usr/lib/systemd/system/notesd.socket
if ! report=$(systemd-analyze verify --man=no --root="$root" "$unit" "$socket" 2>&1) ||
  [[ -n "$report" ]]; then
  fail "systemd-analyze verify: $report"
fi
# The socket is the one the service would open itself, and the service
# takes it from the socket unit.
expect_eq "socket address" "ListenStream=3000 BindIPv6Only=both" \
  "$(grep -E '^(ListenStream|BindIPv6Only)=' "$root$socket" | paste -sd' ')"
expect_eq "service needs its socket" "Requires=notesd.socket After=notesd.socket" \
  "$(grep -E '^(Requires|After)=notesd' "$root$unit" | paste -sd' ')"

# The checker must see faults: a unit whose program is missing fails.
rm "$root/usr/bin/notesd"
if report=$(systemd-analyze verify --man=no --root="$root" "$unit" 2>&1) && [[ -z "$report" ]]; then
  fail "systemd-analyze verify passed a unit whose program is missing"
fi

# The database the service opens is db/notes.db under its working
# directory: the helper must prepare that same directory.
workdir=$(sed -n 's/^WorkingDirectory=//p' "$root$unit")
expect_eq "init helper directory" "ExecStartPre=/usr/bin/notesd-init-db $workdir" \
  "$(grep '^ExecStartPre=' "$root$unit")"

# Exposure: at most 1.2 (lower is better; 10 is no confinement at all).
restore_program() { install_into /usr "$root"; }
restore_program
security=$(systemd-analyze security --offline=yes --root="$root" "$unit" 2>&1 | tail -1)
score=$(sed -n 's/.*Overall exposure level for notesd.service: \([0-9.]*\).*/\1/p' <<<"$security")
[[ -n "$score" ]] || fail "systemd-analyze security: $security"
if [[ -n "$score" ]] && ! awk -v s="$score" 'BEGIN { exit !(s <= 1.2) }'; then
  fail "exposure $score is above 1.2"
fi
echo "exposure: $score"
# What the service needs stays allowed: netlink for the id generator.
[[ "$(grep '^RestrictAddressFamilies=' "$root$unit")" == *AF_NETLINK* ]] ||
  fail "RestrictAddressFamilies does not allow AF_NETLINK"

# The start limit is reached by restarts: StartLimitBurst starts, RestartSec
# apart, fit in StartLimitIntervalSec. systemd's default (5 in 10 s) would
# never be reached with a 2 s pause, and a failing unit would restart forever.
seconds() { sed -n "s/^$1=\([0-9]*\)s\{0,1\}$/\1/p" "$root$unit"; }
burst=$(seconds StartLimitBurst)
interval=$(seconds StartLimitIntervalSec)
pause=$(seconds RestartSec)
if [[ -z "$burst" || -z "$interval" || -z "$pause" ]]; then
  fail "start limit or restart pause not set in seconds: [$burst] [$interval] [$pause]"
elif (((burst - 1) * pause >= interval)); then
  fail "$burst starts $pause s apart never fit in $interval s"
fi

# The localhost drop-in, as the README installs it, verifies, and the
# exposure report then sees an IP allow list.
dropin="$root/etc/systemd/system/notesd.service.d"
socket_dropin="$root/etc/systemd/system/notesd.socket.d"
mkdir -p "$dropin" "$socket_dropin"
cp "$root/usr/share/doc/notesd/examples/localhost-only.conf" "$dropin/"
cp "$root/usr/share/doc/notesd/examples/localhost-only-socket.conf" \
  "$socket_dropin/localhost-only.conf"
if ! report=$(systemd-analyze verify --man=no --root="$root" "$unit" "$socket" 2>&1) ||
  [[ -n "$report" ]]; then
  fail "systemd-analyze verify with the drop-ins: $report"
fi
# The report is taken whole before matching: grep -q would close the pipe
# early, and under pipefail the writer's SIGPIPE would fail the check.
security=$(systemd-analyze security --offline=yes --root="$root" "$unit" 2>&1 || true)
grep -q 'IPAddressDeny=.*allow list with only localhost entries' <<<"$security" ||
  fail "the drop-in sets no localhost allow list"

# ---- a run as the unit runs it ----------------------------------------------
if [[ $(id -u) -ne 0 ]] || ! command -v setpriv >/dev/null || ! unshare -n true 2>/dev/null ||
  ! command -v ip >/dev/null || ! command -v curl >/dev/null; then
  echo "not root, or no setpriv, unshare, ip or curl: the run as the unit's user is left out"
  finish
fi
uid=61934 # a user with no name, as DynamicUser= picks one
# The user must reach the installed programs and the state directory. Where
# it may not enter the scratch directory's parent (TMPDIR under a directory
# of mode 0700), the run goes on in a scratch directory of its own in /tmp.
if ! setpriv --reuid="$uid" --regid="$uid" --clear-groups test -x "$(dirname "$scratch")"; then
  reachable=$(mktemp -d /tmp/notesd-pack-XXXXXX)
  trap 'rm -rf "$scratch" "$reachable"' EXIT
  mv "$root" "$reachable/root"
  root=$reachable/root
  scratch=$reachable
fi
chmod 755 "$scratch"
if ! setpriv --reuid="$uid" --regid="$uid" --clear-groups test -x "$root/usr/bin/notesd"; then
  echo "skipped: the run as the unit's user: it cannot run $root/usr/bin/notesd (no exec on the mount?)"
  finish
fi
state="$scratch/state"
mkdir "$state"
chown "$uid:$uid" "$state"
chmod 700 "$state"
# as_unit COMMAND...: in the state directory, as that user, with the unit's umask.
as_unit() {
  (cd "$state" && umask 0077 && setpriv --reuid="$uid" --regid="$uid" --clear-groups \
    --no-new-privs env -i PATH=/usr/bin:/bin "$@")
}
# Two rounds, as a restart after the fatal stop: the helper, the service, a
# /new and a /get, then the database replaced under it, which ends it with
# status 1 at the next write; the next round serves the notes kept.
cat >"$scratch/run.sh" <<'SCRIPT'
set -u
root=$1 state=$2 scratch=$3
ip link set lo up
request() { curl -sS --max-time 5 "$@"; }
for round in 1 2; do
  as_unit "$root/usr/bin/notesd-init-db" "$state" 2>"$scratch/helper.err" ||
    { echo "helper failed: $(cat "$scratch/helper.err")"; exit 1; }
  as_unit "$root/usr/bin/notesd" >/dev/null 2>"$scratch/err.$round" &
  pid=$!
  for _ in $(seq 400); do request -o /dev/null localhost:3000/ 2>/dev/null && break; sleep 0.05; done
  echo "new: $(request "localhost:3000/new?user=ann&data=round$round" | wc -c)"
  echo "get: $(request "localhost:3000/get?user=ann" | grep -o 'round[0-9]' | sort | paste -sd,)"
  mv "$state/db/notes.db" "$state/db/kept.db"
  cp -p "$state/db/kept.db" "$state/db/notes.db"
  request -o /dev/null "localhost:3000/new?user=ann&data=lost" 2>/dev/null
  wait $pid
  echo "exit: $?"
  mv -f "$state/db/kept.db" "$state/db/notes.db"
done
SCRIPT
expect_eq "run as the unit's user" "new: 36
get: round1
exit: 1
new: 36
get: round1,round2
exit: 1" "$(unshare -n bash -c "$(declare -f as_unit); uid=$uid; source \"\$0\" \"\$@\"" \
  "$scratch/run.sh" "$root" "$state" "$scratch" 2>&1)"
grep -q 'was removed or replaced' "$scratch/err.1" || fail "no fatal line: $(cat "$scratch/err.1")"
expect_eq "owner of the database" "$uid 600" "$(stat -c '%u %a' "$state/db/notes.db")"

finish
