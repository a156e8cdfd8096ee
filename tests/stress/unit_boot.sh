#!/usr/bin/env bash
# The packaged unit under a real systemd: systemd runs as PID 1 of a private
# PID, mount, network, UTS, IPC and cgroup namespace, on an overlay of this
# machine's root whose writes go to a scratch tmpfs, with a /dev, /proc/sys
# and /sys of its own (read-only where they reach the kernel), so neither
# the machine's files, devices, kernel settings nor its own systemd (if any)
# are touched. There the package is installed with dpkg and checked: it
# starts, serves /new and /get, refuses no client across a restart under a
# steady stream of them, restarts after the fatal stop, gives up after the
# start limit, keeps to localhost with the drop-ins, rates 1.2 or less in
# systemd-analyze security, keeps a Litestream replica that restores every
# note acknowledged over 1 s before a kill -9 (where Litestream is
# installed), stops and is masked on removal, and loses its state on purge
# only. Then the services the test command installs only for the tests are
# left disabled and stopped by scripts/test_services.sh.
#   bash tests/stress/unit_boot.sh [PACKAGE.deb]
# Without a package it builds one from build/release. Root only; exits 77
# (skipped) where the machine cannot do it.
set -euo pipefail
cd "$(dirname "$0")/../.."

skip() { echo "SKIPPED: $*"; exit 77; }
[[ $(id -u) -eq 0 ]] || skip "needs root"
for tool in unshare nsenter systemd-analyze dpkg curl; do
  command -v "$tool" >/dev/null || skip "$tool is missing"
done
[[ -x /lib/systemd/systemd ]] || skip "systemd is not installed"
grep -qw overlay /proc/filesystems || skip "no overlay file system"
cgroup_type=$(stat -fc %T /sys/fs/cgroup)
if [[ $cgroup_type == cgroup2fs ]]; then
  cgroup_host=/sys/fs/cgroup
elif [[ -d /sys/fs/cgroup/systemd ]] && mountpoint -q /sys/fs/cgroup/systemd; then
  cgroup_host=/sys/fs/cgroup/systemd
else
  skip "neither cgroup2 nor the name=systemd hierarchy is mounted"
fi

scratch=$(mktemp -d "${TMPDIR:-/tmp}/notesd-boot-XXXXXX")
deb=${1:-}
if [[ -z "$deb" ]]; then
  [[ -f build/release/CPackConfig.cmake ]] ||
    { echo "build build/release first (cmake --preset release && cmake --build --preset release)" >&2; exit 1; }
  cpack -G DEB -B "$scratch/out" --config build/release/CPackConfig.cmake >"$scratch/cpack.log" 2>&1 ||
    { cat "$scratch/cpack.log" >&2; exit 1; }
  deb=$(echo "$scratch"/out/*.deb)
fi
deb=$(readlink -f "$deb")

# What the machine looks like where a careless container could reach it.
host_state() {
  ls -A /dev | sort
  cat /proc/sys/fs/protected_* /proc/sys/kernel/hostname 2>/dev/null
}
host_before=$(host_state)

cgroup="$cgroup_host/notesd-boot-$$"
boot_pid=""
init_pid=""
cleanup() {
  if [[ -z "$init_pid" && -n "$boot_pid" ]]; then
    init_pid=$(cat /proc/"$boot_pid"/task/*/children 2>/dev/null | tr -d ' ' || true)
  fi
  if [[ -n "$init_pid" ]]; then kill -KILL "$init_pid" 2>/dev/null || true; fi
  if [[ -n "$boot_pid" ]]; then wait "$boot_pid" 2>/dev/null || true; fi
  if [[ -d "$cgroup" ]]; then find "$cgroup" -depth -type d -exec rmdir {} + 2>/dev/null || true; fi
  rm -rf "$scratch"
}
trap cleanup EXIT

