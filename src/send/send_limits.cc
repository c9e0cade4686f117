// SPDX-License-Identifier: MIT
#include "send/send_limits.h"

namespace zarn {

namespace {

template <typename T>
T or_default(T value, T fallback) {
  return value > 0 ? value : fallback;
}

}  // namespace

send_limits limits_or_defaults(const send_limits &limits) {
  const send_limits &d = kDefaultSendLimits;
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

}  // namespace zarn
