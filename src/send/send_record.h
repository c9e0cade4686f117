// SPDX-License-Identifier: MIT
// The send record: what the host reads through send_field (zarn.h).
// It belongs to the sending side alone, so nothing that writes the
// last-error text (another subsystem, a host call) can change it.
//
// Locking rule: `phase` and `total` are atomics; `reason`, `target` and
// `receiver_reason` are
// guarded by the record's own lock, which is never held while another lock
// is taken. send_start writes the record before it creates the worker;
// from then on only the worker writes it, and it has written its outcome
// before it clears g_send.running.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zarn {

// Room for a reason: "send failed: " and the longest failure text (a path of
// 4095 bytes with the system's error text).
inline constexpr std::size_t kSendReasonSize = 4608;
inline constexpr std::size_t kSendTargetSize = 32;  // "255.255.255.255:65535"

enum class send_phase : int {
  idle,        // no send started, or the last start could not create its worker
  connecting,  // started; the file is checked and the connection made
  sending,     // connected; header, data and checksum being written
  waiting,     // every byte handed to the system; no verdict yet
  confirmed,   // the receiver answered ACK
  failed,      // any other ending; the reason says why
};

// Where a send under way is (the field "phase"), finer than its state.
enum class transfer_phase : int {
  none,        // no send under way
  resolving,   // started; the file is checked and the target resolved
  connecting,  // the connection is being made
  waiting,     // connected; the receiver has not been seen taking the data
  sending,     // the receiver takes the data; bytes still to write
  verifying,   // every byte written and the receiver seen taking them; no verdict yet
};
void record_transfer_phase(transfer_phase phase);

// A start: phase `connecting` (or `idle`), reason, target, total and the
// receiver's fingerprint cleared; the transfer phase `resolving` (or
// `none`); `secure` says whether the send goes inside TLS.
void record_start(send_phase phase, bool secure = false);
void record_phase(send_phase phase);
// The size of the file being sent, known once its status was read.
void record_total(uint64_t total);
// The address and port the connection was made to.
void record_target(const char *address, int port);
// The reason line the receiver sent after its verdict ("" when none came).
void record_receiver_reason(const char *reason);
// The fingerprint of the key the receiver presented (a secure send).
void record_fingerprint(const char *fingerprint);
// Phase `failed` with `reason` (the full text, "send failed: ..."), stored
// before the phase so that a reader who sees `failed` sees its reason.
void record_failure(const char *reason);

// True once the phase is `confirmed` or `failed`: the worker of that send
// has written its outcome and has nothing left but its last stores to
// g_send, running the very last.
bool record_outcome_written();

}  // namespace zarn

// Writes the record's `field` ("state", "phase", "sent", "total", "reason",
// "target", "receiver_reason", "secure" or "fingerprint"; not null) into
// `out` (`cap` bytes, cut and terminated); "" for
// any other field (zarn_send_field). kSendReasonSize bytes hold any field.
void send_field(const char *field, char *out, std::size_t cap);
