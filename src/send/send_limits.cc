// SPDX-License-Identifier: MIT
#include "send/send_limits.h"

#include <mutex>

namespace zarn {

namespace {

// Guards g_limits; a send copies them once, so the lock is never taken on a
// hot path.
std::mutex g_limits_lock;
send_limits g_limits = kDefaultSendLimits;

template <typename T>
T or_default(T value, T fallback) {
  return value > 0 ? value : fallback;
}

}  // namespace

send_limits current_send_limits() {
  std::lock_guard<std::mutex> guard(g_limits_lock);
  return g_limits;
}

void set_send_limits_for_testing(const send_limits &limits) {
  const send_limits &d = kDefaultSendLimits;
  std::lock_guard<std::mutex> guard(g_limits_lock);
  g_limits = {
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
