// SPDX-License-Identifier: MIT
#include "recv/recv_limits.h"

#include <atomic>

namespace zarn {

namespace {
std::atomic<int> g_header_ms{kHeaderTimeoutMs};
std::atomic<int> g_stall_ms{kStallTimeoutMs};
std::atomic<uint64_t> g_stall_min_bytes{kStallMinBytes};
}  // namespace

int header_timeout_ms() { return g_header_ms.load(); }
int stall_timeout_ms() { return g_stall_ms.load(); }
uint64_t stall_min_bytes() { return g_stall_min_bytes.load(); }

bool too_slow(const slow_rule &rule, uint64_t size, uint64_t received, int64_t elapsed_ms) {
  if (elapsed_ms < rule.slack_ms || elapsed_ms <= 0 || rule.bytes_per_second == 0) return false;
  // At its rate so far it takes size * elapsed / received; the bound is
  // size / rate + slack. Compared without dividing by what may be 0.
  const double bound_ms = static_cast<double>(size) * 1000.0 / static_cast<double>(rule.bytes_per_second) +
                          static_cast<double>(rule.slack_ms);
  return static_cast<double>(received) * bound_ms < static_cast<double>(size) * static_cast<double>(elapsed_ms);
}

void set_recv_timeouts_for_testing(int header_ms, int stall_ms) {
  g_header_ms.store(header_ms > 0 ? header_ms : kHeaderTimeoutMs);
  g_stall_ms.store(stall_ms > 0 ? stall_ms : kStallTimeoutMs);
}

void set_stall_min_bytes_for_testing(uint64_t bytes) { g_stall_min_bytes.store(bytes > 0 ? bytes : kStallMinBytes); }

}  // namespace zarn
