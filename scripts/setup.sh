#!/usr/bin/env bash
# Installs what building and testing hollowmere_agi needs on Debian 12, then
# configures and builds it into build/. Safe to run again: it installs only
# what is missing and rebuilds only what changed.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  build-essential cmake pkg-config
  libcurl4-openssl-dev libboost-url1.81-dev zlib1g-dev
  libgtest-dev libgmock-dev
  python3 python3-pytest openssl ca-certificates iproute2 curl util-linux mount
  dpkg-dev groff-base libssl-dev libnghttp2-dev libsystemd-dev systemd
  nginx-light tinyproxy microsocks
)

bash scripts/install_packages.sh "${packages[@]}"

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j"$(nproc)"