# The container's own start: run as PID 1 of the new namespaces.
cat >"$scratch/boot.sh" <<'BOOT'
set -eu
scratch=$1 deb=$2 cgroup_type=$3 scripts_dir=$4
mount --make-rprivate /
mkdir -p "$scratch/fs"
mount -t tmpfs tmpfs "$scratch/fs"
mkdir -p "$scratch/fs/upper" "$scratch/fs/work" "$scratch/fs/root"
mount -t overlay overlay -o "lowerdir=/,upperdir=$scratch/fs/upper,workdir=$scratch/fs/work" \
  "$scratch/fs/root"
r=$scratch/fs/root
mount -t proc proc "$r/proc"
mount --bind "$r/proc/sys" "$r/proc/sys"
mount -o remount,bind,ro "$r/proc/sys"
if [ -e "$r/proc/sysrq-trigger" ]; then mount --bind /dev/null "$r/proc/sysrq-trigger"; fi
mount -t sysfs -o ro sysfs "$r/sys"
mount -t tmpfs tmpfs "$r/sys/fs/cgroup"
if [ "$cgroup_type" = cgroup2fs ]; then
  mount -t cgroup2 cgroup2 "$r/sys/fs/cgroup"
else
  mkdir "$r/sys/fs/cgroup/systemd"
  mount -t cgroup -o none,name=systemd cgroup "$r/sys/fs/cgroup/systemd"
fi
# A /dev of its own with the usual nodes; the console goes nowhere.
mount -t tmpfs -o mode=755 tmpfs "$r/dev"
for node in null zero full random urandom tty console; do
  : >"$r/dev/$node"
done
for node in null zero full random urandom tty; do mount --bind "/dev/$node" "$r/dev/$node"; done
mount --bind /dev/null "$r/dev/console"
mkdir "$r/dev/pts" "$r/dev/shm"
mount -t devpts -o newinstance,ptmxmode=0666 devpts "$r/dev/pts"
ln -s pts/ptmx "$r/dev/ptmx"
mount -t tmpfs -o mode=1777 tmpfs "$r/dev/shm"
mount -t tmpfs tmpfs "$r/run"
mount -t tmpfs -o mode=1777 tmpfs "$r/tmp"
cp "$deb" "$r/root/notesd.deb"
cp "$scratch/steady_client.py" "$scripts_dir/test_services.sh" "$r/root/"
# Only what the test needs starts: a target of basic.target alone, every
# unit the image enables masked, and the ones that reach for the kernel too.
units="$r/etc/systemd/system"
mkdir -p "$units"
printf '[Unit]\nDescription=notesd boot test\nRequires=basic.target\nAfter=basic.target\n' \
  >"$units/notesd-boot.target"
for unit in $(systemctl list-unit-files --root="$r" --state=enabled --no-legend | cut -d' ' -f1) \
  systemd-sysctl.service systemd-modules-load.service systemd-binfmt.service \
  proc-sys-fs-binfmt_misc.automount systemd-udevd.service systemd-udev-trigger.service \
  systemd-hwdb-update.service systemd-tmpfiles-setup-dev.service systemd-random-seed.service \
  sys-kernel-config.mount sys-kernel-debug.mount sys-kernel-tracing.mount \
  sys-fs-fuse-connections.mount systemd-pstore.service; do
  case $unit in *@.service) ;; *) ln -sf /dev/null "$units/$unit" ;; esac
done
# The image may forbid starting services from maintainer scripts (as
# container images do); here the package's own start is under test.
rm -f "$r/usr/sbin/policy-rc.d"
mkdir "$r/.oldroot"
cd "$r"
pivot_root . .oldroot
umount -l /.oldroot
export container=other
exec /lib/systemd/systemd --unit=notesd-boot.target </dev/null >/dev/null 2>&1
BOOT

