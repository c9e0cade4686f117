#!/bin/sh
# SPDX-License-Identifier: MIT
# The shared library exports exactly the functions of the public header (the
# sixteen of 1.0, the five added in 1.1, the seven added in 1.2, the three
# added in 1.3 and those added in 1.4), under their plain names, and
# nothing else: no other function, no variable, no C++ symbol.
#   exported_symbols_test.sh LIBRARY HEADER
set -eu
lib=$1
header=$2

expected="zarn_identity_fingerprint
zarn_identity_open
zarn_last_error
zarn_peer_count
zarn_peer_field
zarn_peers_start
zarn_peers_stop
zarn_recv_accept
zarn_recv_accept_id
zarn_recv_field
zarn_recv_last_file
zarn_recv_pending_count
zarn_recv_pending_field
zarn_recv_pending_id
zarn_recv_reject
zarn_recv_reject_id
zarn_recv_secure_only
zarn_recv_start
zarn_recv_stop
zarn_recv_transfer_field
zarn_recv_wait
zarn_send_batch_start
zarn_send_field
zarn_send_progress
zarn_send_start
zarn_send_start_pinned
zarn_send_status
zarn_send_transfer_field
zarn_send_transfer_start
zarn_send_transfer_wait
zarn_set_console
zarn_verification_code
zarn_version"

status=0

declared=$(sed -n 's/^ZARN_API[^(]*[ *]\(zarn_[a-z_]*\)(.*/\1/p' "$header" | LC_ALL=C sort)
if [ "$declared" != "$expected" ]; then
  echo "FAIL: $header does not declare exactly the expected functions:"
  printf '%s\n' "$declared" | diff -u /dev/stdin - <<EOT || true
$expected
EOT
  status=1
fi

# Defined dynamic symbols as "TYPE NAME".
symbols=$(nm -D --defined-only "$lib" | awk 'NF >= 3 { print $2, $3 } NF == 2 { print $1, $2 }')

extra=$(printf '%s\n' "$symbols" | awk -v want="$expected" '
  BEGIN { n = split(want, w, "\n"); for (i = 1; i <= n; i++) ok[w[i]] = 1 }
  NF == 2 && !($2 in ok) { print "  " $1 " " $2 }')
if [ -n "$extra" ]; then
  echo "FAIL: exported beyond the functions of the header:"
  printf '%s\n' "$extra"
  status=1
fi

for name in $expected; do
  type=$(printf '%s\n' "$symbols" | awk -v n="$name" '$2 == n { print $1 }')
  if [ "$type" != "T" ]; then
    echo "FAIL: $name is ${type:-not exported}${type:+ (not a plain function)}"
    status=1
  fi
done

[ $status -eq 0 ] && echo "exports: exactly the zarn_ functions of the header"
exit $status
