#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# What a packager ships besides the binaries: each install component alone
# holds its own files, the manual pages render without a warning, the shell
# completions load and complete, the service's user is declared.
#   tools_packaging.sh BUILD_DIR CMAKE
set -euo pipefail
build=$1 cmake=$2

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# 1. Each component installs its part, and nothing of another's.
for component in library development program service; do
  "$cmake" --install "$build" --prefix "$work/$component" --component "$component" >/dev/null \
    || fail "install of component $component"
  (cd "$work/$component" && find . -type f -o -type l | sort) >"$work/$component.list"
done
has() { grep -qx -- "$2" "$work/$1.list" || { cat "$work/$1.list"; fail "component $1 lacks $2"; }; }
lacks() { ! grep -q "$2" "$work/$1.list" || { cat "$work/$1.list"; fail "component $1 holds $2"; }; }
has library "./lib/libzarn\.so\.1\.[0-9]*\.[0-9]*"
has library "./lib/libzarn.so.1"
has library "./share/doc/zarn/LICENSE"
lacks library "zarn.h\|bin/zarn\|\.service"
has development "./include/zarn.h"
has development "./lib/libzarn.so"
has development "./lib/pkgconfig/zarn.pc"
has development "./share/man/man3/libzarn.3"
lacks development "libzarn.so.1\|bin/zarn"
has program "./bin/zarn"
for page in zarn zarn-send zarn-recv zarn-peers zarn-id zarn-trust zarn-forget; do has program "./share/man/man1/$page.1"; done
has program "./share/bash-completion/completions/zarn"
has program "./share/zsh/site-functions/_zarn"
has program "./share/fish/vendor_completions.d/zarn.fish"
lacks program "libzarn\|\.service"
has service "./lib/systemd/system/zarn-recv.service"
has service "./lib/sysusers.d/zarn.conf"
grep -q '^u zarn ' "$work/service/lib/sysusers.d/zarn.conf" || fail "sysusers.d declares no user zarn"
grep -q '^Copyright (c) 2026 the zarn developers$' "$work/library/share/doc/zarn/LICENSE" || fail "copyright line"

# 2. The manual pages render, with every warning groff knows switched on.
if command -v man >/dev/null && command -v groff >/dev/null; then
  for page in "$work"/program/share/man/man1/*.1 "$work"/development/share/man/man3/libzarn.3; do
    MANWIDTH=80 man --warnings=all -l "$page" >"$work/page.txt" 2>"$work/warn.txt" || fail "man -l $page"
    [ ! -s "$work/warn.txt" ] || { cat "$work/warn.txt"; fail "warnings from $(basename "$page")"; }
    [ -s "$work/page.txt" ] || fail "$(basename "$page") renders empty"
  done
  # The page of a command carries its options, from the same text as --help.
  MANWIDTH=80 man -l "$work/program/share/man/man1/zarn-send.1" 2>/dev/null | grep -q -- '--text TEXT' \
    || fail "zarn-send(1) lacks --text"
  MANWIDTH=80 man -l "$work/program/share/man/man1/zarn-recv.1" 2>/dev/null | grep -q -- '-p, --port PORT' \
    || fail "zarn-recv(1) lacks -p, --port"
else
  echo "man or groff not found: manual pages not rendered"
fi

# 3. The bash completion loads and completes commands, options and folders.
completion=$work/program/share/bash-completion/completions/zarn
mkdir "$work/dirs" "$work/dirs/inbox"
out=$(cd "$work/dirs" && bash --norc --noprofile -c '
  source "$1" || exit 1
  complete -p zarn >/dev/null || exit 1
  COMP_WORDS=(zarn re); COMP_CWORD=1; _zarn; echo "1:${COMPREPLY[*]}"
  COMP_WORDS=(zarn send --js); COMP_CWORD=2; _zarn; echo "2:${COMPREPLY[*]}"
  COMP_WORDS=(zarn recv -d in); COMP_CWORD=3; _zarn; echo "3:${COMPREPLY[*]}"
  COMP_WORDS=(zarn peers --w); COMP_CWORD=2; _zarn; echo "4:${COMPREPLY[*]}"
' _ "$completion") || fail "bash completion does not load"
for want in "1:recv" "2:--json" "3:inbox" "4:--watch"; do
  grep -qx "$want" <<<"$out" || { echo "$out"; fail "bash completion: wanted $want"; }
done
# Every option a command's page lists (the page is made from its --help), and
# every command, is known to each completion, so none falls behind the program.
share=$work/program/share
completions="$completion $share/zsh/site-functions/_zarn $share/fish/vendor_completions.d/zarn.fish"
for command in send recv peers id trust forget; do
  page=$share/man/man1/zarn-$command.1
  options=$(grep -oE '^\\fB\\-\\-[a-z]([a-z]|\\-)*' "$page" | sed 's/\\fB//; s/\\-/-/g' | sort -u)
  [ -n "$options" ] || fail "zarn-$command(1) lists no options"
  for comp in $completions; do
    grep -qw -- "$command" "$comp" || fail "$(basename "$comp") does not know $command"
    for option in $options; do
      word=$option
      case $comp in *.fish) word="-l ${option#--}" ;; esac
      grep -qE -- "$word( |\\[|'|\$)" "$comp" || fail "$(basename "$comp") does not know $command $option"
    done
  done
done
# The others at least parse where their shells are installed.
if command -v zsh >/dev/null; then zsh -n "$work/program/share/zsh/site-functions/_zarn" || fail "zsh completion"; fi
if command -v fish >/dev/null; then fish -n "$work/program/share/fish/vendor_completions.d/zarn.fish" || fail "fish completion"; fi
echo "packaging: ok"
