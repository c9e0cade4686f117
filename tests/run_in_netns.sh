#!/bin/sh
# SPDX-License-Identifier: MIT
# Runs a test inside a private network namespace with loopback alone, so that
# discovery's broadcasts never leave the machine. As root a network namespace
# is enough; other users get a user namespace with it.
#
# Where namespaces are refused (a package builder's chroot, a container
# without the privilege, user namespaces turned off), the test cannot run
# safely: it is skipped with exit status 77.
set -e
if [ "$(id -u)" = 0 ]; then
  flags=--net
else
  flags="--map-root-user --net"
fi
# shellcheck disable=SC2086  # $flags holds one or two options
if ! why=$(unshare $flags sh -c 'ip link set lo up' 2>&1); then
  echo "skipped: cannot make a private network namespace here: $why"
  exit 77
fi
# shellcheck disable=SC2086
exec unshare $flags sh -c 'ip link set lo up && exec "$@"' sh "$@"
