// Reading and checking the offer header of one incoming connection.
#pragma once

#include <cstdint>

#include "recv/recv_state.h"

struct recv_offer {
  char name[zarn::kSlotNameSize];  // base name, at most 4095 bytes
  uint64_t size;                   // announced file size
};

// Reads the header (name length, name, size) from the connected socket `fd`
// and checks it. True with `offer` filled when the offer may be filed; false
// when it must be dropped: the connection failed or ended early, the whole
// header did not arrive within header_timeout_ms() of the call, the length is
// outside 1..4096, the name is empty up to its first zero byte or ends in a
// '/' or '\\', or the name buffer could not be had. Leaves the connection
// open either way, reads nothing beyond the header, sets no error text.
bool read_offer(int fd, recv_offer *offer);
