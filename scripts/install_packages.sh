#!/usr/bin/env bash
# usage: install_packages.sh PACKAGE...
# Installs those of Debian's packages that are missing; nothing when all are
# there, so a machine that has them needs no package lists at all.
set -euo pipefail
missing=()
for p in "$@"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
((${#missing[@]})) || exit 0
export DEBIAN_FRONTEND=noninteractive
# Some machines carry extra package sources that can't be reached; the
# install below fails loudly if Debian's own lists are the ones missing.
apt-get update || true
# Servers installed for the tests (nginx, tinyproxy) must not start as
# services: the tests start their own, on addresses of their own.
policy=/usr/sbin/policy-rc.d
if [[ ! -e $policy ]]; then
  printf '#!/bin/sh\nexit 101\n' >"$policy"
  chmod +x "$policy"
  trap 'rm -f "$policy"' EXIT
fi
apt-get install -y --no-install-recommends "${missing[@]}"
