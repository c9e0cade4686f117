// SPDX-License-Identifier: MIT
#include "recv/recv_data.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>

#include "core/fd.h"
#include "core/net.h"
#include "proto/xxh64.h"
#include "recv/recv_limits.h"

namespace {

int64_t monotonic_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Watches that a transfer keeps moving: at least `min_bytes` in every
// `window_ms`. Time is cut into kSlices slices per window; at the start of
// each slice the count of bytes so far is marked. Bytes since the mark of
// kSlices slices back arrived over at least one whole window (at most one
// slice more), so a verdict of "too little" is never premature, and a
// transfer below the rate is caught at most a slice after its window.
class progress_watch {
 public:
  static constexpr int kSlices = 8;

  progress_watch(int window_ms, uint64_t min_bytes)
      : start_ms_(monotonic_ms()), slice_ms_(std::max(1, window_ms / kSlices)), min_bytes_(min_bytes) {}

  int slice_ms() const { return slice_ms_; }

  // Counts `n` bytes that arrived just now (0 after a wait that timed out).
  // False when too little arrived over the last window.
  bool note(uint64_t n) {
    const int64_t slice = (monotonic_ms() - start_ms_) / slice_ms_;
    // Slices that passed since the last call start with the count before
    // these bytes; no more than a whole ring needs writing.
    for (int64_t s = std::max(slice_ + 1, slice - kSlices); s <= slice; ++s) marks_[s % kRing] = total_;
    slice_ = std::max(slice_, slice);
    total_ += n;
    if (slice < kSlices) return true;  // younger than one window
    return total_ - marks_[(slice - kSlices) % kRing] >= min_bytes_;
  }

 private:
  static constexpr int kRing = kSlices + 1;
  int64_t start_ms_;
  int slice_ms_;
  uint64_t min_bytes_;
  int64_t slice_ = 0;
  uint64_t total_ = 0;
  uint64_t marks_[kRing] = {};
};

enum class got_kind { bytes, closed, failed, stalled, stopped };

struct got_result {
  got_kind kind;
  std::size_t bytes;
};

// One recv of up to `n` bytes, waiting through the socket's time-outs as long
// as the transfer keeps its rate and nobody breaks it off.
got_result receive_some(stream_conn &conn, uint8_t *buf, std::size_t n, progress_watch &watch,
                        const std::atomic<int> *stop, input_waiter *waiter) {
  for (;;) {
    if (stop != nullptr && stop->load() != 0) return {got_kind::stopped, 0};
    if (waiter != nullptr && !waiter->wait(conn, watch.slice_ms())) {
      if (!watch.note(0)) return {got_kind::stalled, 0};
      continue;
    }
    const ssize_t got = conn.receive(buf, n);
    if (got > 0) {
      if (!watch.note(static_cast<uint64_t>(got))) return {got_kind::stalled, 0};
      return {got_kind::bytes, static_cast<std::size_t>(got)};
    }
    if (got == 0) return {got_kind::closed, 0};
    if (errno == EINTR) continue;  // a host's signal is no failure
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!watch.note(0)) return {got_kind::stalled, 0};
      continue;
    }
    return {got_kind::failed, 0};
  }
}

