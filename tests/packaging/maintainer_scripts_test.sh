# The package's maintainer scripts do what dh_installsystemd's would:
#  - installed with dpkg --root into a scratch root (the scripts run outside
#    it, with DPKG_ROOT set), the files land where Debian expects, the unit
#    is enabled in that root, an upgrade keeps an operator's disable, a
#    removal keeps /var/lib/notesd and masks the unit, a purge removes both
#    and says so; and this machine's systemd is never called;
#  - run where systemd runs (in a private mount namespace whose /run says so
#    and whose /var/lib is a scratch one), each script calls systemctl and
#    the helpers as it should, recorded by stubs first in PATH.
# Needs root (dpkg --root, unshare -m); skipped otherwise.
source "$(dirname "$0")/common.sh" "$@"
[[ $(id -u) -eq 0 ]] || skip "needs root (dpkg --root, a mount namespace)"
command -v dpkg-deb >/dev/null && command -v deb-systemd-helper >/dev/null ||
  skip "dpkg-deb or deb-systemd-helper (init-system-helpers) is not installed"

cpack -G DEB -B "$scratch/out" --config "$build_dir/CPackConfig.cmake" >"$scratch/cpack.log" 2>&1 ||
  { cat "$scratch/cpack.log" >&2; fail "cpack failed"; finish; }
