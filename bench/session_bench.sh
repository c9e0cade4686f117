#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The speed goals of many files and of one big file, each against its
# baseline measured in the same run, and one table of the figures against
# their goals at the end.
#
#   bash bench/session_bench.sh [--runs N] [--size 1g] [--pin2 A,B] [--pin1 A]
#                               [--cases "COUNTxKIB ..."] [--plain] [--quick]
#
# Many files: `zarn send` to `zarn recv --yes` (bench/batch_bench.sh: secure
# by default, as a batch goes; --plain for the plain protocol) against
# `tar c | socat` into `socat | tar x` followed by `sync -f` of the target
# file system, interleaved run by run, onto the disk (DISK_DIR, default
# /var/tmp) and into a tmpfs (TMPFS_DIR, default /dev/shm). zarn answers
# each file only once it is durable; tar's one flush at the end makes all of
# its files durable at once. Cases (--cases): 1000 and 10 000 files of 4 KiB
# and 100 files of 1 MiB.
#
# One big file (bench/transfer_bench.cc, --size, default 1 GiB): the
# library's plain transfer into a tmpfs against `socat -b 262144`, the two
# ends on two cores (--pin2, default 10,11) and on one core (--pin1, default
# 10), and onto the disk against socat into `dd conv=fdatasync` (two cores).
#
# BUILD_DIR (default build-bench) is the Release build it makes and uses.
# Each benchmark runs in private namespaces of its own (loopback only).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$root/build-bench}"
runs=5 size=1g pin2=10,11 pin1=10 cases="1000x4 10000x4 100x1024" how=() quick=0
while [ $# -gt 0 ]; do
  case "$1" in
    --runs) runs="$2"; shift 2 ;;
    --size) size="$2"; shift 2 ;;
    --pin2) pin2="$2"; shift 2 ;;
    --pin1) pin1="$2"; shift 2 ;;
    --cases) cases="$2"; shift 2 ;;
    --plain) how=(--plain); shift ;;
    --quick) quick=1; shift ;;
    *) echo "usage: bash bench/session_bench.sh [--runs N] [--size 1g] [--pin2 A,B] [--pin1 A] [--cases \"COUNTxKIB ...\"] [--plain] [--quick]" >&2
       exit 2 ;;
  esac
done
if [ "$quick" = 1 ]; then runs=1 size=8m cases="20x4 4x1024"; fi
disk_dir="${DISK_DIR:-/var/tmp}" tmpfs_dir="${TMPFS_DIR:-/dev/shm}"
[ "$(stat -f -c %T "$tmpfs_dir")" = tmpfs ] || { echo "session_bench: $tmpfs_dir is not a tmpfs (set TMPFS_DIR)" >&2; exit 1; }

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j"$(( $(nproc) < 6 ? $(nproc) : 6 ))" --target zarn_cli transfer_bench >/dev/null
out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT

echo "== machine: $(nproc --all) cores ($(nproc) usable here), $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), kernel $(uname -r), load $(cut -d' ' -f1-3 /proc/loadavg)"
disk_dev=$(df --output=source "$disk_dir" | tail -1)
journal=no
ls /proc/fs/jbd2 2>/dev/null | grep -q "^$(basename "$disk_dev")-" && journal=yes
echo "== disk: $disk_dir on $disk_dev ($(findmnt -n -o FSTYPE --target "$disk_dir"), journal: $journal); tmpfs: $tmpfs_dir"
for where in disk tmpfs; do
  dir=$disk_dir
  [ "$where" = tmpfs ] && dir=$tmpfs_dir
  echo
  echo "== many files, $where ($dir), $runs runs${how[*]:+, plain}"
  BENCH_DIR=$dir bash "$root/bench/batch_bench.sh" "$build/tools/zarn" --runs "$runs" --cases "$cases" "${how[@]}" |
    tee "$out/batch-$where"
done

big() {  # LABEL PIN METHODS
  echo
  echo "== one big file, $1 (pin $2)"
  "$build/bench/transfer_bench" --size "$size" --runs "$runs" --pin "$2" --methods "$3" | tee "$out/big-$1"
}
big tmpfs-2 "$pin2" zarn@tmpfs,socat@tmpfs
big tmpfs-1 "$pin1" zarn@tmpfs,socat@tmpfs
big disk-2 "$pin2" zarn,socat+dd

# The table: each figure is the median of the ratios run by run.
batch_ratio() { awk -v l="$2" '$1 == "batch" && $2 == l { for (i = 1; i < NF; i++) if ($i == "run" && $(i + 1) == "by") { print $(i + 3); exit } }' "$out/batch-$1"; }
big_ratio() { awk -v r="ratio $2:" 'index($0, r) == 1 { print $4; exit }' "$out/big-$1"; }
row() {  # FIGURE VALUE GOAL
  local v=${2%x}
  if [ -z "$v" ]; then printf '| %s | %s | >= %sx | %s |\n' "$1" "-" "$3" "not measured"; return; fi
  awk -v f="$1" -v v="$v" -v g="$3" 'BEGIN { printf "| %s | %.2fx | >= %.1fx | %s |\n", f, v, g, (v >= g) ? "met" : "MISSED" }'
}
echo
echo "| figure | measured | goal | verdict |"
echo "|---|---|---|---|"
for c in $cases; do
  count=${c%x*} kib=${c#*x}
  if [ "$kib" -ge 1024 ] && [ $(( kib % 1024 )) = 0 ]; then label="${count}x$(( kib / 1024 ))MiB"; else label="${count}x${kib}KiB"; fi
  goal=1.0
  [ "$kib" -ge 1024 ] && goal=2.0
  for where in disk tmpfs; do
    row "$label, $where: zarn/tar files per second" "$(batch_ratio "$where" "$label")" "$goal"
  done
done
row "one file, tmpfs, two cores: zarn/socat -b 262144" "$(big_ratio tmpfs-2 zarn@tmpfs/socat@tmpfs)" 1.2
row "one file, tmpfs, one core: zarn/socat -b 262144" "$(big_ratio tmpfs-1 zarn@tmpfs/socat@tmpfs)" 1.0
row "one file, disk: zarn/socat into dd conv=fdatasync" "$(big_ratio disk-2 zarn/socat+dd)" 1.0
