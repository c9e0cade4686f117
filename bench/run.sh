#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the benchmarks (Release) and runs them all, then prints one table of
# the figures against their targets.
#
#   bash bench/run.sh [--size 1g] [--runs 5] [--pin CPU[,CPU]] [--quick]
#
# BUILD_DIR (default build-bench) is the build directory. --quick runs every
# benchmark on a tiny size, to see that they work; its figures mean nothing.
# The transfer and concurrency benchmarks run in a private network namespace
# of their own; the discovery benchmark builds simulated hosts and needs root.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$root/build-bench}"
size=1g runs=5 pin="" quick=0
while [ $# -gt 0 ]; do
  case "$1" in
    --size) size="$2"; shift 2 ;;
    --runs) runs="$2"; shift 2 ;;
    --pin) pin="$2"; shift 2 ;;
    --quick) quick=1; shift ;;
    *) echo "usage: bash bench/run.sh [--size 1g] [--runs 5] [--pin CPU[,CPU]] [--quick]" >&2; exit 2 ;;
  esac
done

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j"$(( $(nproc) < 8 ? $(nproc) : 8 ))" \
  --target xxh64_bench transfer_bench smallfile_bench concurrency_bench discovery_bench >/dev/null
bin="$build/bench"
out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT

if [ "$quick" = 1 ]; then
  size=4m runs=1
  xxh_args=(--benchmark_min_time=0.01)
  conc_args=(--size 1m --senders 4 --runs 1)
  small_args=(--files 20 --runs 1)
  disc_args=(--tries 2)
else
  xxh_args=(--benchmark_repetitions=5 --benchmark_report_aggregates_only=true)
  conc_args=(--runs 3)
  small_args=(--files 300 --runs 3)
  disc_args=(--tries 9)
fi
pin_args=() xxh_pin=()
[ -n "$pin" ] && pin_args=(--pin "$pin") && xxh_pin=(taskset -c "${pin%%,*}")

echo "== machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), kernel $(uname -r), load $(cut -d' ' -f1-3 /proc/loadavg)"
echo
echo "== checksum"
"${xxh_pin[@]}" "$bin/xxh64_bench" "${xxh_args[@]}" --benchmark_color=false | tee "$out/xxh64" | sed -n '/^case /,$p'
echo
echo "== transfer"
# One interleaved run. Onto the disk (the file system of the work directory):
# zarn, socat file to file (page cache: no flush), socat into
# `dd conv=fdatasync` (the durable baseline) and `dd if=/dev/zero
# conv=fdatasync` (the disk's own sequential rate). Into a tmpfs the
# benchmark mounts for itself, where a flush costs nothing: zarn and socat
# (the page-cache comparison). raw is the raw copy (no checksum, same pieces
# and socket settings as the library had).
"$bin/transfer_bench" --size "$size" --runs "$runs" "${pin_args[@]}" \
  --methods zarn,socat,socat+dd,dd,zarn@tmpfs,socat@tmpfs,raw | tee "$out/transfer"
echo
echo "== secure transfer"
# Interleaved in one run of their own, into the tmpfs (where the plain
# transfer is fastest, so that TLS's share shows): the library's secure
# transfer, its plain one and socat over TLS 1.3.
"$bin/transfer_bench" --size "$size" --runs "$runs" "${pin_args[@]}" \
  --methods zarn@tmpfs,zarn+tls@tmpfs,socat+tls@tmpfs | tee "$out/secure"
echo
echo "== small files"
"$bin/smallfile_bench" "${small_args[@]}" "${pin_args[@]}" --secure | tee "$out/small"
echo
echo "== concurrency"
"$bin/concurrency_bench" "${conc_args[@]}" | tee "$out/concurrency"
echo
echo "== discovery"
set +e
"$bin/discovery_bench" "${disc_args[@]}" | tee "$out/discovery"
set -e

# field FILE PATTERN N: the Nth word of the first line matching PATTERN.
field() { { grep -m1 -E "$2" "$1" 2>/dev/null || true; } | awk -v n="$3" '{ gsub(/x$/, "", $n); print $n }'; }
verdict() { awk -v v="$1" -v t="$2" -v dir="$3" 'BEGIN {
  if (v == "") { print "-"; exit }
  ok = (dir == "min") ? (v + 0 >= t + 0) : (v + 0 <= t + 0); print ok ? "met" : "MISSED" }'; }

