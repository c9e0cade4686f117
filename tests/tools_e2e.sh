#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# zarn between simulated hosts: network namespaces joined by a bridge that
# lives in a namespace of its own, so nothing reaches the machine's network.
#   alpha (10.231.0.11) receives; beta (10.231.0.12) sends and lists peers;
#   gamma (10.231.0.13) is a second receiver that also calls itself alpha.
# The hosts come from scripts/netlab.sh, the helper that the C++ tests, the
# benchmarks and the demo use too. Where it cannot build them (no root, no
# namespaces allowed) this exits 77 (skipped).
#   tools_e2e.sh PATH_TO_ZARN
set -euo pipefail
zarn=$1
netlab=$(cd "$(dirname "$0")/.." && pwd)/scripts/netlab.sh

why=$("$netlab" check) || { echo "skipped: $why"; exit 77; }

work=$(mktemp -d)
lab=
bg_pids=()

cleanup() {
  local pid
  for pid in "${bg_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  [ -z "$lab" ] || "$netlab" down "$lab"
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  for f in "$work"/*.out "$work"/*.err; do
    [ -f "$f" ] && { echo "--- $f" >&2; cat -v "$f" >&2; }
  done
  exit 1
}

lab=$("$netlab" up $$ tools 3)
declare -A host_index=([alpha]=1 [beta]=2 [gamma]=3)

# on HOST DEVICE_NAME CMD...: runs CMD in HOST under its own host name (the
# device name that peers see), with its key and known peers in a folder of
# its own.
on() {
  local i=${host_index[$1]} name=$2 host=$1
  shift 2
  "$netlab" exec --hostname "$name" "$lab" "$i" env XDG_CONFIG_HOME="$work/config-$host" "$@"
}

# spawn IN OUT ERR HOST DEVICE_NAME CMD...: `on` in the background with the
# given standard streams. Every step execs the next, so $spawned is the pid
# of CMD itself and signals reach it.
spawn() {
  local in=$1 out=$2 err=$3
  shift 3
  (
    i=${host_index[$1]} name=$2 host=$1
    shift 2
    exec "$netlab" exec --hostname "$name" "$lab" "$i" env XDG_CONFIG_HOME="$work/config-$host" "$@"
  ) <"$in" >"$out" 2>"$err" &
  spawned=$!
  bg_pids+=("$spawned")
}

# wait_for FILE TEXT SECONDS
wait_for() {
  local i
  for ((i = 0; i < $3 * 10; i++)); do
    grep -qF -- "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  fail "'$2' did not show in $1 within $3 s"
}

# The shell reaps its ended jobs by itself, so /proc/PID may go at any moment:
# a state that cannot be read is no running process either.
running() {
  local state
  state=$(cut -d' ' -f3 "/proc/$1/stat" 2>/dev/null) || return 1
  [ -n "$state" ] && [ "$state" != Z ]
}

# wait_exit PID SECONDS: sets $status to the exit status of a background job;
# fails when it does not end in time.
wait_exit() {
  local i
  for ((i = 0; i < $2 * 10; i++)); do
    running "$1" || break
    sleep 0.1
  done
  if running "$1"; then
    kill -9 "$1"
    fail "pid $1 did not end within $2 s"
  fi
  status=0
  wait "$1" || status=$?
}

head -c 3000000 /dev/urandom >"$work/big.bin"
printf 'a small text file\n' >"$work/note.txt"
mkdir "$work/inbox" "$work/gamma"

echo "== alpha receives every offer"
spawn /dev/null "$work/recv.out" "$work/recv.err" alpha alpha "$zarn" recv --yes --dir "$work/inbox"
recv_pid=$spawned
wait_for "$work/recv.err" "receiving on port 19876" 10

echo "== beta sends to alpha's address, trusting its key on first contact"
rc=0
on beta beta timeout 60 "$zarn" send --trust-new 10.231.0.11 "$work/big.bin" >"$work/send1.out" 2>"$work/send1.err" || rc=$?
[ "$rc" = 0 ] || fail "send to an address: exit $rc"
grep -qF "sent '$work/big.bin' to 10.231.0.11" "$work/send1.out" || fail "no outcome line"
# Standard error is a file here: one line per file at its end, no carriage
# returns redrawing a progress line.
grep -qF "zarn: '$work/big.bin' 3.0 MB in " "$work/send1.err" || fail "no line for the sent file"
grep -q $'\r' "$work/send1.err" && fail "carriage returns in a log"

echo "== beta sends to alpha by name: the key it trusted for the address"
rc=0
on beta beta timeout 60 "$zarn" send --peer alpha "$work/note.txt" >"$work/send2.out" 2>"$work/send2.err" || rc=$?
[ "$rc" = 0 ] || fail "send --peer: exit $rc"
grep -qF "peer 'alpha' is 10.231.0.11:19876" "$work/send2.err" || fail "peer not resolved to alpha"

wait_for "$work/recv.out" "received #2: " 10
grep -qF "received #1: $work/inbox/big.bin" "$work/recv.out" || fail "big.bin not reported"
grep -qF "received #2: $work/inbox/note.txt" "$work/recv.out" || fail "note.txt not reported"
# The sender made itself known: its device name stands beside its address.
grep -qF "offer #1: 'big.bin' 3.0 MB (3000000 bytes) from beta (10.231.0.12), new key SHA256:" "$work/recv.out" ||
  fail "offer line"
cmp "$work/big.bin" "$work/inbox/big.bin" || fail "big.bin differs"
cmp "$work/note.txt" "$work/inbox/note.txt" || fail "note.txt differs"

echo "== beta lists its peers"
rc=0
on beta beta timeout 30 "$zarn" peers --seconds 3 >"$work/peers.out" 2>"$work/peers.err" || rc=$?
[ "$rc" = 0 ] || fail "peers: exit $rc"
head -n1 "$work/peers.out" | grep -Eq '^NAME +ADDRESS +PORT +KEY$' || fail "peers header"
grep -Eq '^alpha +10\.231\.0\.11 +19876 +known$' "$work/peers.out" || fail "alpha not listed with its known key"
grep -q '10\.231\.0\.12' "$work/peers.out" && fail "beta lists itself"
rc=0
on beta beta timeout 30 "$zarn" peers --watch --seconds 2 >"$work/watch.out" 2>"$work/watch.err" || rc=$?
[ "$rc" = 0 ] || fail "peers --watch --seconds 2: exit $rc"
grep -Eq '^alpha +10\.231\.0\.11 +19876 +known$' "$work/watch.out" || fail "alpha not in the watched table"

echo "== an unknown peer name fails"
rc=0
on beta beta timeout 30 "$zarn" send --peer nobody --seconds 2 "$work/note.txt" >"$work/send3.out" 2>"$work/send3.err" || rc=$?
[ "$rc" = 1 ] || fail "send --peer nobody: exit $rc"
grep -qF "no peer named 'nobody'" "$work/send3.err" || fail "no clear error for an unknown peer"

echo "== SIGTERM stops the receiver, exit 0"
kill -TERM "$recv_pid"
wait_exit "$recv_pid" 15
[ "$status" = 0 ] || fail "recv after SIGTERM: exit $status"
grep -qF "stopping the receiver" "$work/recv.err" || fail "no clean stop"

echo "== alpha asks; the answer 'n' refuses, and the sender fails"
mkfifo "$work/answers"
exec 3<>"$work/answers"
spawn "$work/answers" "$work/ask.out" "$work/ask.err" alpha alpha "$zarn" recv --ask --dir "$work/inbox"
ask_pid=$spawned
wait_for "$work/ask.err" "receiving on port 19876" 10
spawn /dev/null "$work/send4.out" "$work/send4.err" beta beta "$zarn" send 10.231.0.11 "$work/note.txt"
send_pid=$spawned
wait_for "$work/ask.err" "accept #1 'note.txt' (" 10
grep -Eq "accept #1 'note\.txt' \([^)]*\) from (beta \()?10\.231\.0\.12\)?\? \[y/N/a\]" "$work/ask.err" ||
  fail "the prompt does not name the offer, its size and its sender"
echo n >&3
wait_exit "$send_pid" 30
[ "$status" != 0 ] || fail "a refused send exited 0"
grep -qF "not sent" "$work/send4.err" || fail "refused send: no failure line"
wait_for "$work/ask.out" "rejected #1" 5
[ ! -e "$work/inbox/note.txt.1" ] || fail "a refused offer left a file"

echo "== two receivers called alpha: send --peer refuses to guess"
spawn /dev/null "$work/gamma.out" "$work/gamma.err" gamma alpha "$zarn" recv --yes --dir "$work/gamma"
gamma_pid=$spawned
wait_for "$work/gamma.err" "receiving on port 19876" 10
rc=0
on beta beta timeout 30 "$zarn" send --peer alpha "$work/note.txt" >"$work/send5.out" 2>"$work/send5.err" || rc=$?
[ "$rc" = 1 ] || fail "ambiguous send --peer: exit $rc"
grep -qF "several peers match 'alpha'" "$work/send5.err" || fail "no clear error for several matches"
grep -qF "10.231.0.13:19876" "$work/send5.err" || fail "the matches are not listed"
# ...but the address picks one. (A machine that knows alpha's key refuses
# gamma's as a changed one: this beta meets it anew.)
rc=0
on beta beta timeout 30 "$zarn" send --trust-new --identity "$work/fresh-beta" --peer 10.231.0.13 "$work/note.txt" >"$work/send6.out" 2>"$work/send6.err" || rc=$?
[ "$rc" = 0 ] || fail "send --peer ADDRESS: exit $rc"
wait_for "$work/gamma.out" "received #1: $work/gamma/note.txt" 10

kill -INT "$ask_pid" "$gamma_pid"
wait_exit "$ask_pid" 15
[ "$status" = 0 ] || fail "recv --ask after SIGINT: exit $status"
wait_exit "$gamma_pid" 15
[ "$status" = 0 ] || fail "gamma after SIGINT: exit $status"
echo "all end-to-end checks passed"
