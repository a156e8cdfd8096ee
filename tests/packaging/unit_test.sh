# systemd-analyze verify reports nothing on the unit as the package ships
# it. The check runs against a scratch root holding the installed tree and
# this machine's system units, so the programs the unit names exist there.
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

if ! report=$(systemd-analyze verify --root="$root" "$unit" 2>&1) || [[ -n "$report" ]]; then
  fail "systemd-analyze verify: $report"
fi

# The checker must see faults: a unit whose program is missing fails.
rm "$root/usr/bin/notesd"
if report=$(systemd-analyze verify --root="$root" "$unit" 2>&1) && [[ -z "$report" ]]; then
  fail "systemd-analyze verify passed a unit whose program is missing"
fi

# The database the service opens is db/notes.db under its working
# directory: the helper must prepare that same directory.
workdir=$(sed -n 's/^WorkingDirectory=//p' "$root$unit")
expect_eq "init helper directory" "ExecStartPre=/usr/bin/notesd-init-db $workdir" \
  "$(grep '^ExecStartPre=' "$root$unit")"

finish
