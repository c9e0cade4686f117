// SPDX-License-Identifier: MIT
// The send record: what the host reads of a send through its sender's
// field() (zarn_send_field in zarn.h). It belongs to its sender alone, so
// nothing that writes the last-error text (another subsystem, a host call)
// can change it. Its "state" is the send's phase (send/send_state.h), its
// "sent" and "total" the send state's counts: nothing is held twice.
//
// Locking rule: `transfer` and `secure` are atomics; `reason`, `target`,
// `receiver_reason` and `fingerprint` are guarded by `lock`, which is never
// held while another lock is taken. A start writes the record before it
// creates the worker; from then on only the worker writes it, and it has
// written it whole before it makes the send's phase final.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>

#include "proto/stream.h"
#include "secure/fingerprint.h"
#include "send/send_state.h"

namespace zarn {

// Room for a reason: "send failed: " and the longest failure text (a path of
// 4095 bytes with the system's error text).
inline constexpr std::size_t kSendReasonSize = 4608;
inline constexpr std::size_t kSendTargetSize = 32;  // "255.255.255.255:65535"

// Where a send under way is (the field "phase"), finer than its state.
enum class transfer_phase : int {
  none,        // no send under way
  resolving,   // started; the file is checked and the target resolved
  connecting,  // the connection is being made
  waiting,     // connected; the receiver has not been seen taking the data
  sending,     // the receiver takes the data; bytes still to write
  verifying,   // every byte written and the receiver seen taking them; no verdict yet
};

// The words of the fields "state" and "phase".
const char *phase_name(send_phase phase);
const char *transfer_phase_name(transfer_phase phase);

struct send_record {
  std::atomic<transfer_phase> transfer{transfer_phase::none};
  // -1 before the first start, then 1 for a secure send, 0 for a plain one.
  std::atomic<int> secure{-1};
  mutable std::mutex lock;
  char reason[kSendReasonSize] = "";                // guarded by lock
  char target[kSendTargetSize] = "";                // guarded by lock
  char receiver_reason[kMaxReasonText + 1] = "";  // guarded by lock
  char fingerprint[kFingerprintSize] = "";          // guarded by lock
};

}  // namespace zarn
