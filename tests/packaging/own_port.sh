# shellcheck shell=bash
# Sourced first by the tests that start the service on port 3000, before
# common.sh: the test re-runs itself in a network namespace of its own
# (loopback only), so it can never reach a service running on the machine.
# Where it may not make one (not root, no unshare or ip), it checks the port
# and stops rather than talk to another process.
if [[ -z "${NOTESD_OWN_NETNS:-}" ]] && command -v ip >/dev/null && unshare -n true 2>/dev/null; then
  exec unshare -n env NOTESD_OWN_NETNS=1 bash "$0" "$@"
fi
if [[ -n "${NOTESD_OWN_NETNS:-}" ]]; then
  ip link set lo up || exit 1
elif (exec 3<>/dev/tcp/127.0.0.1/3000) 2>/dev/null || (exec 3<>/dev/tcp/::1/3000) 2>/dev/null; then
  echo "port 3000 is in use by another process; stop it or run the tests as root" >&2
  exit 1
fi
