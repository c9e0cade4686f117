// SPDX-License-Identifier: MIT
// The receiver service: recv_start and recv_stop (zarn.h) and the
// accept thread, which reads the offers' headers and files them in slots.
#pragma once

#include <cstddef>

#include "recv/recv_limits.h"

namespace zarn {
inline constexpr int kListenBacklog = 128;     // as many as the header stage holds
inline constexpr std::size_t kStopReasonSize = 160;  // "accept wait failed: <system text>"
}  // namespace zarn

// Thread body (argument unused; returns null): serve_intake (recv_intake.h)
// on the listener, filing offers in the slots. Runs until `running` is
// cleared, or until waiting fails other than by a signal: then it sets the
// last-error text "accept wait failed: %s", closes the listener, switches
// advertising off and clears `running` itself, so that the next recv_start
// joins it, ends what the receiver still holds (as recv_stop does) and
// starts anew.
void *recv_accept_thread(void *);

// Starts and stops the receiver (zarn_recv_start, zarn_recv_stop; their
// contracts in zarn.h).
// `slow` is the rule that frees slots by speed (recv_limits.h); tests give
// shorter bounds.
int recv_start(int port, const char *dir, const zarn::slow_rule &slow = {});
void recv_stop();

// Writes the receiver's `field` into `out` (`cap` bytes, cut and terminated;
// kStopReasonSize hold any field): "running" ("1" or "0") or "reason" (why
// it stopped by itself; "" while it runs and before its first start, and
// kept from then until the next start). "" for any other field (zarn_recv_field).
void recv_field(const char *field, char *out, std::size_t cap);
// How many leftover temporary files the last start removed from its save
// directory (remove_leftover_files in recv_store.h); 0 before the first.
int recv_leftovers_removed();

// zarn_recv_secure_only (its contract in zarn.h), and the switch it sets,
// read by the accept thread for each offer.
int recv_secure_only(int on);
bool recv_takes_plain_offers();
