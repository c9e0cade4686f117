// SPDX-License-Identifier: MIT
// The header stage of the receiver: accepting connections and reading and
// checking their offer headers, many at once, a piece at a time.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "core/fd.h"
#include "proto/batch.h"
#include "proto/stream.h"
#include "recv/recv_sink.h"
#include "recv/recv_state.h"
#include "secure/conn.h"
#include "secure/fingerprint.h"

namespace zarn {
// Connections whose header is still being read; one more closes the oldest.
inline constexpr int kMaxHeaderConns = 128;
// Announcements read at once in the header stage.
inline constexpr int kMaxAnnouncing = 16;
// Longest wait of one turn of the accept thread.
inline constexpr int kAcceptWaitMillis = 250;
// Rest of the listener after accept found no descriptor or memory.
inline constexpr int kAcceptRetryMillis = 100;
}  // namespace zarn

struct recv_offer {
  char name[zarn::kSlotNameSize];  // base name, at most 4095 bytes
  uint64_t size;                   // announced file size
  bool secure;                     // came inside TLS
  char fingerprint[zarn::kFingerprintSize];  // the sender's key; "" for a plain offer
  char device[zarn::kDeviceNameSize];        // its certificate's name; "" for a plain offer
  // A session's announcement (proto/batch.h), whose files are one offer
  // (`name` its batch name, `size` its total): the receiver may take it
  // (move it out) while filing. Null for a one-file offer.
  zarn::batch_announcement *batch = nullptr;
};

// How far the header of one connection has come. All zero (value-initialised)
// before the first byte. The name buffer (name length plus one byte) is the
// only allocation; it is freed when the progress is reset or destroyed.
struct header_progress {
  std::size_t got = 0;  // header bytes taken so far
  uint32_t length = 0;  // the name length, once its field is in
  uint8_t length_field[zarn::kNameLengthBytes] = {};
  uint8_t size_field[zarn::kSizeBytes] = {};
  std::unique_ptr<char, free_deleter> name;
};

enum class header_step {
  more,      // everything available was taken; the header is not complete
  complete,  // `offer` is filled: the offer may be filed
  bad,       // drop the connection without an answer
};

// Takes what `conn` (a non-blocking socket, plain or inside TLS) has of its
// header right now,
// never a byte beyond the header, and checks each field as soon as it is in.
// `bad` when the connection failed or ended before the header did, the
// length is outside 1..4096, the name is empty up to its first zero byte or
// ends in a '/' or '\\', or the name buffer could not be had. Sets no error
// text and leaves the connection open either way. The time limit is the
// caller's.
// Bytes of the length field taken before (progress->got of them) count as
// taken. Fills the offer's name and size only.
header_step read_header_some(stream_conn &conn, header_progress *progress, recv_offer *offer);

// The accept thread's work on the listener `listen_fd`, until `running` is
// seen clear (returns 0) or waiting fails other than by a signal (returns
// its error number). Makes the listener non-blocking. Each turn waits at most
// kAcceptWaitMillis for the listener and every connection in the header
// stage; accepts every waiting connection (at most kMaxHeaderConns a turn)
// into the stage, closing the oldest unanswered when kMaxHeaderConns are in
// it; passes each offer to `sink` the moment its header is complete; closes
// unanswered a bad header and one not complete `header_timeout_ms` after its
// accept. The first bytes of each connection tell a TLS ClientHello from a
// plain header (classify_stream); while an identity is open a TLS client
// gets its handshake, without blocking and within the same time bound,
// and its header is then read inside TLS; without one it is closed
// unanswered, as a bad header. A TLS client that asked for a session (ALPN,
// proto/batch.h) sends an announcement instead of a header: it is read and
// judged in the same way, within the same time, and filed as one offer (a
// batch) once complete; one that breaks a bound of the announcement is
// closed unanswered. At most kMaxAnnouncing announcements are read at once
// (each may hold a listing of up to a MiB); the others wait their turn
// within their own time. When accept finds no descriptor or memory (EMFILE, ENFILE, ENOBUFS,
// ENOMEM) the listener rests kAcceptRetryMillis while headers are still
// read, and the last-error text is set to "accept failed: %s" once until an
// accept succeeds again. On return every connection still in the stage has
// been closed unanswered.
int serve_intake(int listen_fd, const std::atomic<int> &running, int header_timeout_ms, offer_sink &sink);
