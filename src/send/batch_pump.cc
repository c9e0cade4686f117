// SPDX-License-Identifier: MIT
// The bytes of one connection of a batch, in one thread that multiplexes
// with poll(): it writes the announcement and the files' streams while it
// reads the answers, so that a receiver's verdicts never wait behind a
// write, and no SSL call is ever made from two threads. The socket is
// non-blocking; a write that TLS could not finish is repeated with the same
// bytes, as TLS requires. A session's files are opened, read and hashed
// into the next piece by a filler thread while this one writes the last.
//
// Small files go together: header, data and checksum of as many files as
// fit are gathered into one piece of up to CHUNK_SIZE, written at once.
// What is sent without a verdict stays within kMaxUnconfirmedFiles files and
// kMaxUnconfirmedBytes bytes of data; the oldest file without a verdict may
// always go on (a file larger than the bound would otherwise never end).
//
// A file that cannot be opened at its turn, or that is shorter than it was
// when announced, still gets exactly its announced bytes (what it gave,
// then zeros) and a checksum that cannot match: the receiver stores nothing
// of it and the session goes on with the next file.
#include <fcntl.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>

#include "core/fd.h"
#include "core/thread.h"
#include "core/net.h"
#include "proto/batch.h"
#include "proto/stream.h"
#include "proto/xxh64.h"
#include "secure/tls.h"
#include "send/batch_worker.h"

