// SPDX-License-Identifier: MIT
// The receiving data path: the part of a transfer after the header, from the
// first data byte to the checksum, into a file the caller has opened.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "proto/stream.h"
#include "recv/recv_limits.h"
#include "secure/conn.h"

namespace zarn {
// The data arrives in pieces of up to kRecvPieceBytes, one recv, one hash
// and one write each: larger than CHUNK_SIZE because each write into the page
// cache has a cost of its own that larger pieces share out (measured in
// docs/performance.md). While kRecvBusyTransfers or more transfers already
// run, a new one takes CHUNK_SIZE pieces, so that sixteen at once stay
// within a few MiB.
inline constexpr std::size_t kRecvPieceBytes = 2 * CHUNK_SIZE;
inline constexpr std::size_t kRecvBusyPieceBytes = CHUNK_SIZE;
inline constexpr int kRecvBusyTransfers = 8;
// The data buffer is one heap block of placed_block_bytes(piece): a piece
// placed at a chosen offset within a page (place_piece in proto/stream.h).
// This is the block of a transfer that is not busy.
inline constexpr std::size_t kRecvBufferBytes = placed_block_bytes(kRecvPieceBytes);
// Write-back of the file's data is started each time this much more has been
// written, so that a flush at the end finds little left to write.
inline constexpr uint64_t kWritebackBytes = 8 * 1024 * 1024;
// The file's blocks are reserved this far ahead of the data (and never past
// the offered size), renewed each time the data has used half of it: the
// file system allocates no block per write, and an offer whose sender sends
// little or nothing cannot hold more of the disk than this.
inline constexpr uint64_t kReserveAheadBytes = 16 * 1024 * 1024;
}  // namespace zarn

// What a data path waiting for bytes may do meanwhile: a session's worker
// writes the verdicts that became ready (recv_session.h). wait() returns
// true once `conn` has bytes to read (or has ended or failed), false when
// none came within `timeout_ms`.
class input_waiter {
 public:
  virtual bool wait(stream_conn &conn, int timeout_ms) = 0;

 protected:
  ~input_waiter() = default;
};

// How the tail of a stream ended.
enum class tail_end {
  ok,            // every data byte arrived and was written; the checksum matches
  lost,          // the connection ended or failed before the data and checksum were in
  stalled,       // the sender made too little progress (see recv_limits.h)
  write_failed,  // a write to the file failed (or no memory for the buffer); see `error`
  mismatch,      // everything arrived, but the checksum differs
  stopped,       // broken off: `stop` was set
};

struct tail_result {
  tail_end end;
  uint64_t received;  // data bytes received and written to the file (before a failed write)
  int error;          // errno for write_failed, else 0
};

// Reads `size` data bytes from `conn`, hashing each piece once and writing it
// to `out_fd` with one write per piece, then the 8-byte checksum, and compares.
// From the first piece that leaves some of the file still to come, its blocks
// are reserved ahead of the data (kReserveAheadBytes) where the file system
// can and reports its size (without changing the file's length), and a
// transfer that ends early gives back what it did not use.
// `header_bytes`, the length of the header before the data, only decides where
// in the buffer the pieces go (for speed). `progress`, when not null, holds the
// data bytes written so far (for readers on other threads). The buffer is
// owned inside and released on every path. Sends nothing; sets SO_RCVTIMEO
// of its socket for its own use. A transfer that receives fewer than
// stall.min_bytes of data and checksum in any stall.window_ms ends as
// `stalled`. `stop`, when not null, is looked at before every receive and at
// every receive time-out (a slice of the stall window): once it is non-zero
// the transfer ends as `stopped`. With a `waiter` (a session's worker, whose
// stream goes on after this file), each receive waits for bytes through it
// (a slice of the stall window at a time), and a write that fails ends the
// writing but not the reading: the rest of the data and the checksum are
// read and dropped, so that the stream stands at the next file, and the
// result is `write_failed`. Without one, it ends the transfer at once.
tail_result receive_stream_tail(stream_conn &conn, int out_fd, uint64_t size, uint64_t header_bytes,
                                std::atomic<uint64_t> *progress, const std::atomic<int> *stop = nullptr,
                                const zarn::stall_rule &stall = {}, input_waiter *waiter = nullptr);
// The same on a plain socket that stays the caller's.
tail_result receive_stream_tail(int sock, int out_fd, uint64_t size, uint64_t header_bytes,
                                std::atomic<uint64_t> *progress, const std::atomic<int> *stop = nullptr,
                                const zarn::stall_rule &stall = {});
