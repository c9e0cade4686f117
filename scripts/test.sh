#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds zarn and runs the whole test suite.
#   ZARN_SANITIZE=address|thread  run it under AddressSanitizer+UBSan or ThreadSanitizer
#   CI=true                       treat warnings as errors
#   ZARN_TEST_FULL=1              also run the full-length tests (CTest label
#                                 "full": the vanished-peer scenarios with the
#                                 sender's real limits, minutes each)
#   ZARN_NO_LIBARCHIVE=1          build without libarchive (as where it is not
#                                 installed) in build-nolibarchive and run the
#                                 program's tests only: the library is the same
# Tests of several simulated hosts need root (network namespaces); without it
# they are skipped.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh

sanitize=${ZARN_SANITIZE:-none}
case "$sanitize" in
  none) dir=build ;;
  address) dir=build-asan ;;
  thread) dir=build-tsan ;;
  *) echo "ZARN_SANITIZE must be none, address or thread" >&2; exit 2 ;;
esac
werror=OFF
[ "${CI:-}" = true ] && werror=ON
jobs=$(nproc)
configure=()
select=()
targets=()
if [ "${ZARN_NO_LIBARCHIVE:-}" = 1 ]; then
  dir=$dir-nolibarchive
  configure=(-DCMAKE_DISABLE_FIND_PACKAGE_LibArchive=ON -DZARN_BUILD_BENCH=OFF)
  select=(-R '^tools_')
  targets=(--target zarn_tools_check)
fi

cmake -S . -B "$dir" -DZARN_SANITIZE="$sanitize" -DZARN_WERROR="$werror" "${configure[@]}"
cmake --build "$dir" -j "$jobs" "${targets[@]}"

# The first "ip netns add" on a machine sets up the /run/netns mount; done
# here once, so tests that create namespaces in parallel never race on it.
if [ "$(id -u)" -eq 0 ] && command -v ip >/dev/null; then
  ip netns add "zarn-prepare-$$" && ip netns del "zarn-prepare-$$"
fi

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
labels=(-LE full)
[ "${ZARN_TEST_FULL:-}" = 1 ] && labels=()
ctest --test-dir "$dir" --output-on-failure -j "$jobs" "${labels[@]}" "${select[@]}"
