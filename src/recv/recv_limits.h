// Time limits of the receiving side. The stream itself has none, so without
// them a silent peer could hold the accept thread (during its header) or a
// worker, and with it recv_stop, for ever.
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

// The limits in effect (the constants above unless a test changed them).
int header_timeout_ms();
int stall_timeout_ms();
uint64_t stall_min_bytes();

// Tests only (not exported): shorter limits; 0 restores a default.
void set_recv_timeouts_for_testing(int header_ms, int stall_ms);
// Tests only: a lower or higher least progress per stall window; 0 restores
// the default.
void set_stall_min_bytes_for_testing(uint64_t bytes);

}  // namespace zarn