xs=$(field "$out/xxh64" '^stream/' 4)
xmin=$(grep -E '^hash/' "$out/xxh64" | awk '{ gsub(/x$/, "", $4); if (m == "" || $4 < m) m = $4 } END { print m }')
zg=$(field "$out/transfer" '^zarn ' 2)
zt=$(field "$out/transfer" '^zarn@tmpfs ' 2)
dg=$(field "$out/transfer" '^dd ' 2)
zs=$(field "$out/transfer" '^ratio zarn/socat:' 4)
zr=$(field "$out/transfer" '^ratio zarn/raw:' 4)
zd=$(field "$out/transfer" '^ratio zarn/socat\+dd:' 4)
zk=$(field "$out/transfer" '^ratio zarn/dd:' 4)
zts=$(field "$out/transfer" '^ratio zarn@tmpfs/socat@tmpfs:' 4)
# CPU seconds per GiB of each side: columns 7 and 8 of the method's line.
cpu() { awk -v m="$1" '$1 == m { printf "%s / %s", $7, $8 }' "$out/transfer"; }
pf=$(field "$out/small" '^per file:' 4)
hs=$(awk '/^secure per file:/ { for (i = 1; i <= NF; ++i) if ($i == "median" && $(i - 1) == "run):") print $(i + 1) }' "$out/small")
# secure/plain and secure/socat over TLS: the inverse of the ratios printed.
inv() { awk -v v="$1" 'BEGIN { if (v != "" && v + 0 > 0) printf "%.3f", 1 / v }'; }
sp=$(inv "$(field "$out/secure" '^ratio zarn@tmpfs/zarn\+tls@tmpfs:' 4)")
ss=$(field "$out/secure" '^ratio zarn\+tls@tmpfs/socat\+tls@tmpfs:' 4)
cpus() { awk -v m="$1" '$1 == m { printf "%s / %s", $7, $8 }' "$out/secure"; }
cr=$(field "$out/concurrency" '^ratio [0-9]+/1:' 4)
cm=$(field "$out/concurrency" '^receiver extra resident memory:' 6)
dl=$(field "$out/discovery" '^new host listed after:' 6)
# Into a tmpfs: 1.2x socat with the ends on two cores (or unpinned), 1.0x on one.
case "$pin" in *,*|"") tmpfs_goal=1.2 ;; *) tmpfs_goal=1.0 ;; esac

echo
echo "== summary (size $size, $runs runs, pin ${pin:-none})"
printf '| %-46s | %-13s | %-9s | %-7s |\n' "figure" "value" "target" "verdict"
printf '|%s|%s|%s|%s|\n' "------------------------------------------------" "---------------" "-----------" "---------"
row() { printf '| %-46s | %-13s | %-9s | %-7s |\n' "$1" "${2:--}" "$3" "$4"; }
row "XXH64 256 KiB stream, ours/reference" "${xs:+${xs}x}" ">= 1.0x" "$(verdict "$xs" 1.0 min)"
row "XXH64 small inputs (1-100 B), worst ours/ref" "${xmin:+${xmin}x}" ">= 1.0x" "$(verdict "$xmin" 1.0 min)"
row "tmpfs: zarn median" "${zt:+$zt GB/s}" "" ""
row "tmpfs: zarn/socat -b 262144" "${zts:+${zts}x}" ">= ${tmpfs_goal}x" "$(verdict "$zts" "$tmpfs_goal" min)"
row "disk: zarn median (ACK after the flush)" "${zg:+$zg GB/s}" "" ""
row "disk: dd conv=fdatasync median (the disk)" "${dg:+$dg GB/s}" "" ""
row "disk: zarn/socat|dd conv=fdatasync" "${zd:+${zd}x}" ">= 1.0x" "$(verdict "$zd" 1.0 min)"
row "disk: zarn/dd conv=fdatasync" "${zk:+${zk}x}" ">= 0.9x" "$(verdict "$zk" 0.9 min)"
row "disk: zarn/socat (socat not flushed)" "${zs:+${zs}x}" "" ""
row "disk: zarn/raw copy (not flushed)" "${zr:+${zr}x}" "" ""
row "CPU s/GiB send/recv, zarn@tmpfs" "$(cpu zarn@tmpfs)" "" ""
row "CPU s/GiB send/recv, socat@tmpfs" "$(cpu socat@tmpfs)" "" ""
row "CPU s/GiB send/recv, zarn (disk)" "$(cpu zarn)" "" ""
row "CPU s/GiB send/recv, socat|dd (disk)" "$(cpu socat+dd)" "" ""
row "small files: time per file (median)" "${pf:+$pf us}" "" ""
row "secure/plain, tmpfs" "${sp:+${sp}x}" ">= 0.75x" "$(verdict "$sp" 0.75 min)"
row "secure/socat over TLS, tmpfs" "${ss:+${ss}x}" ">= 1.0x" "$(verdict "$ss" 1.0 min)"
row "CPU s/GiB send/recv, zarn+tls@tmpfs" "$(cpus zarn+tls@tmpfs)" "" ""
row "CPU s/GiB send/recv, socat+tls@tmpfs" "$(cpus socat+tls@tmpfs)" "" ""
row "small files: secure handshake per file" "${hs:+$hs us}" "< 1000 us" "$(verdict "$hs" 1000 max)"
row "concurrent (16, quick: 4) / one alone" "${cr:+${cr}x}" ">= 4.0x" "$(verdict "$cr" 4.0 min)"
row "receiver extra resident memory, concurrent" "${cm:+$cm MiB}" "<= 8 MiB" "$(verdict "$cm" 8 max)"
row "discovery: new host listed after (median)" "${dl:+$dl ms}" "<= 300 ms" "$(verdict "$dl" 300 max)"
echo; echo "== batch (many files)"; cmake --build "$build" --target zarn_cli >/dev/null && bash "$root/bench/batch_bench.sh" "$build/tools/zarn" --floor "$bin/smallfile_bench" $([ "$quick" = 1 ] && echo --quick)
