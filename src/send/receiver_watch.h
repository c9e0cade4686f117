// SPDX-License-Identifier: MIT
// Whether the receiver has been seen taking the data, judged from the
// connection's TCP state alone: the stream carries nothing back before the
// verdict, so a host's decision shows only in how the receiver's window
// moves. Its right edge (bytes it acknowledged plus the window it offers)
// grows while its buffer fills, but no further than the buffer holds,
// unless the receiver reads. So the receiver has taken data once
//  - the right edge lies further than any receiver buffer holds unread
//    (kUnreadBound past the header: the receiver asks for buffers of
//    kSocketBufferBytes, which the kernel doubles), or
//  - the right edge grows with nothing more acknowledged, after it had stood
//    still for kSettledMs: only a read makes room without new data. (The
//    settling keeps out the window update that the reading of the header
//    itself may send.)
// A file that the receiver's buffers hold whole, taken without the window
// ever closing, may show neither: then the acceptance is not seen at all.
#pragma once

#include <chrono>
#include <cstdint>

#include "core/net.h"

namespace zarn {
inline constexpr uint64_t kUnreadBound = 2 * static_cast<uint64_t>(kSocketBufferBytes) + (256u << 10);
inline constexpr int kSettledMs = 100;
}  // namespace zarn

class receiver_watch {
 public:
  receiver_watch() = default;
  explicit receiver_watch(uint64_t header_bytes) : header_(header_bytes) {}
  // Looks at `sock` once more; true once the receiver has been seen taking
  // data (and from then on).
  bool look(int sock);
  bool taken() const { return taken_; }
  // The receiver counts as taking the data from the start (a sender's
  // option for tests: see sender_options).
  void assume_taken() { taken_ = true; }

 private:
  uint64_t header_ = 0;
  bool taken_ = false;
  bool seen_ = false;
  uint64_t acked_ = 0;  // at the last look
  uint64_t edge_ = 0;   // at the last look
  std::chrono::steady_clock::time_point edge_since_;  // when edge_ was first seen
};
