#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the Debian packages that building, testing and the demonstration
# need, when some are missing. Needs root (or sudo) only when it installs.
#   scripts/deps.sh            the project's packages
#   scripts/deps.sh PKG...     these packages instead
set -euo pipefail

default_packages=(
  cmake g++ make pkg-config        # build
  libssl-dev                       # the library's secure transfers (OpenSSL 3)
  libarchive-dev                   # the zarn program's folders (optional: the library never uses it)
  libgtest-dev libgmock-dev        # tests
  libxxhash-dev                    # reference XXH64, an oracle in tests and benchmarks
  libbenchmark-dev socat           # benchmarks (socat: a baseline of the transfer benchmark)
  iproute2 util-linux nftables     # simulated hosts: namespaces, bridges, packet loss
  man-db groff-base                # the manual pages rendered in a test (skipped without)
)
if [ $# -gt 0 ]; then packages=("$@"); else packages=("${default_packages[@]}"); fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "installing: ${missing[*]}"
sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
