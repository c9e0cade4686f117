#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# A real transfer between two simulated hosts on this machine: "desk" runs
# `zarn recv --yes`, "laptop" lists its peers and sends a generated file to
# desk, and the stored copy is compared with the original.
#
# The hosts are network namespaces joined by a bridge that lives in a
# namespace of its own, so no packet (discovery broadcasts included) reaches
# the machine's real network. Needs root; everything is removed on exit.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh

if [ "$(id -u)" -ne 0 ]; then
  echo "demo: simulated hosts need root (network namespaces); run it as root" >&2
  exit 1
fi
# The hosts come from scripts/netlab.sh, the helper the tests use too.
netlab=$PWD/scripts/netlab.sh
if ! why=$("$netlab" check); then
  echo "demo: $why" >&2
  exit 1
fi

echo "== building"
cmake -S . -B build >/dev/null
cmake --build build -j "$(nproc)" --target zarn_cli >/dev/null
zarn=$PWD/build/tools/zarn

work=$(mktemp -d)
lab=
recv_pid=

cleanup() {
  [ -n "$recv_pid" ] && kill "$recv_pid" 2>/dev/null
  [ -z "$lab" ] || "$netlab" down "$lab"
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

echo "== two hosts on a private bridge: desk 10.231.0.11, laptop 10.231.0.12"
lab=$("$netlab" up $$ demo 2)
declare -A host_index=([desk]=1 [laptop]=2)

# on HOST CMD...: runs CMD on HOST, whose device name is HOST, with a key
# of its own.
on() {
  local host=$1
  shift
  exec "$netlab" exec --hostname "$host" "$lab" "${host_index[$host]}" env XDG_CONFIG_HOME="$work/config-$host" "$@"
}

mkdir "$work/inbox"
head -c 50000000 /dev/urandom >"$work/holiday-photos.tar"

echo "== desk: zarn recv --yes --dir $work/inbox"
(on desk "$zarn" recv --yes --dir "$work/inbox") </dev/null >"$work/recv.out" 2>"$work/recv.err" &
recv_pid=$!
for _ in $(seq 50); do grep -q "receiving on port" "$work/recv.err" && break; sleep 0.1; done
sed 's/^/  desk: /' "$work/recv.err"

echo "== laptop: zarn peers"
(on laptop "$zarn" peers --seconds 2) | sed 's/^/  laptop: /'

echo "== laptop: zarn send --trust-new 10.231.0.11 holiday-photos.tar (first contact: desk's key is trusted)"
(cd "$work" && on laptop "$zarn" send --trust-new 10.231.0.11 holiday-photos.tar)

for _ in $(seq 100); do grep -q "^received #1: " "$work/recv.out" && break; sleep 0.1; done
kill -INT "$recv_pid"
wait "$recv_pid" || true
recv_pid=
echo "== desk's report"
sed 's/^/  desk: /' "$work/recv.out"

echo "== checking the stored copy"
stored=$work/inbox/holiday-photos.tar
cmp "$work/holiday-photos.tar" "$stored"
sha256sum "$work/holiday-photos.tar" "$stored" | sed "s|$work/||; s/^/  /"
echo "demo: the file arrived intact ($(stat -c %s "$stored") bytes)"
