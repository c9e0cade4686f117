// SPDX-License-Identifier: MIT
// Time limits of the sending side. A receiver whose machine vanishes answers
// nothing, not even with a reset, and a target whose packets are dropped
// never answers a connect; without these limits TCP alone would hold the
// send worker for minutes. They are the sender's counterpart of the
// receiver's limits (recv/recv_limits.h).
#pragma once

#include <cstdint>

namespace zarn {

// The limits one send works with (see send_worker.cc for how each is used).
struct send_limits {
  int keep_idle_s;              // silence before the first keep-alive probe
  int keep_interval_s;          // between keep-alive probes
  int keep_count;               // unanswered probes that end the connection
  int stall_check_ms;           // longest wait of one call before the peer is judged
  uint32_t in_flight_limit_ms;  // data sent and unacknowledged for this long: peer gone
  uint32_t closed_window_limit_ms;  // data held back by a closed window, no answer for this long
  int connect_timeout_ms;       // longest wait for a connection to be established
};

inline constexpr send_limits kDefaultSendLimits = {
    20,      // keep_idle_s
    5,       // keep_interval_s
    5,       // keep_count
    5000,    // stall_check_ms
    45000,   // in_flight_limit_ms
    180000,  // closed_window_limit_ms
    10000,   // connect_timeout_ms
};

// `limits` with each field of 0 (or less) replaced by its default.
send_limits limits_or_defaults(const send_limits &limits);

}  // namespace zarn

namespace zarn {

// True when the peer on `sock` has not acknowledged what it owes for longer
// than `limits` allow: data in flight unacknowledged for in_flight_limit_ms,
// or data held back by a closed window with no answer for
// closed_window_limit_ms. With nothing outstanding, false: keep-alive
// probes watch the peer then. False too when the kernel cannot tell.
bool peer_vanished(int sock, const send_limits &limits);

}  // namespace zarn
