// SPDX-License-Identifier: MIT
#include "send/send_limits.h"

#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

namespace zarn {

namespace {

template <typename T>
T or_default(T value, T fallback) {
  // An unsigned field falls back only at 0, a signed one also below it.
  return value > 0 ? value : fallback;
}

}  // namespace

send_limits limits_or_defaults(const send_limits &limits) {
  const send_limits &d = kDefaultSendLimits;
  // Values go in by position, so their order must match the fields of send_limits.
  return {
      or_default(limits.keep_idle_s, d.keep_idle_s),
      or_default(limits.keep_interval_s, d.keep_interval_s),
      or_default(limits.keep_count, d.keep_count),
      or_default(limits.stall_check_ms, d.stall_check_ms),
      or_default(limits.in_flight_limit_ms, d.in_flight_limit_ms),
      or_default(limits.closed_window_limit_ms, d.closed_window_limit_ms),
      or_default(limits.connect_timeout_ms, d.connect_timeout_ms),
  };
}

bool peer_vanished(int sock, const send_limits &limits) {
  tcp_info info{};
  socklen_t len = sizeof info;
  int queued = 0;  // bytes in the send queue, sent or not
  if (getsockopt(sock, IPPROTO_TCP, TCP_INFO, &info, &len) != 0 || ioctl(sock, SIOCOUTQ, &queued) != 0)
    return false;  // nothing to judge by: go on as TCP would
  // Tested first because unacknowledged bytes also count in queued. With the defaults, 50000 ms
  // since the last ACK means a vanished peer when data is in flight, but with only unsent data the
  // answer stays false until 180000.
  if (info.tcpi_unacked > 0) return info.tcpi_last_ack_recv >= limits.in_flight_limit_ms;
  if (queued > 0) return info.tcpi_last_ack_recv >= limits.closed_window_limit_ms;
  return false;
}

}  // namespace zarn
