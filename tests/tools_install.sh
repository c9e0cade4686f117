#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs a build tree into a temporary prefix and builds a tiny C host
# against the result twice, through pkg-config and through find_package, then
# runs both and the installed zarn program.
#   tools_install.sh BUILD_DIR SANITIZE C_COMPILER CMAKE VERSION
# VERSION is the project's (x.y.z), as the build was configured.
set -euo pipefail
build=$1 sanitize=$2 cc=$3 cmake=$4 version=$5
major=${version%%.*}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
fail() { echo "FAIL: $*" >&2; exit 1; }

# A sanitized library needs its runtime linked into the host as well.
flags=()
case "$sanitize" in
  address) flags=(-fsanitize=address,undefined) ;;
  thread) flags=(-fsanitize=thread) ;;
esac

"$cmake" --install "$build" --prefix "$prefix" >"$work/install.log" || { cat "$work/install.log"; fail "install"; }

# Layout: the library with its SONAME links, the header, the program.
libdir=$(dirname "$(find "$prefix" -name "libzarn.so.$version" | head -n1)")
[ -f "$libdir/libzarn.so.$version" ] || fail "libzarn.so.$version not installed"
[ "$(readlink "$libdir/libzarn.so.$major")" = "libzarn.so.$version" ] || fail "libzarn.so.$major link"
[ "$(readlink "$libdir/libzarn.so")" = "libzarn.so.$major" ] || fail "libzarn.so link"
if command -v readelf >/dev/null; then
  readelf -d "$libdir/libzarn.so.$version" | grep -qF "Library soname: [libzarn.so.$major]" || fail "SONAME"
fi
[ -f "$prefix/include/zarn.h" ] || fail "zarn.h not installed"
[ -f "$libdir/pkgconfig/zarn.pc" ] || fail "zarn.pc not installed"
[ -f "$libdir/cmake/zarn/zarnConfigVersion.cmake" ] || fail "version file not installed"
# The program finds the installed library by itself (no LD_LIBRARY_PATH).
[ "$("$prefix/bin/zarn" --version)" = "zarn $version" ] || fail "installed zarn --version"

# The receiving service's unit names the program where it was installed.
unit=$prefix/lib/systemd/system/zarn-recv.service
[ -f "$unit" ] || fail "zarn-recv.service not installed"
grep -qx "ExecStart=$prefix/bin/zarn recv --yes --identity /var/lib/zarn/identity --dir /var/lib/zarn/incoming --keep-free 1G" "$unit" || fail "unit ExecStart"
for key in User=zarn Group=zarn StateDirectoryMode=0750 UMask=0027 NoNewPrivileges=yes ProtectSystem=strict StateDirectory= SystemCallFilter=@system-service \
  IPAddressDeny=any ProtectProc=invisible ProcSubset=pid PrivateMounts=yes; do
  grep -q "^$key" "$unit" || fail "unit lacks $key"
done
if command -v systemd-analyze >/dev/null; then
  systemd-analyze verify "$unit" >"$work/verify.log" 2>&1 || { cat "$work/verify.log"; fail "systemd-analyze verify"; }
  # A setting systemd cannot read is only warned about, and then missing.
  if grep -i "ignoring" "$work/verify.log"; then fail "systemd-analyze verify ignores a setting"; fi
else
  echo "systemd-analyze not found: unit not verified"
fi

mkdir -p "$work/host"
cat >"$work/host/host.c" <<'C'
/* A C host of the installed library. */
#include <stdio.h>
#include <string.h>
#include <zarn.h>

int main(void) {
  if (strcmp(zarn_version(), VERSION) != 0) return 1;
  if (zarn_send_status() != -2) return 2;
  if (zarn_send_start(NULL, "x") != -1) return 3;
  if (strcmp(zarn_last_error(), "host and file required") != 0) return 4;
  if (zarn_recv_pending_count() != 0 || strcmp(zarn_recv_last_file(), "") != 0) return 5;
  printf("host linked against zarn %s\n", zarn_version());
  return 0;
}
C

# 1. pkg-config, the package found through its own location.
export PKG_CONFIG_PATH=$libdir/pkgconfig
[ "$(pkg-config --modversion zarn)" = "$version" ] || fail "pkg-config version"
# shellcheck disable=SC2046
"$cc" "${flags[@]}" -Wall -Werror -DVERSION="\"$version\"" -o "$work/host_pc" "$work/host/host.c" \
  $(pkg-config --cflags --libs zarn) \
  -Wl,-rpath,"$(pkg-config --variable=libdir zarn)" || fail "pkg-config build"
"$work/host_pc" | grep -qx "host linked against zarn $version" || fail "pkg-config host run"

# 2. find_package(zarn), with a version check.
cat >"$work/host/CMakeLists.txt" <<'CM'
cmake_minimum_required(VERSION 3.20)
project(zarn_host C)
find_package(zarn ${WANT} REQUIRED)
add_executable(host host.c)
target_link_libraries(host PRIVATE zarn::zarn)
target_compile_definitions(host PRIVATE VERSION="${zarn_VERSION}")
CM
"$cmake" -S "$work/host" -B "$work/b" -DWANT="$major.0" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_C_COMPILER="$cc" \
  -DCMAKE_C_FLAGS="${flags[*]}" -DCMAKE_EXE_LINKER_FLAGS="${flags[*]}" >"$work/cfg.log" 2>&1 \
  || { cat "$work/cfg.log"; fail "find_package configure"; }
"$cmake" --build "$work/b" >"$work/build.log" 2>&1 || { cat "$work/build.log"; fail "find_package build"; }
"$work/b/host" | grep -qx "host linked against zarn $version" || fail "find_package host run"
# Another major version is refused.
if "$cmake" -S "$work/host" -B "$work/b2" -DWANT="$((major + 1)).0" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null 2>&1; then
  fail "find_package(zarn $((major + 1)).0) accepted version $version"
fi
# 3. The README's minimal host builds against the installed library as it is.
readme=$(dirname "$0")/../README.md
awk '/^A minimal host/ { f = 1 } f && /^```c/ { p = 1; next } p && /^```/ { exit } p' "$readme" >"$work/host/readme_host.c"
[ -s "$work/host/readme_host.c" ] || fail "README has no minimal host"
# shellcheck disable=SC2046
"$cc" "${flags[@]}" -Wall -Wextra -Werror -o "$work/readme_host" "$work/host/readme_host.c" \
  $(pkg-config --cflags --libs zarn) || fail "README's minimal host does not build"
echo "install and consume: ok"