namespace zarn {

namespace {

using steady = std::chrono::steady_clock;

// A one-file stream's receiver sends its reason line with the verdict byte,
// and one of the plain protocol none: the line is there at once or never.
constexpr int kReasonWaitMs = 1000;
// After a failed write, what the receiver sent before it closed is read
// within this.
constexpr int kAfterWriteFailureMs = 1000;
constexpr std::size_t kPieceBytes = CHUNK_SIZE;
constexpr std::size_t kHeaderRoom = header_bytes(kMaxNameLength) + kChecksumBytes;
// A file at least this large begins its data in a piece of its own, at the
// block's page-aligned start: the copy out of the page cache is then exact
// to the page, which the kernel's copy loop needs to be fast (a header in
// front would put the data 1 to 63 bytes past its source; proto/stream.h).
// Smaller files go behind whatever came before them.
constexpr uint64_t kAlignedDataMin = 64 * 1024;
constexpr std::size_t kBlockBytes = (kPieceBytes + kHeaderRoom + kPageBytes - 1) / kPageBytes * kPageBytes;

int ms_until(steady::time_point t) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(t - steady::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// How a connection ended, from a failed SSL call `r` and the errno it left.
std::string ssl_failure(SSL *ssl, int r, int error, const char *closed) {
  const int e = SSL_get_error(ssl, r);
  if (e == SSL_ERROR_ZERO_RETURN || (e == SSL_ERROR_SYSCALL && error == 0)) return closed;
  if (e == SSL_ERROR_SYSCALL) return std::string("connection lost: ") + std::strerror(error);
  char why[256];
  tls_error_text(why, sizeof why, "TLS failed");
  return std::string("connection lost: ") + why;
}

std::string format_unexpected(uint8_t verdict) {
  char text[64];
  std::snprintf(text, sizeof text, "send failed: unexpected response 0x%02x", verdict);
  return text;
}

struct in_flight_file {
  std::size_t k;
  uint64_t bytes;  // data bytes sent
};

// The reading side of one file: opened, read and hashed in turn by whoever
// fills the blocks (a session's filler thread, else the pump itself).
struct file_source {
  std::size_t k = 0;
  unique_fd fd;
  uint64_t given = 0;       // data bytes given so far (read, or zeros after a short read)
  bool short_read = false;  // padded: the checksum is spoiled on purpose
  std::string trouble;      // why it cannot be stored, when it cannot
  xxh64_state hash;
  bool finished = false;    // its checksum is in its block
};

// One step of filling a block, in order.
struct fill_op {
  enum class kind { open, data, trailer } what;
  file_source *src;
  uint8_t *at;        // data, trailer
  std::size_t bytes;  // data
};

// The file whose stream is being gathered (planned into blocks).
struct current_file {
  bool open = false;
  std::size_t k = 0;
  uint64_t total = 0;
  uint64_t sent = 0;
  file_source *src = nullptr;
};

struct progress_mark {
  std::size_t k;
  uint64_t sent;
  bool all;
};

class pump_run {
 public:
  pump_run(batch_worker &w, stream_conn &conn, const std::vector<std::size_t> &order,
           const std::vector<uint8_t> *announcement)
      : w_(w), conn_(conn), order_(order), announcement_(announcement), session_(announcement != nullptr),
        answered_(announcement == nullptr), max_files_(session_ ? kMaxUnconfirmedFiles : 1) {
    end_.started.assign(w.items.size(), false);
    trouble_.assign(w.items.size(), std::string());
  }
  ~pump_run() { stop_filler(); }
  pump_run(const pump_run &) = delete;
  pump_run &operator=(const pump_run &) = delete;

  batch_worker::pump_end run();

 private:
  bool all_decided() const { return decided_ == order_.size(); }
  void read_side();
  bool take(const uint8_t *in, std::size_t n);
  bool finish_verdict(const char *reason);
  void write_side();
  bool refill();
  bool plan(int b);
  void run_op(const fill_op &op);
  void take_finished();
  void start_filler();
  void stop_filler();
  static void *filler_main(void *arg);
  void fill_loop();
  void submit(int b);
  void wait_filled(int b);
  bool start_file();
  void gather_data();
  void gather_trailer();
  void apply_marks();
  void all_written();
  void end_reading(std::string why) {
    reading_ = false;
    if (end_.why.empty()) end_.why = std::move(why);
  }

  batch_worker &w_;
  stream_conn &conn_;
  const std::vector<std::size_t> &order_;
  const std::vector<uint8_t> *announcement_;
  const bool session_;
  bool answered_;  // the batch's answer came (always, for one file)
  const std::size_t max_files_;
  batch_worker::pump_end end_;
  std::vector<std::string> trouble_;  // per file of the batch: why it cannot be stored

  // Writing.
  bool announced_ = false;
  bool writing_ = true;
  bool wants_out_ = false;
  // Two blocks: while one is written, the next is filled (by the filler,
  // for a session). Each has its steps, its length and the progress marks
  // that hold once it is written.
  std::unique_ptr<uint8_t, free_deleter> blocks_[2] = {
      std::unique_ptr<uint8_t, free_deleter>(static_cast<uint8_t *>(std::aligned_alloc(kPageBytes, kBlockBytes))),
      std::unique_ptr<uint8_t, free_deleter>(static_cast<uint8_t *>(std::aligned_alloc(kPageBytes, kBlockBytes)))};
  std::vector<fill_op> ops_[2];
  std::size_t lengths_[2] = {0, 0};
  std::vector<progress_mark> block_marks_[2];
  bool planned_[2] = {false, false};  // filled or being filled, not yet written
  int next_block_ = 0;                // the block written next
  int plan_ = 0;                      // the block being planned
  const uint8_t *out_ = nullptr;
  std::size_t out_len_ = 0;
  std::size_t out_at_ = 0;
  std::size_t gathered_ = 0;  // bytes planned into the block being planned
  std::vector<progress_mark> marks_;  // of the block being written
  std::deque<std::unique_ptr<file_source>> sources_;  // in order; dropped once finished and taken
  std::size_t next_ = 0;  // in order_
  current_file cur_;
  std::deque<in_flight_file> in_flight_;
  uint64_t unconfirmed_bytes_ = 0;
  steady::time_point write_failed_at_{};

  // Reading.
  bool reading_ = true;
  bool read_wants_out_ = false;
  bool have_verdict_ = false;
  uint8_t verdict_ = 0;
  uint8_t line_[kMaxReasonText + 1];
  std::size_t line_len_ = 0;
  steady::time_point line_deadline_{};
  std::size_t decided_ = 0;
  bool remembered_ = false;
  bool all_written_ = false;

  // The filler (a session's): fills the blocks submitted, in turn.
  std::mutex fill_lock_;
  std::condition_variable fill_cv_;
  int to_fill_ = -1;               // guarded by fill_lock_: the block handed over (one at a time)
  bool filled_[2] = {false, false};  // guarded by fill_lock_
  bool filler_stop_ = false;       // guarded by fill_lock_
  bool filler_waits_ = false;      // guarded by fill_lock_
  bool pump_waits_ = false;        // guarded by fill_lock_
  zarn::thread filler_;
};

// ---- Reading the answers ------------------------------------------------------

void pump_run::read_side() {
  // The verdicts read in this turn are reported together, once it is done.
  struct held_reports {
    explicit held_reports(batch_worker &w) : w(w) { w.holding_reports = true; }
    ~held_reports() {
      w.holding_reports = false;
      w.report();
    }
    batch_worker &w;
  } held(w_);
  SSL *ssl = conn_.tls();
  uint8_t buf[4096];
  read_wants_out_ = false;
  while (reading_ && !all_decided()) {
    std::size_t got = 0;
    ERR_clear_error();
    errno = 0;
    const int r = SSL_read_ex(ssl, buf, sizeof buf, &got);
    const int error = errno;
    if (r == 1) {
      if (!take(buf, got)) return end_reading("the receiver answered out of turn");
      continue;
    }
    const int e = SSL_get_error(ssl, r);
    if (e == SSL_ERROR_WANT_READ) return;
    if (e == SSL_ERROR_WANT_WRITE) {
      read_wants_out_ = true;
      return;
    }
    // A one-file stream's receiver may send the byte alone, then close.
    if (have_verdict_ && !session_) finish_verdict("");
    return end_reading(ssl_failure(ssl, r, error, "connection closed by the receiver"));
  }
}

// Takes answer bytes; false when they cannot be an answer now.
bool pump_run::take(const uint8_t *in, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    if (all_decided()) return false;
    if (!have_verdict_) {
      have_verdict_ = true;
      verdict_ = in[i];
      line_len_ = 0;
      line_deadline_ = steady::now() + std::chrono::milliseconds(kReasonWaitMs);
      if (answered_ && in_flight_.empty()) return false;  // a verdict for no file sent
      continue;
    }
    line_[line_len_++] = in[i];
    char reason[kMaxReasonText + 1];
    if (decode_reason_line(line_, line_len_, reason)) {
      if (!finish_verdict(reason)) return false;
    } else if (line_len_ == sizeof line_) {
      return false;
    }
  }
  return true;
}

// One whole answer: the batch's, or the oldest file's without a verdict.
// False when the session cannot go on after it.
bool pump_run::finish_verdict(const char *reason) {
  have_verdict_ = false;
  // The session ticket came before the first answer: the next connection to
  // this receiver resumes the session.
  if (!remembered_) {
    remember_session(w_.receiver, conn_.tls());
    remembered_ = true;
  }
  const std::string said = reason;
  if (!answered_) {
    answered_ = true;
    {
      std::lock_guard<std::mutex> guard(w_.book->lock);
      w_.book->receiver_reason = said;
      if (verdict_ == ACK) w_.book->phase = transfer_phase::sending;
    }
    if (verdict_ == ACK) return true;
    const std::string why = verdict_ == NAK
                                ? (said.empty() ? std::string("send failed: the receiver answered NAK")
                                                : "send failed: the receiver answered NAK: " + said)
                                : format_unexpected(verdict_);
    w_.batch_reason = why;
    for (std::size_t k : order_) w_.decide(k, false, why, said);
    decided_ = order_.size();
    writing_ = false;
    return true;
  }
  const in_flight_file done = in_flight_.front();
  in_flight_.pop_front();
  unconfirmed_bytes_ -= done.bytes;
  ++decided_;
  const std::string &trouble = trouble_[done.k];
  // Answered before all of it went: the receiver ends the session.
  bool go_on = !(cur_.open && cur_.k == done.k);
  if (verdict_ == ACK && trouble.empty()) {
    w_.decide(done.k, true, "", said);
  } else if (!trouble.empty()) {
    w_.decide(done.k, false, trouble, said);
  } else if (verdict_ == NAK) {
    w_.decide(done.k, false,
              said.empty() ? "send failed: the receiver answered NAK" : "send failed: the receiver answered NAK: " + said,
              said);
  } else {
    w_.decide(done.k, false, format_unexpected(verdict_), said);
    go_on = false;  // the stream of answers cannot be trusted from here on
  }
  if (!go_on) {
    writing_ = false;
    end_reading("the receiver ended the session");
  }
  return true;
}

// ---- Writing the streams ------------------------------------------------------

void pump_run::write_side() {
  SSL *ssl = conn_.tls();
  wants_out_ = false;
  while (writing_) {
    if (out_at_ == out_len_) {
      apply_marks();
      if (!refill()) {
        if (answered_ && next_ == order_.size() && !cur_.open) all_written();
        return;
      }
    }
    std::size_t put = 0;
    ERR_clear_error();
    errno = 0;
    const int r = SSL_write_ex(ssl, out_ + out_at_, out_len_ - out_at_, &put);
    const int error = errno;
    if (r == 1) {
      out_at_ += put;
      continue;
    }
    const int e = SSL_get_error(ssl, r);
    if (e == SSL_ERROR_WANT_WRITE) {
      wants_out_ = true;
      return;
    }
    if (e == SSL_ERROR_WANT_READ) return;
    // The receiver may have answered and closed: what it sent is read
    // before the connection is given up.
    writing_ = false;
    end_.why = ssl_failure(ssl, r, error, "connection closed by the receiver");
    write_failed_at_ = steady::now();
    return;
  }
}

// Every byte of the connection's files is written: only verdicts are awaited.
void pump_run::all_written() {
  if (all_written_) return;
  all_written_ = true;
  std::lock_guard<std::mutex> guard(w_.book->lock);
  w_.book->state = send_phase::waiting;
  w_.book->phase = transfer_phase::verifying;
}

void pump_run::apply_marks() {
  for (const progress_mark &m : marks_) w_.progress(m.k, m.sent, m.all);
  marks_.clear();
}

// Gives the next piece to write; false when nothing may go now. Without a
// filler, the piece is planned and filled here; with one, the piece filled
// meanwhile is taken and the one after it planned and handed to the filler.
bool pump_run::refill() {
  out_at_ = 0;
  out_len_ = 0;
  if (!announced_ && announcement_ != nullptr) {
    announced_ = true;
    out_ = announcement_->data();
    out_len_ = announcement_->size();
    return true;
  }
  if (!answered_) return false;
  const int b = next_block_;
  if (!filler_.joinable()) {
    if (!plan(b)) return false;
    for (const fill_op &op : ops_[b]) run_op(op);
    take_finished();
  } else {
    if (!planned_[b]) {
      if (!plan(b)) return false;
      submit(b);
    }
    wait_filled(b);
    planned_[b] = false;
    take_finished();  // before the filler goes on with the next
    const int after = b ^ 1;
    if (plan(after)) {
      submit(after);
      planned_[after] = true;
      next_block_ = after;
    }
  }
  out_ = blocks_[b].get();
  out_len_ = lengths_[b];
  marks_.swap(block_marks_[b]);  // marks_ was applied and left empty
  return true;
}

// Plans the next piece into block `b`: its headers now, its steps for
// later; false when nothing may go.
bool pump_run::plan(int b) {
  plan_ = b;
  gathered_ = 0;
  ops_[b].clear();
  block_marks_[b].clear();
  while (gathered_ < kPieceBytes) {
    if (!cur_.open && !start_file()) break;
    if (cur_.sent < cur_.total) {
      if (gathered_ > 0 && cur_.total - cur_.sent >= kAlignedDataMin) break;
      const std::size_t before = gathered_;
      gather_data();
      if (gathered_ == before) break;  // the bound holds it back
      if (cur_.sent < cur_.total) continue;
    }
    gather_trailer();
  }
  lengths_[b] = gathered_;
  return gathered_ > 0;
}

// The files whose checksums are in a filled block: their troubles are
// known (before any verdict on them can come), their sources go.
void pump_run::take_finished() {
  while (!sources_.empty() && sources_.front()->finished) {
    trouble_[sources_.front()->k] = std::move(sources_.front()->trouble);
    sources_.pop_front();
  }
}

void pump_run::run_op(const fill_op &op) {
  file_source &src = *op.src;
  switch (op.what) {
    case fill_op::kind::open: {
      const std::string &path = w_.book->files[src.k].path;  // fixed before the worker started
      // Opened without blocking in case it was replaced by a FIFO or a
      // device since it was examined; reads of a regular file never block.
      src.fd.reset(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
      struct stat st;
      if (!src.fd) {
        src.trouble = std::string("send failed: cannot open '") + path + "': " + std::strerror(errno);
      } else if (fstat(src.fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        src.trouble = "send failed: '" + path + "' is not a regular file";
        src.fd.reset();
      }
      xxh64_init(&src.hash);
      break;
    }
    case fill_op::kind::data: {
      std::size_t have = 0;
      while (have < op.bytes && src.fd && !src.short_read) {
        const ssize_t got = read(src.fd.get(), op.at + have, op.bytes - have);
        if (got > 0) {
          have += static_cast<std::size_t>(got);
          continue;
        }
        if (got < 0 && errno == EINTR) continue;
        char why[kSendReasonSize];
        std::snprintf(why, sizeof why, "send failed: read failed at offset %llu: %s",
                      static_cast<unsigned long long>(src.given + have),
                      got == 0 ? "unexpected end of file" : std::strerror(errno));
        src.trouble = why;
        src.short_read = true;
      }
      if (have < op.bytes) std::memset(op.at + have, 0, op.bytes - have);
      xxh64_update(&src.hash, op.at, op.bytes);
      src.given += op.bytes;
      break;
    }
    case fill_op::kind::trailer: {
      uint64_t digest = xxh64_digest(&src.hash);
      if (!src.trouble.empty()) digest = ~digest;  // never stored
      put_le64(op.at, digest);
      src.fd.reset();
      src.finished = true;
      break;
    }
  }
}

// ---- The filler ------------------------------------------------------------------

// A session's blocks are filled in a thread of their own (the files'
// opening, reading and hashing beside the pump's encryption and writes);
// without one, the pump fills them itself.
void pump_run::start_filler() {
  if (!session_ || !blocks_[1]) return;
  filler_.create(filler_main, this);
}

void pump_run::stop_filler() {
  if (!filler_.joinable()) return;
  {
    std::lock_guard<std::mutex> guard(fill_lock_);
    filler_stop_ = true;
  }
  fill_cv_.notify_all();
  filler_.join();
}

void *pump_run::filler_main(void *arg) {
  static_cast<pump_run *>(arg)->fill_loop();
  return nullptr;
}

void pump_run::fill_loop() {
  for (;;) {
    int b;
    {
      std::unique_lock<std::mutex> guard(fill_lock_);
      while (to_fill_ < 0 && !filler_stop_) {
        filler_waits_ = true;
        fill_cv_.wait(guard);
        filler_waits_ = false;
      }
      if (filler_stop_) return;
      b = to_fill_;
      to_fill_ = -1;
    }
    for (const fill_op &op : ops_[b]) run_op(op);
    bool wake;
    {
      std::lock_guard<std::mutex> guard(fill_lock_);
      filled_[b] = true;
      wake = pump_waits_;
    }
    if (wake) fill_cv_.notify_all();
  }
}

void pump_run::submit(int b) {
  bool wake;
  {
    std::lock_guard<std::mutex> guard(fill_lock_);
    to_fill_ = b;  // the block before is filled: the pump waited for it
    wake = filler_waits_;
  }
  if (wake) fill_cv_.notify_all();
}

void pump_run::wait_filled(int b) {
  std::unique_lock<std::mutex> guard(fill_lock_);
  while (!filled_[b]) {
    pump_waits_ = true;
    fill_cv_.wait(guard);
    pump_waits_ = false;
  }
  filled_[b] = false;
}

// Opens the next file and gathers its header; false when none may start.
bool pump_run::start_file() {
  if (next_ >= order_.size() || in_flight_.size() >= max_files_) return false;
  const std::size_t k = order_[next_];
  const std::string &name = w_.book->files[k].name;  // fixed before the worker started
  if (gathered_ + header_bytes(name.size()) + kChecksumBytes > kPieceBytes + kHeaderRoom) return false;
  ++next_;
  cur_ = current_file{};
  cur_.open = true;
  cur_.k = k;
  cur_.total = w_.items[k].size;
  sources_.push_back(std::make_unique<file_source>());
  cur_.src = sources_.back().get();
  cur_.src->k = k;
  ops_[plan_].push_back({fill_op::kind::open, cur_.src, nullptr, 0});
  const header_fields h = encode_header(static_cast<uint32_t>(name.size()), cur_.total);
  uint8_t *at = blocks_[plan_].get() + gathered_;
  std::memcpy(at, h.length, sizeof h.length);
  std::memcpy(at + sizeof h.length, name.data(), name.size());
  std::memcpy(at + sizeof h.length + name.size(), h.size, sizeof h.size);
  gathered_ += header_bytes(name.size());
  in_flight_.push_back({k, 0});
  end_.started[k] = true;
  block_marks_[plan_].push_back({k, 0, false});
  return true;
}

// Gathers as much of the current file's data as fits and the bound allows.
void pump_run::gather_data() {
  std::size_t room = kPieceBytes > gathered_ ? kPieceBytes - gathered_ : 0;
  if (in_flight_.front().k != cur_.k) {
    const uint64_t left = unconfirmed_bytes_ < kMaxUnconfirmedBytes ? kMaxUnconfirmedBytes - unconfirmed_bytes_ : 0;
    room = static_cast<std::size_t>(std::min<uint64_t>(room, left));
  }
  const std::size_t want = static_cast<std::size_t>(std::min<uint64_t>(room, cur_.total - cur_.sent));
  if (want == 0) return;
  ops_[plan_].push_back({fill_op::kind::data, cur_.src, blocks_[plan_].get() + gathered_, want});
  gathered_ += want;
  cur_.sent += want;
  unconfirmed_bytes_ += want;
  in_flight_.back().bytes += want;
  block_marks_[plan_].push_back({cur_.k, cur_.sent, false});
}

void pump_run::gather_trailer() {
  ops_[plan_].push_back({fill_op::kind::trailer, cur_.src, blocks_[plan_].get() + gathered_, 0});
  gathered_ += kChecksumBytes;
  block_marks_[plan_].push_back({cur_.k, cur_.total, true});
  cur_.open = false;
}

// ---- The loop --------------------------------------------------------------------

batch_worker::pump_end pump_run::run() {
  const int fd = conn_.fd();
  if (!blocks_[0]) {
    end_.why = "out of memory";
    return end_;
  }
  start_filler();
  set_nonblocking(fd, true);
  SSL_set_mode(conn_.tls(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  for (;;) {
    read_side();
    end_.answered = answered_;
    if (all_decided()) {
      apply_marks();
      end_.complete = true;
      return end_;
    }
    if (!reading_) return end_;
    write_side();
    if (out_at_ == out_len_) apply_marks();
    if (!writing_ && !end_.why.empty() && write_failed_at_ != steady::time_point{} &&
        ms_until(write_failed_at_ + std::chrono::milliseconds(kAfterWriteFailureMs)) == 0)
      return end_;

    int timeout = w_.limits.stall_check_ms;
    if (have_verdict_ && !session_) timeout = std::min(timeout, ms_until(line_deadline_));
    if (write_failed_at_ != steady::time_point{})
      timeout = std::min(timeout, ms_until(write_failed_at_ + std::chrono::milliseconds(kAfterWriteFailureMs)));
    pollfd p{fd, static_cast<short>(POLLIN | (wants_out_ || read_wants_out_ ? POLLOUT : 0)), 0};
    const int r = poll(&p, 1, timeout);
    if (r < 0 && errno != EINTR) {
      end_.why = std::string("connection lost: ") + std::strerror(errno);
      return end_;
    }
    if (r != 0) continue;
    if (have_verdict_ && !session_ && ms_until(line_deadline_) == 0) {
      finish_verdict("");
      continue;
    }
    if (peer_vanished(fd, w_.limits)) {
      // No more retransmissions to a machine that is gone.
      set_abort_on_close(fd);
      end_.why = "the receiver stopped answering";
      return end_;
    }
  }
}

}  // namespace

batch_worker::pump_end batch_worker::pump(stream_conn &conn, const std::vector<std::size_t> &order,
                                          const std::vector<uint8_t> *announcement) {
  pump_run run(*this, conn, order, announcement);
  return run.run();
}

}  // namespace zarn