deb=$(echo "$scratch"/out/*.deb)

# Stubs that record each call as one line "name arguments" and succeed.
mkdir -p "$scratch/stubs"
calls="$scratch/calls"
: >"$calls"
for tool in systemctl deb-systemd-invoke; do
  printf '#!/bin/sh\necho "%s $*" >>%q\n' "$tool" "$calls" >"$scratch/stubs/$tool"
  chmod +x "$scratch/stubs/$tool"
done
stub_path="$scratch/stubs:$PATH"

# ---- dpkg --root ------------------------------------------------------------
root="$scratch/root"
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
: >"$root/var/lib/dpkg/status"
: >"$root/var/lib/dpkg/available"
# The root holds no libraries, so dependencies are not checked there.
in_root() {
  PATH="$stub_path" dpkg --root="$root" --force-script-chrootless --force-depends \
    --log="$scratch/dpkg.log" "$@" >"$scratch/dpkg.out" 2>&1 ||
    { cat "$scratch/dpkg.out" >&2; fail "dpkg $*"; }
}
wants="$root/etc/systemd/system/multi-user.target.wants/notesd.service"
mask="$root/etc/systemd/system/notesd.service"
socket_wants="$root/etc/systemd/system/sockets.target.wants/notesd.socket"
socket_mask="$root/etc/systemd/system/notesd.socket"
status() { dpkg-query --root="$root" -W -f='${Status}' notesd 2>/dev/null || true; }

in_root -i "$deb"
expect_eq "status after install" "install ok installed" "$(status)"
for file in usr/bin/notesd usr/bin/notesd-init-db usr/share/notesd/schema.sql \
  usr/lib/systemd/system/notesd.service usr/lib/systemd/system/notesd.socket \
  usr/share/man/man8/notesd.8.gz \
  usr/share/man/man8/notesd-init-db.8.gz usr/share/doc/notesd/copyright \
  usr/share/doc/notesd/changelog.Debian.gz usr/share/doc/notesd/examples/localhost-only.conf; do
  [[ -f "$root/$file" ]] || fail "install: no /$file"
done
[[ -L "$wants" ]] || fail "install: the unit is not enabled in the root"
[[ -L "$socket_wants" ]] || fail "install: the socket is not enabled in the root"
[[ ! -e "$mask" && ! -L "$mask" ]] || fail "install: the unit is masked"

# The service's state, as systemd makes it for DynamicUser= and StateDirectory=.
mkdir -p "$root/var/lib/private/notesd/db"
printf 'notes' >"$root/var/lib/private/notesd/db/notes.db"
ln -s private/notesd "$root/var/lib/notesd"

# An upgrade (the same version again: postinst configure <old version>).
in_root -i "$deb"
expect_eq "status after upgrade" "install ok installed" "$(status)"
[[ -L "$wants" ]] || fail "upgrade: the unit is no longer enabled"
# An operator's disable (as the helper records it) survives the next upgrade.
DPKG_ROOT="$root" DPKG_MAINTSCRIPT_PACKAGE=notesd deb-systemd-helper disable notesd.service >/dev/null
[[ ! -L "$wants" ]] || fail "deb-systemd-helper disable left the unit enabled"
in_root -i "$deb"
[[ ! -L "$wants" ]] || fail "upgrade: an operator's disable was undone"
DPKG_ROOT="$root" DPKG_MAINTSCRIPT_PACKAGE=notesd deb-systemd-helper enable notesd.service >/dev/null

in_root -r notesd
expect_eq "status after removal" "deinstall ok config-files" "$(status)"
[[ ! -e "$root/usr/bin/notesd" ]] || fail "remove: /usr/bin/notesd is still there"
expect_eq "remove: the notes" "notes" "$(cat "$root/var/lib/notesd/db/notes.db" 2>&1)"
expect_eq "remove: the mask" /dev/null "$(readlink "$mask")"
expect_eq "remove: the socket's mask" /dev/null "$(readlink "$socket_mask")"
[[ ! -s "$scratch/dpkg.out" ]] || ! grep -q removing "$scratch/dpkg.out" || fail "remove said it removes state"

in_root -P notesd
expect_eq "status after purge" "" "$(status)"
[[ ! -e "$root/var/lib/notesd" && ! -L "$root/var/lib/notesd" ]] || fail "purge: /var/lib/notesd is still there"
[[ ! -e "$root/var/lib/private/notesd" ]] || fail "purge: /var/lib/private/notesd is still there"
grep -q "removing /var/lib/notesd" "$scratch/dpkg.out" || fail "purge did not say what it removes"
[[ ! -e "$mask" && ! -L "$mask" && ! -L "$wants" ]] || fail "purge: enablement or mask left"
[[ ! -e "$socket_mask" && ! -L "$socket_mask" && ! -L "$socket_wants" ]] ||
  fail "purge: the socket's enablement or mask left"
# Into another root, the running system's systemd is never called.
expect_eq "systemctl calls for another root" "" "$(cat "$calls")"

# ---- where systemd runs -----------------------------------------------------
dpkg-deb -e "$deb" "$scratch/control"
printf '#!/bin/sh\necho "deb-systemd-helper $*" >>%q\n' "$calls" >"$scratch/stubs/deb-systemd-helper"
chmod +x "$scratch/stubs/deb-systemd-helper"
# run_script SCRIPT ARGS...: its calls, one a line, and what it printed.
run_script() {
  : >"$calls"
  unshare -m --propagation private sh -c '
    mount -t tmpfs tmpfs /run && mkdir -p /run/systemd/system &&
    mount -t tmpfs tmpfs /var/lib && mkdir -p /var/lib/private/notesd/db &&
    ln -s private/notesd /var/lib/notesd && : >/var/lib/notesd/db/notes.db &&
    "$@" && if [ -e /var/lib/notesd ]; then echo "state kept"; fi' sh \
    env -u DPKG_ROOT PATH="$stub_path" "$scratch/control/$1" "${@:2}" >"$scratch/script.out" 2>&1 ||
    fail "$*: exit status $?: $(cat "$scratch/script.out")"
  cat "$calls" "$scratch/script.out"
}
unit=notesd.service
socket=notesd.socket
enable_both="deb-systemd-helper unmask $socket
deb-systemd-helper --quiet was-enabled $socket
deb-systemd-helper enable $socket
deb-systemd-helper unmask $unit
deb-systemd-helper --quiet was-enabled $unit
deb-systemd-helper enable $unit
systemctl --system daemon-reload"
expect_eq "postinst configure (install)" "$enable_both
deb-systemd-invoke start $socket $unit
state kept" "$(run_script postinst configure)"
# On an upgrade the socket stays open and only the service restarts.
expect_eq "postinst configure (upgrade)" "$enable_both
deb-systemd-invoke restart $unit
state kept" "$(run_script postinst configure 0.1.0-1)"
expect_eq "prerm upgrade" "state kept" "$(run_script prerm upgrade 0.1.0-1)"
expect_eq "prerm remove" "deb-systemd-invoke stop $socket $unit
state kept" "$(run_script prerm remove)"
expect_eq "postrm upgrade" "systemctl --system daemon-reload
state kept" "$(run_script postrm upgrade 0.1.0-1)"
expect_eq "postrm remove" "systemctl --system daemon-reload
deb-systemd-helper mask $socket
deb-systemd-helper mask $unit
state kept" "$(run_script postrm remove)"
expect_eq "postrm purge" "systemctl --system daemon-reload
deb-systemd-helper purge $socket
deb-systemd-helper unmask $socket
deb-systemd-helper purge $unit
deb-systemd-helper unmask $unit
notesd: removing /var/lib/notesd (the notes database and everything else in it)
notesd: removing /var/lib/private/notesd (the notes database and everything else in it)" \
  "$(run_script postrm purge)"

finish
