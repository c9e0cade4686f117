// SPDX-License-Identifier: MIT
// Time limits of the receiving side. The stream itself has none, so without
// them a silent peer could hold the accept thread (during its header) or a
// worker, and with it a stop, for ever.
#pragma once

#include <cstdint>

namespace zarn {

// A header must arrive in full within this time after the connection is
// accepted; otherwise the connection is dropped like a bad header.
inline constexpr int kHeaderTimeoutMs = 5000;
// An accepted transfer that receives fewer than kStallMinBytes of data and
// checksum within any kStallTimeoutMs ends like data that stopped early
// (NAK). Silence is the special case; a trickle is cut off just the same.
inline constexpr int kStallTimeoutMs = 30000;
inline constexpr uint64_t kStallMinBytes = 64 * 1024;

// No sender address holds more than half the queue: an offer from an address
// that already has this many pending or being received is refused ("too many
// offers from this address"). Loopback addresses are not limited (any local
// process can use any of them).
inline constexpr int kMaxOffersPerAddress = 8;

// A peer can use many addresses, so the queue also frees slots by speed: when
// an offer is refused because every slot is taken, the slowest accepted
// transfer from another address that, at its rate since it was accepted,
// would not finish within its bound (the offered size at `bytes_per_second`
// plus `slack_ms`) is ended "too slow". A transfer is judged only once it
// has run for the slack. Tests give a receiver shorter bounds.
struct slow_rule {
  uint64_t bytes_per_second = 1024 * 1024;
  int slack_ms = 60 * 1000;
};

// True when a transfer of `size` bytes that has received `received` of them
// in `elapsed_ms` since it was accepted is too slow for `rule` (see above).
bool too_slow(const slow_rule &rule, uint64_t size, uint64_t received, int64_t elapsed_ms);

// How a transfer must keep moving: at least `min_bytes` of data and checksum
// in every `window_ms` (the constants above unless a receiver is given
// others; tests give shorter windows).
struct stall_rule {
  int window_ms = kStallTimeoutMs;
  uint64_t min_bytes = kStallMinBytes;
};

}  // namespace zarn