// Writes all of `n` bytes: one write unless the file takes less (a signal, or
// the disk filling up), then the rest, so that a failure reports its reason.
// Returns 0 or the errno of the failure.
int write_piece(int fd, const uint8_t *buf, std::size_t n) {
  while (n > 0) {
    const ssize_t put = write(fd, buf, n);
    if (put < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (put == 0) return ENOSPC;
    buf += put;
    n -= static_cast<std::size_t>(put);
  }
  return 0;
}

// Starts the write-back of what was written since the last start, every
// kWritebackBytes, without waiting for it. A file that does not support it
// is no failure: the final flush does all the work then.
class writeback {
 public:
  explicit writeback(int fd) : fd_(fd) {}
  void written(uint64_t total) {
    if (total - started_ < zarn::kWritebackBytes) return;
    sync_file_range(fd_, static_cast<off_t>(started_), static_cast<off_t>(total - started_), SYNC_FILE_RANGE_WRITE);
    started_ = total;
  }

 private:
  int fd_;
  uint64_t started_ = 0;
};

tail_end end_of(got_kind kind) {
  if (kind == got_kind::stalled) return tail_end::stalled;
  return kind == got_kind::stopped ? tail_end::stopped : tail_end::lost;
}

// Transfers receiving at this moment, in this process: the piece size of a
// new one depends on it (see kRecvBusyTransfers).
std::atomic<int> g_running{0};

struct running_count {
  running_count() : before(g_running.fetch_add(1)) {}
  ~running_count() { g_running.fetch_sub(1); }
  int before;  // transfers that were already running
};

// Reserves the file's blocks ahead of the data, without changing its length
// (see kReserveAheadBytes), from the first piece that leaves some of the file
// still to come: a file whose data came in one piece has nothing left to
// hold room for, and its reservation (with the look at the file system it
// needs) would cost a small file more than its write. Only for speed: a file
// system without it, or without room for it, is left to the writes (whether
// an offer fits is decided before the data). A file system that reports no
// size (an unlimited tmpfs, whose blocks are the machine's memory) gets none.
class reservation {
 public:
  reservation(int fd, uint64_t size) : fd_(fd), size_(size) {}
  void written(uint64_t total) {
    if (total >= size_) return;
    if (!looked_) {
      looked_ = true;
      struct statvfs fs;
      on_ = size_ <= static_cast<uint64_t>(INT64_MAX) && fstatvfs(fd_, &fs) == 0 && fs.f_blocks != 0;
      reserved_ = total;
    }
    if (!on_ || reserved_ - total > zarn::kReserveAheadBytes / 2) return;
    const uint64_t end = std::min(size_, total + zarn::kReserveAheadBytes);
    fallocate(fd_, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(reserved_), static_cast<off_t>(end - reserved_));
    reserved_ = end;
  }

 private:
  int fd_;
  uint64_t size_;
  bool looked_ = false;
  bool on_ = false;
  uint64_t reserved_ = 0;
};

// Gives back what the reservation took beyond the file's end, when the
// transfer ends early: setting the length it already has drops the blocks
// past it and keeps every byte written.
bool release_space(int fd) {
  struct stat st {};
  return fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ftruncate(fd, st.st_size) == 0;
}

// Hashes and writes one file's data piece by piece, with the reservation
// ahead of it and the write-back behind it. A write that fails ends the
// writing: later pieces are dropped, and error() tells why.
class data_sink {
 public:
  data_sink(int fd, uint64_t size, std::atomic<uint64_t> *progress)
      : fd_(fd), progress_(progress), reserved_(fd, size), flusher_(fd) {
    xxh64_init(&state_);
  }

  // False once a write failed.
  bool put(const uint8_t *data, std::size_t n) {
    if (error_ != 0) return false;
    xxh64_update(&state_, data, n);
    if (const int err = write_piece(fd_, data, n)) {
      error_ = err;
      return false;
    }
    written_ += n;
    // The room is held before the progress shows the bytes: whatever a
    // reader of it does next finds the rest of the file reserved.
    reserved_.written(written_);
    if (progress_ != nullptr) progress_->store(written_, std::memory_order_relaxed);
    flusher_.written(written_);
    return true;
  }

  uint64_t written() const { return written_; }
  int error() const { return error_; }
  // How the file ends once its checksum is in.
  tail_end end(uint64_t checksum) {
    if (error_ != 0) return tail_end::write_failed;
    return checksum == xxh64_digest(&state_) ? tail_end::ok : tail_end::mismatch;
  }

 private:
  int fd_;
  std::atomic<uint64_t> *progress_;
  reservation reserved_;
  writeback flusher_;
  xxh64_state state_;
  uint64_t written_ = 0;
  int error_ = 0;
};

tail_result receive_data(stream_conn &conn, int out_fd, uint64_t size, uint64_t header_bytes,
                         std::atomic<uint64_t> *progress, const std::atomic<int> *stop,
                         const zarn::stall_rule &stall, const running_count &running, input_waiter *waiter) {
  const bool busy = running.before >= zarn::kRecvBusyTransfers;
  const std::size_t piece = busy ? zarn::kRecvBusyPieceBytes : zarn::kRecvPieceBytes;
  std::unique_ptr<uint8_t, free_deleter> block(
      static_cast<uint8_t *>(std::malloc(zarn::placed_block_bytes(piece))));
  if (!block) return {tail_end::write_failed, 0, ENOMEM};
  data_sink sink(out_fd, size, progress);

  progress_watch watch(stall.window_ms, stall.min_bytes);
  conn.set_receive_timeout(watch.slice_ms());
  uint64_t received = 0;
  while (received < size) {
    const std::size_t want = static_cast<std::size_t>(std::min<uint64_t>(piece, size - received));
    // The piece is copied in from its stream offset and out at its file
    // offset (see place_piece).
    uint8_t *buffer = zarn::place_piece(block.get(), header_bytes + received, received);
    const got_result got = receive_some(conn, buffer, want, watch, stop, waiter);
    if (got.kind != got_kind::bytes) return {end_of(got.kind), sink.written(), 0};
    received += got.bytes;
    // After a failed write, a session's stream goes on: the rest is read
    // and dropped.
    if (!sink.put(buffer, got.bytes) && waiter == nullptr)
      return {tail_end::write_failed, sink.written(), sink.error()};
  }

  uint8_t field[zarn::kChecksumBytes];
  for (std::size_t have = 0; have < sizeof field;) {
    const got_result got = receive_some(conn, field + have, sizeof field - have, watch, stop, waiter);
    if (got.kind != got_kind::bytes) return {end_of(got.kind), sink.written(), 0};
    have += got.bytes;
  }
  return {sink.end(zarn::get_le64(field)), sink.written(), sink.error()};
}

}  // namespace

