#!/usr/bin/env bash
# Leaves the services of packages that scripts/deps.sh installed only for
# the tests (sshd, HAProxy, nginx) as if they were never installed: no unit
# enabled, no start link in /etc/rc?.d, nothing running. The tests start
# them themselves, in network namespaces of their own.
#   bash scripts/test_services.sh PACKAGE...
# Fails, naming it, when a unit is still enabled afterwards.
set -euo pipefail

declare -A units=([openssh-server]="ssh.service ssh.socket" [haproxy]=haproxy.service
  [nginx]=nginx.service)
status=0
for package in "$@"; do
  for unit in ${units[$package]:-}; do
    name=${unit%.*}
    if command -v systemctl >/dev/null; then
      # Also turns the SysV start links into stop links (systemd-sysv-install).
      systemctl disable --quiet "$unit" 2>/dev/null || true
      if [[ -d /run/systemd/system ]]; then systemctl stop "$unit" 2>/dev/null || true; fi
      state=$(systemctl is-enabled "$unit" 2>/dev/null || true)
      case $state in
        enabled*)
          echo "test_services: $unit is still $state" >&2
          status=1
          ;;
      esac
    elif [[ -x /etc/init.d/$name ]]; then
      update-rc.d "$name" disable >/dev/null 2>&1 || true
    fi
    if [[ $unit == *.service ]] && compgen -G "/etc/rc[2-5].d/S*$name" >/dev/null; then
      echo "test_services: $name still starts at boot: $(ls /etc/rc[2-5].d/S*"$name")" >&2
      status=1
    fi
  done
done
exit $status
