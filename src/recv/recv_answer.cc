// SPDX-License-Identifier: MIT
#include "recv/recv_answer.h"

#include <sys/socket.h>

#include <cerrno>

#include "proto/stream.h"

void send_verdict(stream_conn &conn, uint8_t verdict, const char *reason) {
  uint8_t message[zarn::kVerdictMessageBytes];
  const std::size_t n = zarn::encode_verdict(verdict, reason, message);
  if (conn.secure()) {
    conn.send_all(message, n);
    return;
  }
  // A send buffer too full to take it (a kernel short of memory) gets
  // nothing, which the sender takes as no verdict.
  while (send(conn.fd(), message, n, MSG_DONTWAIT | MSG_NOSIGNAL) < 0 && errno == EINTR) {
  }
}
