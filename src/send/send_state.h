// SPDX-License-Identifier: MIT
// The state of one sender's current or last send, shared by the host's
// threads and that send's worker.
//
// Locking rule: none for the fields below. `phase`, `sent` and `total` are
// atomics written by one side and read by the other; `thread` is touched
// only under the sender's start lock (send/sender.h).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "core/thread.h"
#include "proto/stream.h"
#include "secure/fingerprint.h"

namespace zarn {
inline constexpr std::size_t kSendHostSize = 512;   // a sender's host text
inline constexpr std::size_t kSendFileSize = 4096;  // a sender's path text
// The worker's one heap block for file data: room for a CHUNK_SIZE piece
// placed anywhere within a page (place_piece in proto/stream.h).
inline constexpr std::size_t kSendBufferBytes = placed_block_bytes(CHUNK_SIZE);

// Where a send is: the one state of a send, from which its status, its
// record's "state" and running, finished and ok are all read.
enum class send_phase : int {
  idle,        // no send started, or the last start could not create its worker
  connecting,  // started; the file is checked and the connection made
  sending,     // connected; header, data and checksum being written
  waiting,     // every byte handed to the system; no verdict yet
  confirmed,   // the receiver answered ACK
  failed,      // any other ending; the reason says why
};
}  // namespace zarn

struct send_state {
  // Set by the start that gets past its refusals (connecting), moved on by
  // the worker, and made final (confirmed, failed) as the worker's last
  // store: once it is final the worker touches nothing of its sender.
  std::atomic<zarn::send_phase> phase{zarn::send_phase::idle};
  std::atomic<uint64_t> sent{0};   // bytes sent, as last reported by the worker
  std::atomic<uint64_t> total{0};  // the file's size once the worker read it; 0 until then
  zarn::thread thread;             // the current or last worker, until the next start joins it

  // True from a successful start until the worker has written its outcome.
  bool running() const {
    const zarn::send_phase p = phase.load();
    return p != zarn::send_phase::idle && !outcome(p);
  }
  // True once the current send's worker has written its outcome.
  bool finished() const { return outcome(phase.load()); }
  // The outcome of the finished send: confirmed.
  bool ok() const { return phase.load() == zarn::send_phase::confirmed; }

  static bool outcome(zarn::send_phase p) {
    return p == zarn::send_phase::confirmed || p == zarn::send_phase::failed;
  }
};

// The progress callback of a send: called on the worker's thread after each
// piece of data with the bytes sent so far and the file's size.
using progress_fn = void (*)(send_state &state, uint64_t sent, uint64_t total);

// The callback that a start installs: stores sent, then total, into `state`.
void send_progress_hook(send_state &state, uint64_t sent, uint64_t total);
