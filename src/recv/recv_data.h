// SPDX-License-Identifier: MIT
// The receiving data path: the part of a transfer after the header, from the
// first data byte to the checksum, into a file the caller has opened.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>

#include "core/thread.h"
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

// A file whose data a piece_writer hashes and writes: filled in by the
// reading thread before its first piece, the outcome by the writer before
// `done`.
struct written_file {
  int fd = -1;
  uint64_t size = 0;
  std::size_t index = 0;                       // the reader's own, handed to begun()
  std::atomic<uint64_t> *progress = nullptr;   // data bytes written so far, when not null
  tail_end end = tail_end::ok;                 // ok, mismatch, write_failed, or lost: not all read
  std::atomic<uint64_t> written{0};            // data bytes written so far (before a failed write)
  int error = 0;                               // errno of write_failed
  std::atomic<bool> done{false};               // the writer is done with the file and its descriptor
};

// What a piece_writer tells its reader, on the writer's thread.
class writer_events {
 public:
  virtual void begun(written_file &f) = 0;  // before its first byte is written
  virtual void finished() = 0;              // just after a file's `done` is set (it may be gone)
 protected:
  ~writer_events() = default;
};

// A thread that hashes and writes the files a session's worker reads, so
// that receiving what follows (and its decryption) runs beside the write
// into the page cache. The worker reads each piece into a ring of
// kWriterRingBytes, behind the one before (a small file's piece takes
// little of it), and hands it on; files are written in the order given,
// one after the other, with the reservation and write-back of
// receive_stream_tail, at most kWriterFiles at a time (each holds room
// that the room check counts until it is done). A write that fails ends
// that file's writing, not the reading. Not copyable; stopping (the
// destructor) waits for what was handed on. A started writer counts as a
// running transfer (kRecvBusyTransfers), and starts only while fewer than
// kWriterTransfers run: beyond them the cores are busy anyway, and its
// buffers would pass the memory bound.
inline constexpr std::size_t kWriterRingBytes = 2 * zarn::kRecvBufferBytes;
inline constexpr std::size_t kWriterFiles = 8;  // begun and not done
inline constexpr std::size_t kWriterPiecesAhead = 2;
inline constexpr int kWriterTransfers = 4;

class piece_writer {
 public:
  piece_writer() = default;
  ~piece_writer();
  piece_writer(const piece_writer &) = delete;
  piece_writer &operator=(const piece_writer &) = delete;

  // False when too many transfers run, or (errno set) when its buffers or
  // thread cannot be had.
  bool start(writer_events *events);
  bool started() const { return thread_.joinable(); }

  // The reading thread's side. take() waits for room for a piece of up to
  // `want` bytes (at most kRecvPieceBytes) copied in from `from` and out to
  // `to` (place_piece), and for a file's later piece (`later`) also until
  // fewer than kWriterPiecesAhead pieces wait: what arrives meanwhile is
  // then received as one piece, and each write into the page cache has a
  // cost of its own. give() hands on `n` bytes of it; begin() and end() bracket a file's pieces. end()
  // with `whole` false: the stream ended before the file's data and
  // checksum were in (the file ends as lost).
  uint8_t *take(uint64_t from, uint64_t to, std::size_t want, bool later);
  void begin(written_file *f);
  void give(std::size_t n);
  void end(bool whole, uint64_t checksum);
  // Waits until every file handed on is done.
  void wait_idle();

 private:
  enum class kind { begin, piece, end };
  struct job {
    kind what;
    written_file *file;   // begin
    const uint8_t *data;  // piece
    std::size_t bytes;    // piece
    uint64_t ring_end;    // piece: the ring is free up to here once it is written
    bool whole;           // end
    uint64_t checksum;    // end
  };
  static void *main(void *arg);
  void run();
  void post(const job &j);

  writer_events *events_ = nullptr;
  std::unique_ptr<uint8_t, void (*)(void *)> ring_{nullptr, free};
  bool counted_ = false;        // in the count of running transfers
  // Offsets in the ring count on from its start (their remainder is the
  // place): the reader's own, the end of what it handed on and the start of
  // the room take() gave, and where that piece starts.
  uint64_t head_ = 0;
  uint64_t taken_at_ = 0;
  uint8_t *taken_ = nullptr;

  std::mutex lock_;
  std::condition_variable jobs_ready_;   // the writer waits for jobs
  std::condition_variable slot_free_;    // the reader waits for a slot or for idle
  std::deque<job> jobs_;                 // guarded by lock_
  uint64_t freed_ = 0;                   // guarded by lock_: the ring is written up to here
  std::size_t pieces_waiting_ = 0;       // guarded by lock_: given and not written
  std::size_t files_open_ = 0;           // guarded by lock_: begun and not done
  bool writer_waiting_ = false;          // guarded by lock_
  bool reader_waiting_ = false;          // guarded by lock_
  bool stopping_ = false;                // guarded by lock_
  zarn::thread thread_;
};

// The tail of one file read through `writer` (started): the data in pieces
// handed on as they arrive, then the checksum. Returns ok once all of it is
// read (the file's outcome is `f`'s once it is done), or how the reading
// ended (lost, stalled, stopped; `received` then counts what was read). As
// the overload above with a waiter, which it needs.
tail_result receive_stream_tail(stream_conn &conn, piece_writer &writer, written_file &f, uint64_t header_bytes,
                                const std::atomic<int> *stop, const zarn::stall_rule &stall, input_waiter *waiter);