# A steady stream of clients, each on a connection of its own: a count of
# the replies, the refused connections (no listener) and the ones cut before
# their reply (in flight when the old process ended), written to COUNTS as
# they change, until the file STOP exists.
cat >"$scratch/steady_client.py" <<'CLIENT'
import json, os, socket, sys, threading, time
counts_path, stop_path = sys.argv[1], sys.argv[2]
counts = {"ok": 0, "refused": 0, "cut": 0}
lock = threading.Lock()
def client():
    while not os.path.exists(stop_path):
        outcome = "cut"
        try:
            with socket.create_connection(("127.0.0.1", 3000), timeout=20) as s:
                s.sendall(b"GET /get?user=ann HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
                reply = b""
                while chunk := s.recv(65536):
                    reply += chunk
                if reply.startswith(b"HTTP/1.1 200 "):
                    outcome = "ok"
        except ConnectionRefusedError:
            outcome = "refused"
        except OSError:
            pass
        with lock:
            counts[outcome] += 1
threads = [threading.Thread(target=client) for _ in range(4)]
for t in threads:
    t.start()
while not os.path.exists(stop_path):
    with lock:
        text = json.dumps(counts)
    with open(counts_path + ".tmp", "w") as f:
        f.write(text)
    os.replace(counts_path + ".tmp", counts_path)
    time.sleep(0.05)
for t in threads:
    t.join()
with open(counts_path, "w") as f:
    f.write(json.dumps(counts))
CLIENT

mkdir "$cgroup"
(
  echo "$BASHPID" >"$cgroup/cgroup.procs"
  exec unshare --fork --pid --mount --net --uts --ipc --cgroup --propagation private \
    bash "$scratch/boot.sh" "$scratch" "$deb" "$cgroup_type" "$PWD/scripts"
) >"$scratch/boot.log" 2>&1 &
boot_pid=$!
# The container's PID 1, seen from here, is the only child of unshare (the
# subshell became unshare); it is systemd once boot.sh has exec'ed it.
for _ in $(seq 200); do
  init_pid=$(cat /proc/"$boot_pid"/task/*/children 2>/dev/null | tr -d ' ' || true)
  if [[ -n "$init_pid" && "$(readlink "/proc/$init_pid/exe" 2>/dev/null)" == */systemd ]]; then break; fi
  init_pid=""
  kill -0 "$boot_pid" 2>/dev/null || break
  sleep 0.05
done
[[ -n "$init_pid" ]] || { cat "$scratch/boot.log" >&2; echo "systemd did not start" >&2; exit 1; }
in_box() { nsenter -t "$init_pid" -m -p -n -u -i "$@"; }
for _ in $(seq 300); do
  state=$(in_box systemctl is-system-running 2>/dev/null || true)
  [[ $state == running || $state == degraded ]] && break
  sleep 0.1
done
[[ $state == running ]] || echo "note: the container's systemd is $state: $(in_box systemctl --failed --no-legend 2>&1)"
in_box ip link set lo up

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
expect_eq() { [[ "$2" == "$3" ]] || fail "$1: expected [$2], got [$3]"; }
show() { in_box systemctl show notesd -p "$1" --value; }
request() { in_box curl -sS --max-time 5 "$@" 2>/dev/null || true; }
# until_true SECONDS COMMAND...: waits for COMMAND to succeed.
until_true() {
  local deadline=$((SECONDS + $1))
  shift
  until "$@"; do ((SECONDS < deadline)) || return 1; sleep 0.2; done
}
active() { [[ "$(show ActiveState)" == active ]] && request -o /dev/null localhost:3000/; }
db=/var/lib/private/notesd/db

