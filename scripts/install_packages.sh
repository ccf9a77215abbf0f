#!/usr/bin/env bash
# usage: install_packages.sh [-v] {PACKAGE | @LIST}...
#
# Installs those of Debian's packages that are missing; @LIST stands for the
# names in scripts/packages/LIST.txt. Nothing happens when all are there, so
# a machine that has them needs no package lists at all.
#
# What it promises the machine:
# - it waits for the package manager's lock (held by another apt run, often
#   the daily unattended upgrade) for at most $lock_wait seconds;
# - a failed "apt-get update" is reported; the install is then tried with
#   the package lists already there, and fails when they lack a package;
# - no service of a package it installs is started, nor left enabled at
#   boot unless it was enabled before; services the machine already had,
#   and the units the system's own packages enable without starting them,
#   are left as they were.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/step.sh
if [[ ${1:-} == -v ]]; then export VERBOSE=1; shift; fi

lock_wait=600
logs=build/logs

wanted=()
for name in "$@"; do
  if [[ $name == @* ]]; then
    mapfile -t -O "${#wanted[@]}" wanted < <(sed -e 's/#.*//' -e '/^[[:space:]]*$/d' \
      "scripts/packages/${name#@}.txt")
  else
    wanted+=("$name")
  fi
done
missing=()
for p in "${wanted[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
((${#missing[@]})) || exit 0
((EUID == 0)) || {
  echo "install_packages.sh: missing Debian packages: ${missing[*]}; install them as root" >&2
  exit 1
}
export DEBIAN_FRONTEND=noninteractive

# Runs an apt-get command, and again every 5 seconds while another process
# holds the package manager's lock, until $lock_wait seconds have passed.
# (apt-get's own DPkg::Lock::Timeout does not cover the lists that
# "apt-get update" writes.)
apt_when_unlocked() {
  local deadline=$((SECONDS + lock_wait)) attempt status
  attempt=$(mktemp)
  while :; do
    "$@" 2>&1 | tee "$attempt"
    status=${PIPESTATUS[0]}
    if ((status == 0)) || ! grep -q 'Could not get lock' "$attempt" || ((SECONDS >= deadline)); then
      rm -f "$attempt"
      return "$status"
    fi
    echo "waiting for the package manager's lock, at most $((deadline - SECONDS)) s more"
    sleep 5
  done
}

# Services started at boot: SysV start links and systemd units a target wants.
boot_services() {
  {
    find /etc/rc[2-5].d -name 'S*' -printf 'sysv %f\n' 2>/dev/null | sed 's/^sysv S[0-9]*/sysv /' || true
    find /etc/systemd/system -path '*.wants/*' -printf 'unit %f\n' 2>/dev/null || true
  } | sort -u
}

# Services installed now must not start (the tests start their own servers,
# on addresses of their own). The policy notes each one it keeps down (its
# first word that is no option): those are the servers. A machine's own
# policy is left to decide, and then nothing is noted.
policy=/usr/sbin/policy-rc.d
kept_down=$(mktemp)
trap 'rm -f "$kept_down"' EXIT
if [[ ! -e $policy ]]; then
  printf '#!/bin/sh\nfor a; do case $a in -*) ;; *) echo "$a" >>%s; break ;; esac; done\nexit 101\n' \
    "$kept_down" >"$policy"
  chmod +x "$policy"
  trap 'rm -f "$policy" "$kept_down"' EXIT
fi
enabled_before=$(boot_services)

echo "Missing Debian packages: ${missing[*]}" | fold -s -w 78
# apt-get update fails outright only for some faults; a source it could not
# fetch is a warning (W:) and exit status 0. Both are shown.
update_log=$logs/apt-update.log
if ! step "$update_log" "Updating the package lists" apt_when_unlocked apt-get update; then
  update_failed=1
elif grep -q '^[WE]: ' "$update_log"; then
  echo "    apt-get update could not fetch everything:"
  grep '^[WE]: ' "$update_log" | cut -c 1-160 | sed 's/^/    | /'
  update_failed=1
fi
((${update_failed:-0} == 0)) || echo "    carrying on with the package lists there are"
if ! step "$logs/apt-install.log" "Installing the missing packages" \
     apt_when_unlocked apt-get install -y --no-install-recommends "${missing[@]}"; then
  if ((${update_failed:-0})); then
    echo "The package lists could not be updated (see $update_log):" \
         "apt may not know these packages." >&2
  fi
  exit 1
fi

# ...nor come up at the next boot unless they did before: of the services
# new at boot, those the policy kept down. What else is new there came
# with the system's own packages (systemd's getty@tty1, remote-fs.target,
# logrotate's daily timer) and stays as they set it. update-rc.d disables
# an init script and, where systemd is installed, its unit of the same
# name; systemctl then takes the units without a script.
new_servers() {
  local name
  comm -13 <(echo "$enabled_before") <(boot_services) | sed -n "s/^$1 //p" | while read -r name; do
    [[ $1 == sysv || $name == *.service ]] || continue
    if sed 's/\.service$//' "$kept_down" | grep -qxF "${name%.service}"; then echo "$name"; fi
  done
}
# usage: disable_at_boot NAME COMMAND...
disable_at_boot() {
  local name=$1
  shift
  if "$@" >>"$logs/apt-install.log" 2>&1; then
    disabled+=("$name")
  else
    echo "    could not disable $name at boot: $* failed (see $logs/apt-install.log)" >&2
    exit 1
  fi
}
disabled=()
for name in $(new_servers sysv); do disable_at_boot "$name" update-rc.d "$name" disable; done
if command -v systemctl >/dev/null; then
  for unit in $(new_servers unit); do
    disable_at_boot "$unit" systemctl --root=/ --quiet disable "$unit"
  done
fi
if ((${#disabled[@]})); then
  echo "    disabled at boot again, as before the install: ${disabled[*]}"
fi
