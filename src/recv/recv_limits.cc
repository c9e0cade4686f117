// SPDX-License-Identifier: MIT
#include "recv/recv_limits.h"

namespace zarn {

bool too_slow(const slow_rule &rule, uint64_t size, uint64_t received, int64_t elapsed_ms) {
  if (elapsed_ms < rule.slack_ms || elapsed_ms <= 0 || rule.bytes_per_second == 0) return false;
  // At its rate so far it takes size * elapsed / received; the bound is
  // size / rate + slack. Compared without dividing by what may be 0.
  const double bound_ms = static_cast<double>(size) * 1000.0 / static_cast<double>(rule.bytes_per_second) +
                          static_cast<double>(rule.slack_ms);
  return static_cast<double>(received) * bound_ms < static_cast<double>(size) * static_cast<double>(elapsed_ms);
}

}  // namespace zarn
