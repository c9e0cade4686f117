#!/usr/bin/env bash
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

echo "== building"
cmake -S . -B build >/dev/null
cmake --build build -j "$(nproc)" --target zarn_cli >/dev/null
zarn=$PWD/build/tools/zarn

prefix=zarn-demo-
run=$prefix$$
switch=$run-switch
work=$(mktemp -d)
namespaces=()
recv_pid=

remove_namespace() {
  local pid
  for pid in $(ip netns pids "$1" 2>/dev/null); do kill -9 "$pid" 2>/dev/null || true; done
  ip netns del "$1" 2>/dev/null || true
}
cleanup() {
  [ -n "$recv_pid" ] && kill "$recv_pid" 2>/dev/null
  for ns in "${namespaces[@]}"; do remove_namespace "$ns"; done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Namespaces of an earlier demo that was killed (its pid is gone).
for ns in $(ip netns list | awk '{print $1}' | grep "^$prefix" || true); do
  owner=${ns#"$prefix"}
  kill -0 "${owner%%-*}" 2>/dev/null || remove_namespace "$ns"
done

echo "== two hosts on a private bridge: desk 10.231.0.11, laptop 10.231.0.12"
namespaces+=("$switch")
ip netns add "$switch"
ip -n "$switch" link set lo up
ip -n "$switch" link add br0 type bridge stp_state 0
ip -n "$switch" link set br0 up
add_host() {  # NAME ADDRESS SWITCH_PORT
  local ns=$run-$1
  namespaces+=("$ns")
  ip netns add "$ns"
  ip -n "$switch" link add "$3" type veth peer name eth0 netns "$ns"
  ip -n "$switch" link set "$3" master br0 up
  ip -n "$ns" link set lo up
  ip -n "$ns" addr add "$2/16" dev eth0
  ip -n "$ns" link set eth0 up
  ip -n "$ns" route add default dev eth0
}
add_host desk 10.231.0.11 p1
add_host laptop 10.231.0.12 p2

# on HOST CMD...: runs CMD on HOST, whose device name is HOST.
on() {
  local host=$1
  shift
  exec ip netns exec "$run-$host" unshare --uts sh -c 'hostname "$0" && exec "$@"' "$host" "$@"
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

echo "== laptop: zarn send 10.231.0.11 holiday-photos.tar"
(cd "$work" && on laptop "$zarn" send 10.231.0.11 holiday-photos.tar)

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
