#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the libFuzzer targets (clang, AddressSanitizer + UndefinedBehavior-
# Sanitizer) in build-fuzz and runs them side by side, each for SECONDS
# (default 60) on a copy of its checked-in corpus. Fails when a target finds
# a crash, a leak, a hang or a broken invariant; the input that did it is
# kept under build-fuzz/findings/<target>/.
#
#   scripts/fuzz.sh [SECONDS]
#
# Environment: FUZZ_JOBS (parallel processes per target, default 1),
# FUZZ_BUILD (build directory, default build-fuzz).
#
# The targets start no discovery and open no network socket (the intake
# target's connections are Unix sockets of its own), so no network
# namespace is needed.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${1:-60}"
jobs="${FUZZ_JOBS:-1}"
build="${FUZZ_BUILD:-build-fuzz}"
targets=(fuzz_intake fuzz_datagram fuzz_stream_tail fuzz_unpack_check fuzz_announcement)

# What the fuzz build needs, installed only when missing.
bash scripts/deps.sh clang-14 libfuzzer-14-dev libxxhash-dev libssl-dev cmake make pkg-config

CC=clang-14 CXX=clang++-14 cmake -S . -B "$build" -DZARN_FUZZ=ON -DZARN_SANITIZE=address \
  -DZARN_BUILD_TESTS=OFF -DZARN_BUILD_BENCH=OFF -DZARN_BUILD_TOOLS=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)" --target "${targets[@]}"

# Leaks are checked at the end of each run; UBSan findings abort.
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

declare -A max_len=([fuzz_intake]=4400 [fuzz_datagram]=8192 [fuzz_stream_tail]=4096 [fuzz_unpack_check]=4096
  [fuzz_announcement]=16384)
declare -A extra=([fuzz_datagram]="-dict=fuzz/datagram.dict")

# Runs one target; its report goes to $build/fuzz-run/$t/report, its status
# is the fuzzer's.
run_target() {
  local t=$1 work="$build/fuzz-run/$1" findings="$build/findings/$1"
  rm -rf "$work"
  mkdir -p "$work/corpus" "$findings"
  cp fuzz/corpus/"$t"/* "$work/corpus/"
  local args=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len="${max_len[$t]}"
              -print_final_stats=1 -artifact_prefix="$findings/" ${extra[$t]:-})
  if [ "$jobs" -gt 1 ]; then
    args+=(-fork="$jobs")
  fi
  "$build/fuzz/$t" "${args[@]}" "$work/corpus" >"$work/log" 2>&1
}

# The targets run side by side, each for the whole time given.
echo "== ${targets[*]}: ${seconds}s each, side by side, $jobs job(s) each"
declare -A pid=()
for t in "${targets[@]}"; do
  run_target "$t" &
  pid[$t]=$!
done

failed=()
for t in "${targets[@]}"; do
  work="$build/fuzz-run/$t"
  findings="$build/findings/$t"
  echo "== $t"
  if ! wait "${pid[$t]}"; then
    failed+=("$t")
    echo "   FAILED; last lines of $work/log:"
    tail -n 40 "$work/log" | sed 's/^/   /'
  else
    # Executions: the final stats of one process, or the last line of -fork.
    { grep -E '^stat::number_of_executed_units|^#[0-9]+.*DONE|^#[0-9]+: cov' "$work/log" || true; } |
      tail -n 2 | sed 's/^/   /'
  fi
  if compgen -G "$findings/*" >/dev/null; then
    [[ " ${failed[*]} " == *" $t "* ]] || failed+=("$t")
    echo "   inputs kept in $findings:"
    ls "$findings" | sed 's/^/     /'
  fi
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzzing found problems in: ${failed[*]}"
  exit 1
fi
echo "fuzzing: no findings"
