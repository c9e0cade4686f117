#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Simulated hosts on one machine, for the multi-host tests, the discovery
# benchmark and the demo: one helper that all of them call.
#
# A lab is one "switch" network namespace holding a bridge (br0, STP off) and
# N host namespaces, each with one veth (veth0) whose other end is a port of
# that bridge. Host I (1-based) has the address 10.231.X.Y with X.Y = I + 10
# (10.231.0.11 for host 1, 10.231.1.0 for host 246) in 10.231.0.0/16, and an
# on-link default route through veth0, so limited broadcasts reach every host
# (the sender included) and the identity lookup reports the 10.231 address.
# Nothing is routed or bridged to the namespace the caller runs in.
#
#   netlab.sh check                  exit 0 when labs can be built here; else
#                                    print why and exit 77
#   netlab.sh up OWNER TAG HOSTS     build a lab owned by process OWNER (a pid
#                                    that lives as long as the lab); prints
#                                    the lab's name
#   netlab.sh exec [--hostname NAME] LAB I CMD...
#                                    run CMD in host I (with its own host name
#                                    NAME in a UTS namespace of its own); each
#                                    step execs the next, so the pid of this
#                                    call is the pid of CMD
#   netlab.sh address I              print host I's address
#   netlab.sh down LAB               kill what runs in the lab's namespaces
#                                    (by pid) and delete them
#   netlab.sh clean                  delete the labs whose owner is gone
#
# Names: the lab is zl-PID-START-TAG, where START is the owner's start time
# (field 22 of /proc/PID/stat); its namespaces are LAB-s (the switch) and
# LAB-h1 ... LAB-hN. A namespace is provably ours, and stale, only when its
# name has exactly this form and no process PID with that start time exists:
# a pid that was reused by another process does not make the lab look alive
# or look like the new process's own, and names of any other form are never
# touched. `up` removes stale labs first, so a killed run does not break the
# next one.
#
# Needs root and iproute2 (ip); exec with --hostname needs util-linux
# (unshare).
set -euo pipefail

readonly netns_dir=/run/netns
readonly family=zl
readonly lab_pattern='^zl-([0-9]+)-([0-9]+)-[A-Za-z0-9]+$'
readonly ns_pattern='^(zl-([0-9]+)-([0-9]+)-[A-Za-z0-9]+)-(s|h[0-9]+)$'

die() {
  echo "netlab: $*" >&2
  exit 1
}

