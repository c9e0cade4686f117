// SPDX-License-Identifier: MIT
// The host's operations on the receive queue, behind the zarn_recv_* queue
// functions of zarn.h (whose contracts they keep). Text results are written
// into the caller's buffer, cut to its size and always terminated; field
// names are never null here.
#pragma once

#include <cstddef>

#include "recv/recv_records.h"
#include "recv/recv_state.h"

namespace zarn {
// A pending offer's field text: 63 bytes at most, as the 1.0 interface says.
inline constexpr std::size_t kPendingFieldSize = 64;
}  // namespace zarn

// Refuses the pending offer in `s`: NAK with `reason` as its line, the
// connection closed, the offer recorded as refused with `reason`, the slot
// cleared. Under the receiver lock.
void refuse_offer(recv_slot &s, const char *reason);

int recv_pending_count();
void recv_pending_field(int index, const char *field, char *out, std::size_t cap);
int recv_accept(int index);
int recv_reject(int index);

int recv_pending_id(int index);
int recv_accept_id(int id);
int recv_reject_id(int id);
// Room for any field: the longest is a path (kTransferFieldSize).
void recv_transfer_field(int id, const char *field, char *out, std::size_t cap);

// The path of the last file stored intact (kPathSize bytes hold it whole).
void recv_last_file(char *out, std::size_t cap);