tail_result receive_stream_tail(stream_conn &conn, int out_fd, uint64_t size, uint64_t header_bytes,
                                std::atomic<uint64_t> *progress, const std::atomic<int> *stop,
                                const zarn::stall_rule &stall, input_waiter *waiter) {
  const running_count running;
  const tail_result result = receive_data(conn, out_fd, size, header_bytes, progress, stop, stall, running, waiter);
  if (result.end != tail_end::ok && size > 0) release_space(out_fd);
  return result;
}

tail_result receive_stream_tail(int sock, int out_fd, uint64_t size, uint64_t header_bytes,
                                std::atomic<uint64_t> *progress, const std::atomic<int> *stop,
                                const zarn::stall_rule &stall) {
  stream_conn conn{unique_fd(sock)};
  const tail_result result = receive_stream_tail(conn, out_fd, size, header_bytes, progress, stop, stall);
  conn.release_fd();  // the caller's
  return result;
}

piece_writer::~piece_writer() {
  if (thread_.joinable()) {
    {
      std::lock_guard<std::mutex> guard(lock_);
      stopping_ = true;
    }
    jobs_ready_.notify_one();
    thread_.join();
  }
  if (counted_) g_running.fetch_sub(1);
}

bool piece_writer::start(writer_events *events) {
  if (g_running.fetch_add(1) >= kWriterTransfers) {
    g_running.fetch_sub(1);
    return false;
  }
  counted_ = true;
  events_ = events;
  ring_.reset(static_cast<uint8_t *>(std::malloc(kWriterRingBytes)));
  if (!ring_) {
    errno = ENOMEM;
    return false;
  }
  if (const int rc = thread_.create(main, this)) {
    errno = rc;
    return false;
  }
  return true;
}

void *piece_writer::main(void *arg) {
  static_cast<piece_writer *>(arg)->run();
  return nullptr;
}

void piece_writer::post(const job &j) {
  bool wake;
  {
    std::lock_guard<std::mutex> guard(lock_);
    jobs_.push_back(j);
    if (j.what == kind::begin) ++files_open_;
    if (j.what == kind::piece) ++pieces_waiting_;
    wake = writer_waiting_;
  }
  if (wake) jobs_ready_.notify_one();
}

uint8_t *piece_writer::take(uint64_t from, uint64_t to, std::size_t want, bool later) {
  constexpr uint64_t ring = kWriterRingBytes;
  uint64_t start = head_;
  // A piece lies in one stretch: one that would pass the ring's end starts
  // at its start instead.
  if (start % ring + zarn::placed_block_bytes(want) > ring) start += ring - start % ring;
  uint8_t *block = ring_.get() + start % ring;
  uint8_t *piece = zarn::place_piece(block, from, to);
  const uint64_t end = start + static_cast<uint64_t>(piece - block) + want;
  {
    // Pieces are written in the order given, so the ring is free from the
    // end of the last written to the start of the oldest not yet written.
    std::unique_lock<std::mutex> guard(lock_);
    while (end - freed_ > ring || (later && pieces_waiting_ >= kWriterPiecesAhead)) {
      reader_waiting_ = true;
      slot_free_.wait(guard);
      reader_waiting_ = false;
    }
  }
  taken_at_ = start;
  taken_ = piece;
  return piece;
}

