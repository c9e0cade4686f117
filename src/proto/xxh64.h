// SPDX-License-Identifier: MIT
// Streaming XXH64 with seed 0: init, update as often as needed, digest at any
// time. For every way of cutting an input into updates the digest equals the
// one-shot XXH64 of the whole input. No I/O, locks or allocation.
#pragma once

#include <cstddef>
#include <cstdint>

struct xxh64_state {
  uint64_t total_len;  // bytes passed to xxh64_update since xxh64_init
  uint64_t acc[4];     // the four lane accumulators
  uint8_t buf[32];     // bytes not yet mixed as a whole 32-byte stripe
  uint32_t buf_len;    // valid bytes at the start of buf, 0 to 31
};

void xxh64_init(xxh64_state *state);
// Adds `length` bytes (0 allowed). Whole stripes are mixed straight from
// `data`; only the bytes of an incomplete stripe are copied.
void xxh64_update(xxh64_state *state, const void *data, std::size_t length);
// The XXH64 of everything added so far. Leaves the state unchanged, so updates
// may follow.
uint64_t xxh64_digest(const xxh64_state *state);
