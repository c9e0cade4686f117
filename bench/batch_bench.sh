#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Many files in one batch: `zarn send` of 1000 files of 4 KiB and of 100 files
# of 1 MiB to `zarn recv --yes`, against `tar c | socat` into `socat | tar x`
# of the same files followed by a flush of the target file system, measured in
# the same run. zarn flushes every file before it answers ACK, so the
# baseline's time includes its flush too.
#
#   bash bench/batch_bench.sh ZARN [--runs N] [--quick] [--plain] [--floor SMALLFILE_BENCH]
#                             [--cases "COUNTxKIB ..."]
#
# The files go securely (each end with an identity of its own in the work
# directory, the sender trusting the receiver's new key), or with --plain
# over the plain protocol. The work directory (sources and outputs) is made
# under BENCH_DIR (default TMPDIR or /tmp): BENCH_DIR=/dev/shm measures into
# a tmpfs, where the flushes cost nothing.
#
# Runs in a private network namespace of its own (loopback only). Prints one
# line per case: the median time of each method, files per second, the
# ratio zarn/tar of the medians (files per second of zarn over those of tar)
# and the median of the ratios run by run (each run's zarn beside the tar run
# right before it), with their range. --cases lists the cases (default
# "1000x4 100x1024": 1000 files of 4 KiB, 100 of 1 MiB). With --floor, each run also times the floor that the
# flushes set on this file system (smallfile_bench --role floor: 8 threads,
# 8 files at once as zarn keeps them, making the same number of new files
# durable as the receiver does, no network) and prints it as a third line.
set -euo pipefail
if [ -z "${ZARN_BATCH_BENCH_NETNS:-}" ]; then
  export ZARN_BATCH_BENCH_NETNS=1
  exec unshare -n sh -c 'ip link set lo up && exec bash "$0" "$@"' "$0" "$@"
fi

zarn=$(readlink -f "$1"); shift
runs=3 quick=0 floor="" how=(--trust-new) cases="1000x4 100x1024"
while [ $# -gt 0 ]; do
  case "$1" in
    --runs) runs="$2"; shift 2 ;;
    --quick) quick=1; shift ;;
    --plain) how=(--plain); shift ;;
    --floor) floor=$(readlink -f "$2"); shift 2 ;;
    --cases) cases="$2"; shift 2 ;;
    *) echo "usage: bash bench/batch_bench.sh ZARN [--runs N] [--quick] [--plain] [--floor SMALLFILE_BENCH] [--cases \"COUNTxKIB ...\"]" >&2; exit 2 ;;
  esac
done
command -v socat >/dev/null || { echo "batch_bench: needs socat" >&2; exit 1; }