void piece_writer::begin(written_file *f) {
  {
    // Each file handed on holds its room until it is done, and whoever
    // judges room looks at each: only a few at a time.
    std::unique_lock<std::mutex> guard(lock_);
    while (files_open_ >= kWriterFiles) {
      reader_waiting_ = true;
      slot_free_.wait(guard);
      reader_waiting_ = false;
    }
  }
  post({kind::begin, f, nullptr, 0, 0, false, 0});
}

void piece_writer::give(std::size_t n) {
  head_ = taken_at_ + static_cast<uint64_t>(taken_ - (ring_.get() + taken_at_ % kWriterRingBytes)) + n;
  post({kind::piece, nullptr, taken_, n, head_, false, 0});
}

void piece_writer::end(bool whole, uint64_t checksum) {
  post({kind::end, nullptr, nullptr, 0, 0, whole, checksum});
}

void piece_writer::wait_idle() {
  std::unique_lock<std::mutex> guard(lock_);
  while (files_open_ != 0) {
    reader_waiting_ = true;
    slot_free_.wait(guard);
    reader_waiting_ = false;
  }
}

void piece_writer::run() {
  written_file *f = nullptr;
  std::optional<data_sink> sink;
  for (;;) {
    job j;
    {
      std::unique_lock<std::mutex> guard(lock_);
      while (jobs_.empty() && !stopping_) {
        writer_waiting_ = true;
        jobs_ready_.wait(guard);
        writer_waiting_ = false;
      }
      if (jobs_.empty()) return;
      j = jobs_.front();
      jobs_.pop_front();
    }
    switch (j.what) {
      case kind::begin:
        f = j.file;
        sink.emplace(f->fd, f->size, f->progress);
        events_->begun(*f);
        break;
      case kind::piece: {
        if (sink->put(j.data, j.bytes)) f->written.store(sink->written(), std::memory_order_relaxed);
        bool wake;
        {
          std::lock_guard<std::mutex> guard(lock_);
          freed_ = j.ring_end;
          --pieces_waiting_;
          wake = reader_waiting_;
        }
        if (wake) slot_free_.notify_one();
        break;
      }
      case kind::end: {
        f->end = j.whole ? sink->end(j.checksum) : tail_end::lost;
        f->error = sink->error();
        if (f->end != tail_end::ok && f->size > 0) release_space(f->fd);
        bool wake;
        {
          std::lock_guard<std::mutex> guard(lock_);
          --files_open_;
          f->done.store(true, std::memory_order_release);
          wake = reader_waiting_;
        }
        f = nullptr;
        if (wake) slot_free_.notify_one();
        events_->finished();
        break;
      }
    }
  }
}

tail_result receive_stream_tail(stream_conn &conn, piece_writer &writer, written_file &f, uint64_t header_bytes,
                                const std::atomic<int> *stop, const zarn::stall_rule &stall, input_waiter *waiter) {
  progress_watch watch(stall.window_ms, stall.min_bytes);
  conn.set_receive_timeout(watch.slice_ms());
  writer.begin(&f);
  uint64_t received = 0;
  while (received < f.size) {
    const std::size_t want = static_cast<std::size_t>(std::min<uint64_t>(zarn::kRecvPieceBytes, f.size - received));
    // Only a large file's pieces wait for the writer (a small one's second
    // piece is what the read-ahead buffer held of it).
    uint8_t *buffer = writer.take(header_bytes + received, received, want, received > 0 && f.size > CHUNK_SIZE);
    const got_result got = receive_some(conn, buffer, want, watch, stop, waiter);
    if (got.kind != got_kind::bytes) {
      writer.end(false, 0);
      return {end_of(got.kind), received, 0};
    }
    writer.give(got.bytes);
    received += got.bytes;
  }
  uint8_t field[zarn::kChecksumBytes];
  for (std::size_t have = 0; have < sizeof field;) {
    const got_result got = receive_some(conn, field + have, sizeof field - have, watch, stop, waiter);
    if (got.kind != got_kind::bytes) {
      writer.end(false, 0);
      return {end_of(got.kind), received, 0};
    }
    have += got.bytes;
  }
  writer.end(true, zarn::get_le64(field));
  return {tail_end::ok, received, 0};
}
