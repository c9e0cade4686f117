#!/bin/sh
# Runs a test inside a private network namespace with loopback alone, so that
# discovery's broadcasts never leave the machine. As root a network namespace
# is enough; other users get a user namespace with it.
set -e
if [ "$(id -u)" = 0 ]; then
  exec unshare --net sh -c 'ip link set lo up && exec "$@"' sh "$@"
else
  exec unshare --map-root-user --net sh -c 'ip link set lo up && exec "$@"' sh "$@"
fi