work=$(mktemp -d "${BENCH_DIR:-${TMPDIR:-/tmp}}/zarn-batch-XXXXXX")
recv_pid=""
cleanup() {
  [ -n "$recv_pid" ] && kill "$recv_pid" 2>/dev/null && wait "$recv_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
port=24100
# zarn's receiver listens on this one port in every run: from the first run
# on (an untimed one below), the sender knows its key under that address and
# makes no handshake of its own before the batch, as a send to a receiver
# sent to before goes. (A new address each run would cost a probe each.)
zarn_port=24099

now() { date +%s.%N; }
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# make_files DIR COUNT KIB
make_files() {
  mkdir -p "$1"
  head -c $(( $2 * $3 * 1024 )) /dev/urandom | split -a 4 -d -b $(( $3 * 1024 )) - "$1/f"
}

# zarn_once SRC OUT: seconds for one batch, from the start of `zarn send` to
# its exit (every file confirmed).
zarn_once() {
  local src=$1 out=$2 log=$work/recv.log
  rm -rf "$out"; mkdir -p "$out"
  "$zarn" recv --yes --quiet --identity "$work/id-recv" --port "$zarn_port" --dir "$out" >"$log" 2>&1 &
  recv_pid=$!
  for _ in $(seq 100); do grep -q "receiving on port" "$log" && break; sleep 0.05; done
  local t0 t1
  t0=$(now)
  ( cd "$src" && "$zarn" send --quiet --identity "$work/id-send" "${how[@]}" "127.0.0.1:$zarn_port" f* >/dev/null )
  t1=$(now)
  kill "$recv_pid"; wait "$recv_pid" || true; recv_pid=""
  local n; n=$(find "$out" -type f | wc -l)
  [ "$n" = "$(find "$src" -type f | wc -l)" ] || { echo "zarn stored $n files" >&2; exit 1; }
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.6f\n", b - a }'
}

# tar_once SRC OUT: seconds for tar c | socat -> socat | tar x, then a flush
# of the file system that holds OUT.
tar_once() {
  local src=$1 out=$2
  port=$((port + 1))
  rm -rf "$out"; mkdir -p "$out"
  ( socat -u "TCP-LISTEN:$port,reuseaddr" - | tar x -C "$out" ) &
  local rx=$!
  for _ in $(seq 100); do ss -ltn 2>/dev/null | grep -q ":$port " && break; sleep 0.02; done
  local t0 t1
  t0=$(now)
  tar c -C "$src" . | socat -u - "TCP:127.0.0.1:$port"
  wait "$rx"
  sync -f "$out"
  t1=$(now)
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.6f\n", b - a }'
}

# floor_once COUNT KIB OUT: seconds the flushes alone take for COUNT new
# files of KIB KiB, 8 at once, in OUT.
floor_once() {
  rm -rf "$3"; mkdir -p "$3"
  "$floor" --role floor --out "$3" --files "$1" --size "$(( $2 * 1024 ))" |
    awk -v n="$1" '$1 == "floor" { printf "%.6f\n", n / $2 }'
}

# case LABEL COUNT KIB
bench_case() {
  local label=$1 count=$2 kib=$3 src=$work/src-$1
  make_files "$src" "$count" "$kib"
  local zs=() ts=() fs=() rs=()
  for _ in $(seq "$runs"); do
    local t1 z1
    t1=$(tar_once "$src" "$work/out-tar")
    z1=$(zarn_once "$src" "$work/out-zarn")
    ts+=("$t1") zs+=("$z1")
    rs+=("$(awk -v t="$t1" -v z="$z1" 'BEGIN { printf "%.6f\n", t / z }')")
    [ -n "$floor" ] && fs+=("$(floor_once "$count" "$kib" "$work/out-floor")")
  done
  local z t r rmin rmax
  z=$(printf '%s\n' "${zs[@]}" | median)
  t=$(printf '%s\n' "${ts[@]}" | median)
  r=$(printf '%s\n' "${rs[@]}" | median)
  rmin=$(printf '%s\n' "${rs[@]}" | sort -g | head -1)
  rmax=$(printf '%s\n' "${rs[@]}" | sort -g | tail -1)
  awk -v l="$label" -v n="$count" -v z="$z" -v t="$t" -v r="$r" -v a="$rmin" -v b="$rmax" 'BEGIN {
    printf "batch %-10s zarn %7.3f s %8.0f files/s   tar|socat+sync %7.3f s %8.0f files/s   ratio zarn/tar: %.2fx   run by run %.2fx (%.2f to %.2f)\n",
      l, z, n / z, t, n / t, t / z, r, a, b }'
  if [ -n "$floor" ]; then
    local f; f=$(printf '%s\n' "${fs[@]}" | median)
    awk -v l="$label" -v n="$count" -v f="$f" -v t="$t" 'BEGIN {
      printf "floor %-10s flushes alone, 8 at once %7.3f s %8.0f files/s   ratio floor/tar: %.2fx\n",
        l, f, n / f, t / f }'
  fi
  rm -rf "$src" "$work/out-tar" "$work/out-zarn" "$work/out-floor"
}

# The untimed first run: the receiver's key recorded under its address.
make_files "$work/src-warm" 1 4
zarn_once "$work/src-warm" "$work/out-warm" >/dev/null
rm -rf "$work/src-warm" "$work/out-warm"

if [ "$quick" = 1 ]; then
  runs=1
  bench_case 20x4KiB 20 4
else
  for c in $cases; do
    count=${c%x*} kib=${c#*x}
    if [ "$kib" -ge 1024 ] && [ $(( kib % 1024 )) = 0 ]; then label="${count}x$(( kib / 1024 ))MiB"; else label="${count}x${kib}KiB"; fi
    bench_case "$label" "$count" "$kib"
  done
fi