# Install: enabled and started by the package itself.
in_box dpkg -i /root/notesd.deb >"$scratch/dpkg.log" 2>&1 || fail "dpkg -i: $(cat "$scratch/dpkg.log")"
expect_eq "enabled after install" enabled "$(in_box systemctl is-enabled notesd 2>&1)"
until_true 20 active || fail "not serving after install: $(in_box systemctl status notesd --no-pager 2>&1)"
id=$(request 'localhost:3000/new?user=ann&data=hello')
[[ ${#id} -eq 36 ]] || fail "/new answered [$id]"
expect_eq "/get" "[[\"$id\",\"hello\"]]" "$(request 'localhost:3000/get?user=ann')"
score=$(in_box systemd-analyze security notesd.service --no-pager 2>&1 | tail -1 |
  sed -n 's/.*notesd.service: \([0-9.]*\).*/\1/p')
awk -v s="${score:-99}" 'BEGIN { exit !(s <= 1.2) }' || fail "exposure of the running unit: [$score]"

# Restarts under a steady stream of clients: the socket stays open while
# one process ends and the next starts, so no connection is refused (the
# ones in flight when SIGTERM came are cut, as they must be).
counts=/run/notesd-client.counts
client_count() { in_box python3 -c "import json; print(json.load(open('$counts'))['$1'])" 2>/dev/null || echo 0; }
client_ok_above() { (($(client_count ok) > $1)); }
in_box python3 /root/steady_client.py "$counts" /run/notesd-client.stop &
client_pid=$!
until_true 20 client_ok_above 50 || fail "the steady client got no replies"
for round in 1 2 3; do
  before_pid=$(show MainPID)
  in_box systemctl restart notesd || fail "restart $round"
  [[ "$(show MainPID)" != "$before_pid" ]] || fail "restart $round: the same process serves"
  served=$(client_count ok)
  until_true 20 client_ok_above $((served + 50)) ||
    fail "restart $round: no replies from the new process"
done
in_box touch /run/notesd-client.stop
wait "$client_pid" || fail "the steady client failed"
restart_counts=$(in_box cat "$counts")
expect_eq "refused across 3 restarts ($restart_counts)" 0 "$(client_count refused)"
expect_eq "the socket across restarts" "active" "$(in_box systemctl is-active notesd.socket)"

# The fatal stop: the database replaced under the service ends it at the next
# write; systemd starts it again 2 s later on the same notes.
in_box sh -c "cp -p $db/notes.db $db/copy.db && mv $db/copy.db $db/notes.db"
request -o /dev/null 'localhost:3000/new?user=ann&data=lost'
until_true 15 sh -c "[ \"\$(nsenter -t $init_pid -m -p systemctl show notesd -p NRestarts --value)\" = 1 ]" ||
  fail "no restart after the fatal stop: NRestarts=$(show NRestarts)"
until_true 15 active || fail "not serving after the restart"
in_box journalctl -u notesd --no-pager >"$scratch/journal" 2>&1 || true
grep -q 'database file db/notes.db was removed or replaced' "$scratch/journal" ||
  fail "no fatal line in the journal"

# The start limit: with a file that is no database the helper fails every
# start, and after 5 starts (reset-failed clears the count first) the unit
# stays failed.
# The notes of the stopped service are kept aside, its WAL with them.
in_box sh -c "systemctl stop notesd && mv $db/notes.db $db/good.db &&
  if [ -e $db/notes.db-wal ]; then mv $db/notes.db-wal $db/good.db-wal; fi &&
  rm -f $db/notes.db-shm && echo junk >$db/notes.db && systemctl reset-failed notesd &&
  systemctl start notesd" >/dev/null 2>&1 || true
until_true 40 sh -c "[ \"\$(nsenter -t $init_pid -m -p systemctl show notesd -p ActiveState --value)\" = failed ]" ||
  fail "still restarting: $(show ActiveState), NRestarts=$(show NRestarts)"
# The journal may take a moment to show the last start's line: wait for five
# (three seconds more, in which a sixth start would show), then count.
refused_starts() { in_box journalctl -u notesd --no-pager 2>/dev/null | grep -c 'is not an SQLite database' || true; }
five_refused() { (($(refused_starts) >= 5)); }
until_true 30 five_refused || true
sleep 3
expect_eq "state after the start limit" failed "$(show ActiveState)"
expect_eq "starts before giving up" 5 "$(refused_starts)"

# The localhost drop-in: an address of this host other than loopback is
# answered without it and dropped with it.
in_box sh -c "mv -f $db/good.db $db/notes.db &&
  if [ -e $db/good.db-wal ]; then mv $db/good.db-wal $db/notes.db-wal; fi &&
  systemctl reset-failed notesd && systemctl start notesd"
in_box ip addr add 192.0.2.1/32 dev lo
until_true 15 active || fail "not serving after reset-failed"
# The new address may take a moment to be reachable on a loaded machine.
answers_there() { [[ "$(request 'http://192.0.2.1:3000/get?user=ann')" == "[[\"$id\",\"hello\"]]" ]]; }
until_true 15 answers_there || true
expect_eq "without the drop-in, 192.0.2.1" "[[\"$id\",\"hello\"]]" \
  "$(request 'http://192.0.2.1:3000/get?user=ann')"
in_box sh -c 'mkdir -p /etc/systemd/system/notesd.service.d /etc/systemd/system/notesd.socket.d &&
  cp /usr/share/doc/notesd/examples/localhost-only.conf /etc/systemd/system/notesd.service.d/ &&
  cp /usr/share/doc/notesd/examples/localhost-only-socket.conf \
    /etc/systemd/system/notesd.socket.d/localhost-only.conf &&
  systemctl daemon-reload && systemctl restart notesd.socket notesd'
until_true 15 active || fail "not serving with the drop-in"
expect_eq "with the drop-in, localhost" "[[\"$id\",\"hello\"]]" "$(request 'localhost:3000/get?user=ann')"
expect_eq "with the drop-in, 192.0.2.1" "" "$(in_box curl -sS --max-time 2 'http://192.0.2.1:3000/get?user=ann' 2>/dev/null)"

# Litestream beside it, from the package's examples: notes written, both
# units killed with SIGKILL, the database and everything beside it lost,
# the file restored from the replica: every note acknowledged more than 1 s
# before the kill is there, and notesd serves from it again.
litestream_bin=/opt/notesd/litestream-0.3.13/litestream
if [[ ! -x $litestream_bin ]]; then
  echo "skipped: the replica checks (Litestream 0.3.13 is not installed: bash scripts/deps.sh --shards)"
else
  in_box sh -c 'mkdir -p /etc/notesd && cp /usr/share/doc/notesd/examples/litestream.yml /etc/notesd/ &&
    cp /usr/share/doc/notesd/examples/notesd-litestream.service /etc/systemd/system/ &&
    systemctl daemon-reload && systemctl enable --now notesd-litestream' >"$scratch/ls.log" 2>&1 ||
    fail "notesd-litestream did not start: $(cat "$scratch/ls.log")"
  replica=/var/lib/private/notesd-replica/notes
  until_true 30 in_box sh -c "ls $replica/generations/*/snapshots/* >/dev/null 2>&1" ||
    fail "no snapshot in the replica: $(in_box journalctl -u notesd-litestream --no-pager 2>&1 | tail -5)"
  stops() { in_box journalctl -u notesd --no-pager 2>/dev/null | grep -c 'removed or replaced' || true; }
  stops_before=$(stops)
  # One writer in the box, each acknowledged note with the time its id came.
  in_box sh -c 'i=0; while [ $i -lt 100000 ]; do i=$((i + 1));
    id=$(curl -sS --max-time 5 "localhost:3000/new?user=replica&data=n$i" 2>/dev/null) || exit 0
    [ ${#id} -eq 36 ] && echo "$(date +%s.%N) n$i"; done' >"$scratch/acked" 2>/dev/null &
  writer=$!
  sleep 4
  kill_at=$(in_box date +%s.%N)
  # Litestream's checkpoints and writes beside the service's are SQLite's:
  # none of them may pass for a replaced file.
  expect_eq "fatal stops beside Litestream" "$stops_before" "$(stops)"
  # A unit the socket has just started again may refuse the signal for a
  # process that is already gone; the stop below ends whatever is left.
  in_box systemctl kill -s KILL notesd.service notesd-litestream.service || true
  # The socket too, as the README's restore says: the writer's next
  # connection would otherwise start the service again on the file being
  # restored.
  in_box systemctl stop notesd.socket notesd-litestream.service notesd.service
  kill "$writer" 2>/dev/null || true
  wait "$writer" 2>/dev/null || true
  in_box sh -c "rm -rf $db/notes.db $db/notes.db-wal $db/notes.db-shm $db/.notes.db-litestream"
  in_box "$litestream_bin" restore -config /etc/notesd/litestream.yml -o "$db/notes.db" \
    /var/lib/notesd/db/notes.db >"$scratch/restore.log" 2>&1 ||
    fail "litestream restore: $(cat "$scratch/restore.log")"
  in_box chown --reference="$db" "$db/notes.db"
  expect_eq "restored integrity" ok "$(in_box sqlite3 "$db/notes.db" 'PRAGMA integrity_check')"
  in_box sqlite3 "$db/notes.db" "SELECT data FROM notes WHERE user = 'replica'" | sort >"$scratch/restored"
  awk -v k="$kill_at" '$1 < k - 1 { print $2 }' "$scratch/acked" | sort >"$scratch/before"
  acked=$(wc -l <"$scratch/acked")
  missing=$(comm -23 "$scratch/before" "$scratch/restored" | wc -l)
  expect_eq "notes acknowledged over 1 s before the kill, missing after the restore" 0 "$missing"
  # What was lost: the newest restored note against the kill.
  newest=$(awk 'NR == FNR { have[$1] = 1; next } ($2 in have) { t = $1 } END { print t }' \
    "$scratch/restored" "$scratch/acked")
  lost=$(awk -v k="$kill_at" -v t="${newest:-0}" 'BEGIN { printf "%.2f", k - t }')
  echo "replica: $acked notes acknowledged in 4 s, $(wc -l <"$scratch/before") of them over 1 s" \
    "before the kill, $missing missing; the newest restored one was acknowledged $lost s before the kill"
  ((acked > 0)) || fail "no note was acknowledged while Litestream ran"
  in_box systemctl start notesd.socket notesd.service notesd-litestream.service
  until_true 15 active || fail "not serving from the restored file: $(in_box journalctl -u notesd --no-pager 2>&1 | tail -3)"
  in_box systemctl disable --now notesd-litestream.service >/dev/null 2>&1 || true
fi

# Removal stops and masks it and keeps the notes; the purge removes them.
in_box dpkg -r notesd >"$scratch/dpkg.log" 2>&1 || fail "dpkg -r: $(cat "$scratch/dpkg.log")"
expect_eq "after removal" "inactive masked" \
  "$(in_box systemctl is-active notesd 2>&1) $(in_box systemctl is-enabled notesd 2>&1)"
in_box test -s "$db/notes.db" || fail "the removal took the notes"
in_box dpkg -P notesd >"$scratch/dpkg.log" 2>&1 || fail "dpkg -P: $(cat "$scratch/dpkg.log")"
grep -q 'removing /var/lib/notesd' "$scratch/dpkg.log" || fail "the purge did not say what it removes"
in_box test ! -e /var/lib/notesd -a ! -e "$db" || fail "the purge left the notes"

# The services the test command installs only for the tests: enabled (and
# nginx started, where its configuration lets it) as a package's scripts
# would leave them, then left disabled and stopped by the script deps.sh
# runs after such an install.
in_box sh -c 'for unit in ssh.service ssh.socket haproxy.service nginx.service; do
    rm -f /etc/systemd/system/$unit; done; systemctl daemon-reload &&
  systemctl enable --quiet ssh.service haproxy.service nginx.service' >/dev/null 2>&1 ||
  fail "enabling the test services in the container"
in_box systemctl start nginx.service >/dev/null 2>&1 || true
in_box bash /root/test_services.sh openssh-server haproxy nginx || fail "test_services.sh"
for unit in ssh.service ssh.socket haproxy.service nginx.service; do
  expect_eq "$unit after test_services.sh" "disabled inactive" \
    "$(in_box systemctl is-enabled "$unit" 2>&1) $(in_box systemctl is-active "$unit" 2>&1)"
done
expect_eq "start links after test_services.sh" "" \
  "$(in_box sh -c 'ls /etc/rc[2-5].d/ | grep -E "^S[0-9]+(ssh|haproxy|nginx)$"' 2>&1)"

kill -KILL "$init_pid"
wait "$boot_pid" 2>/dev/null || true
init_pid="" boot_pid=""
expect_eq "this machine's /dev and kernel settings" "$host_before" "$(host_state)"
if ((failures > 0)); then echo "$failures check(s) failed" >&2; exit 1; fi
echo "all checks passed (exposure $score under the running systemd; across the restarts: $restart_counts)"
