// Time limits of the receiving side. The stream itself has none, so without
// them a silent peer could hold the accept thread (during its header) or a
// worker, and with it zarn_recv_stop, for ever.
#pragma once

namespace zarn {

// A header must arrive in full within this time after the connection is
// accepted; otherwise the connection is dropped like a bad header.
inline constexpr int kHeaderTimeoutMs = 5000;
// An accepted transfer whose sender sends nothing for this long, in its data
// or its checksum, ends like data that stopped early (NAK, partial file).
inline constexpr int kStallTimeoutMs = 30000;

// The limits in effect (the constants above unless a test changed them).
int header_timeout_ms();
int stall_timeout_ms();

// Tests only (not exported): shorter limits; 0 restores a default.
void set_recv_timeouts_for_testing(int header_ms, int stall_ms);

// Sets SO_RCVTIMEO and SO_SNDTIMEO of `fd` to `ms` milliseconds (0: none).
void set_socket_timeouts(int fd, int ms);

}  // namespace zarn