# start_time PID: the process's start time in clock ticks since boot, or
# nothing (status 1) when no such process exists.
start_time() {
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  # The command name (field 2) may hold blanks and parentheses: the fields
  # that follow come after its last ") ".
  stat=${stat##*) }
  # shellcheck disable=SC2086  # split into fields on purpose
  set -- $stat
  [ $# -ge 20 ] || return 1
  echo "${20}"
}

address() {
  local n=$(($1 + 10))
  echo "10.231.$((n / 256)).$((n % 256))"
}

# lab_namespaces LAB: the existing namespaces of LAB.
lab_namespaces() {
  local path name
  for path in "$netns_dir/$1"-*; do
    [ -e "$path" ] || continue
    name=${path##*/}
    [[ $name =~ $ns_pattern ]] && [ "${BASH_REMATCH[1]}" = "$1" ] && echo "$name"
  done
  return 0
}

# remove NS...: kills what still runs inside each (it keeps a namespace
# alive otherwise), then deletes them. Another run may be removing the same
# ones: failures do not matter.
remove() {
  local ns pid batch=""
  for ns in "$@"; do
    for pid in $(ip netns pids "$ns" 2>/dev/null); do
      if [ "$pid" -gt 1 ]; then kill -9 "$pid" 2>/dev/null || true; fi
    done
    batch+="netns del $ns"$'\n'
  done
  [ -z "$batch" ] || ip -force -b - <<<"$batch" >/dev/null 2>&1 || true
}

cmd_check() {
  [ "$(id -u)" = 0 ] || { echo "simulated hosts need root (network namespaces)"; exit 77; }
  command -v ip >/dev/null || { echo "simulated hosts need the ip program (iproute2)"; exit 77; }
  command -v unshare >/dev/null || { echo "simulated hosts need the unshare program (util-linux)"; exit 77; }
  # Root inside a user namespace, a container or a chroot may still be
  # refused: try it, under a name of the family so that a probe cut short is
  # cleaned like any stale lab.
  local start probe why
  start=$(start_time $$) || die "cannot read the start time of process $$"
  probe=$family-$$-$start-probe-s
  if ! why=$(ip netns add "$probe" 2>&1); then
    echo "simulated hosts cannot be built here: $why"
    exit 77
  fi
  ip netns del "$probe" 2>/dev/null || true
}

cmd_clean() {
  local path name pid start stale=()
  for path in "$netns_dir/$family"-*; do
    [ -e "$path" ] || continue
    name=${path##*/}
    [[ $name =~ $ns_pattern ]] || continue
    pid=${BASH_REMATCH[2]} start=${BASH_REMATCH[3]}
    [ "$(start_time "$pid" || true)" = "$start" ] && continue
    stale+=("$name")
  done
  [ ${#stale[@]} -eq 0 ] || remove "${stale[@]}"
}

cmd_up() {
  [ $# -eq 3 ] || die "usage: netlab.sh up OWNER TAG HOSTS"
  local owner=$1 tag=$2 hosts=$3 start lab sw i ns batch
  [[ $owner =~ ^[0-9]+$ && $tag =~ ^[A-Za-z0-9]+$ && $hosts =~ ^[0-9]+$ ]] ||
    die "usage: netlab.sh up OWNER TAG HOSTS (a pid, letters and digits, a count)"
  start=$(start_time "$owner") || die "no process $owner to own the lab"
  lab=$family-$owner-$start-$tag
  sw=$lab-s
  cmd_clean
  [ -z "$(lab_namespaces "$lab")" ] || die "lab $lab exists already"

  # ip's output goes to stderr, so that stdout carries the lab's name alone.
  fail() {
    # shellcheck disable=SC2046  # one name a word
    remove $(lab_namespaces "$lab")
    die "building $lab failed: $1"
  }
  batch="netns add $sw"$'\n'
  for ((i = 1; i <= hosts; i++)); do batch+="netns add $lab-h$i"$'\n'; done
  ip -b - <<<"$batch" >&2 || fail "netns add"

  batch=$'link set lo up\nlink add br0 type bridge stp_state 0\nlink set br0 up\n'
  for ((i = 1; i <= hosts; i++)); do
    batch+="link add p$i type veth peer name veth0 netns $lab-h$i"$'\n'
    batch+="link set p$i master br0 up"$'\n'
  done
  ip -n "$sw" -b - <<<"$batch" >&2 || fail "switch"

  for ((i = 1; i <= hosts; i++)); do
    ns=$lab-h$i
    ip -n "$ns" -b - >&2 <<EOF || fail "host $i"
link set lo up
addr add $(address "$i")/16 dev veth0
link set veth0 up
route add default dev veth0
EOF
  done
  echo "$lab"
}

cmd_exec() {
  local hostname=
  if [ "${1:-}" = --hostname ]; then
    [ $# -ge 2 ] || die "usage: netlab.sh exec [--hostname NAME] LAB I CMD..."
    hostname=$2
    shift 2
  fi
  [ $# -ge 3 ] || die "usage: netlab.sh exec [--hostname NAME] LAB I CMD..."
  local lab=$1 i=$2
  shift 2
  [[ $lab =~ $lab_pattern && $i =~ ^[0-9]+$ ]] || die "no lab host '$lab' $i"
  if [ -z "$hostname" ]; then
    exec ip netns exec "$lab-h$i" "$@"
  fi
  # shellcheck disable=SC2016  # expanded by the inner shell
  exec ip netns exec "$lab-h$i" unshare --uts sh -c 'hostname "$0" && exec "$@"' "$hostname" "$@"
}

cmd_down() {
  [ $# -eq 1 ] || die "usage: netlab.sh down LAB"
  [[ $1 =~ $lab_pattern ]] || die "'$1' is not the name of a lab"
  local names
  names=$(lab_namespaces "$1")
  # shellcheck disable=SC2086  # one name a word
  [ -z "$names" ] || remove $names
}

[ $# -ge 1 ] || die "usage: netlab.sh check|up|exec|address|down|clean ..."
command=$1
shift
case "$command" in
  check) cmd_check ;;
  up) cmd_up "$@" ;;
  exec) cmd_exec "$@" ;;
  address)
    [[ $# -eq 1 && $1 =~ ^[0-9]+$ ]] || die "usage: netlab.sh address I"
    address "$1"
    ;;
  down) cmd_down "$@" ;;
  clean) cmd_clean ;;
  *) die "unknown command '$command' (check, up, exec, address, down, clean)" ;;
esac
