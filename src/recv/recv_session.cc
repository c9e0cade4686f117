// SPDX-License-Identifier: MIT
#include "recv/recv_session.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/fd.h"
#include "core/net.h"
#include "core/text.h"
#include "core/thread.h"
#include "proto/batch.h"
#include "proto/stream.h"
#include "recv/recv_batch.h"
#include "recv/recv_commit.h"
#include "recv/recv_data.h"
#include "recv/recv_records.h"
#include "recv/recv_store.h"
#include "secure/conn.h"

namespace {

using steady = std::chrono::steady_clock;
using zarn::kPathSize;
using zarn::kReasonSize;

// Batches of at least this many files have their unnamed files made ahead.
constexpr std::size_t kPoolFromFiles = 32;

// One file read from the session and not yet answered.
struct read_file {
  std::size_t index = 0;   // in the batch
  uint64_t size = 0;
  uint64_t received = 0;
  std::string folder;      // its folder as paths show it: the save directory and the name's folders
  std::string folders;     // the name's folders alone ("a/b"), "" at the top
  std::string base;        // the name's last component (the file keeps a pointer to it)
  written_file out;        // its data, when the session's writer writes it (before `file`, which counts by it)
  std::unique_ptr<incoming_file> file;  // null once it failed
  std::string path;        // the final path, once stored (set by the committer)
  char reason[kReasonSize] = "";
  bool ok = false;         // stored (set by the committer)
  bool done = false;       // its verdict may go out; guarded by the session's lock
  bool in_writer = false;  // the writer has it: its outcome is known once out.done
};

class session final : public input_waiter, public writer_events {
 public:
  session(zarn::Receiver &rx, int slot, stream_conn &conn, zarn::batch_files &batch)
      : rx_(rx), r_(rx.state()), slot_(slot), conn_(conn), batch_(batch) {}
  ~session() { join_committer(); }
  session(const session &) = delete;
  session &operator=(const session &) = delete;

  // The whole session; `reason` and `all_stored` as run_session says.
  void run(char reason[kReasonSize], bool *all_stored);

  bool wait(stream_conn &conn, int timeout_ms) override;
  void begun(written_file &f) override { set_under_way(f.index); }
  void finished() override;

 private:
  static void *committer_main(void *arg);
  void commit_loop();
  void join_committer();

  bool start();
  void receive_files(char end_reason[kReasonSize]);
  bool read_exact(void *buf, std::size_t n, char reason[kReasonSize]);
  bool read_header(const zarn::batch_entry &entry, std::size_t *header_bytes, char reason[kReasonSize]);
  bool open_folder(const std::string &name, read_file &f, unique_fd *folder, bool *same_fs);
  void hand_on(std::unique_ptr<read_file> f);
  void start_round();
  void wait_for_room();
  void wait_for_wake(int timeout_ms);
  void answer_ready();
  void record_answer(const read_file &f);
  bool send_message(uint8_t verdict, const char *reason);
  bool send_messages(const uint8_t *bytes, std::size_t n);
  void set_under_way(std::size_t k);
  bool settle(read_file &f, const tail_result &tail, bool prepared, char why[kReasonSize]);
  void collect_written();
  // A file at the front of writing_ may be handed on. Asked after parked_
  // is set: the writer then wakes the worker for a file done after it.
  bool ready_to_collect() const {
    return !writing_.empty() && (!writing_.front()->in_writer || writing_.front()->out.done.load());
  }
  void wait_for_writer();
  bool use_writer();
  void end_unreceived(std::size_t from, const char *why);
  bool stopped(char reason[kReasonSize]) const;

  zarn::Receiver &rx_;
  recv_state &r_;
  const int slot_;
  stream_conn &conn_;
  zarn::batch_files &batch_;
  unique_fd wake_;        // eventfd: the committer made files durable
  unique_fd save_dir_;    // where every folder is made
  dev_t save_dev_ = 0;    // its file system
  bool unnamed_files_ = false;  // files are made unnamed and linked in at the end
  bool volatile_fs_ = false;    // the save directory is a tmpfs: links need no flush
  unnamed_pool pool_;           // and, for a batch of many, made ahead
  bool pool_started_ = false;
  unique_fd sink_;        // /dev/null: the data of a file that cannot be stored
  std::string last_folders_;  // the folders of the last file and their descriptor,
  unique_fd last_folder_;     // for the next file in the same folder,
  bool last_folder_same_fs_ = true;  // and whether it is on the save directory's file system
  space_claim claim_;         // the room the files not yet begun will take
  bool broken_ = false;       // no verdict can be sent any more
  char broken_reason_[kReasonSize] = "";

  std::mutex lock_;
  std::condition_variable work_;                  // files to commit, or closing
  std::deque<std::unique_ptr<read_file>> unanswered_;  // guarded by lock_: in order
  std::vector<read_file *> to_commit_;            // guarded by lock_
  bool closing_ = false;                          // guarded by lock_
  std::atomic<uint64_t> rounds_done_{0};          // rounds the committer ended (changed under lock_)
  uint64_t rounds_answered_ = 0;                  // the worker's own: rounds_done_ at its last answers
  bool done_unanswered_ = false;                  // the worker's own: a file done without a round
  uint64_t unanswered_bytes_ = 0;                 // the worker's own
  // Files handed over since the committer was last woken (the worker's
  // own): it is woken when the worker would wait, or once these are a
  // quarter of what may be unanswered, so that a round takes what came
  // meanwhile instead of one file each.
  std::size_t held_files_ = 0;
  uint64_t held_bytes_ = 0;
  zarn::thread committer_;
  // Files read and handed to the writer, in order, and those read after
  // them, which are handed on behind them (the worker's own).
  std::deque<std::unique_ptr<read_file>> writing_;
  std::atomic<bool> parked_{false};  // the worker waits on wake_: the writer wakes it for each file done
  bool writer_tried_ = false;  // started (or not) at the first file that goes through it
  piece_writer writer_;  // last: stopped first
};

bool session::stopped(char reason[kReasonSize]) const {
  if (r_.break_off[slot_].load() == 0) return false;
  format_cut(reason, kReasonSize, "%s", r_.breaking_off.load() ? "receiver stopped" : "too slow");
  return true;
}

void *session::committer_main(void *arg) {
  static_cast<session *>(arg)->commit_loop();
  return nullptr;
}

void session::commit_loop() {
  std::vector<read_file *> files;
  std::vector<zarn::commit_group::item> items;
  // Where the round's paths are written: the files waiting keep only the
  // paths they got.
  std::vector<char> paths;
  for (;;) {
    {
      std::unique_lock<std::mutex> guard(lock_);
      work_.wait(guard, [&] { return closing_ || !to_commit_.empty(); });
      if (to_commit_.empty()) return;
      files.swap(to_commit_);
    }
    items.clear();
    paths.assign(files.size() * kPathSize, '\0');
    for (std::size_t i = 0; i < files.size(); ++i)
      items.push_back({files[i]->file.get(), &paths[i * kPathSize], files[i]->reason});
    rx_.commits().commit_all(items.data(), items.size());
    {
      std::lock_guard<std::mutex> guard(lock_);
      for (std::size_t i = 0; i < files.size(); ++i) {
        files[i]->ok = items[i].ok;
        if (items[i].ok) files[i]->path = items[i].path;
        files[i]->done = true;
      }
      ++rounds_done_;
    }
    files.clear();
    const uint64_t one = 1;
    while (write(wake_.get(), &one, sizeof one) < 0 && errno == EINTR) {
    }
  }
}

void session::join_committer() {
  if (!committer_.joinable()) return;
  {
    std::lock_guard<std::mutex> guard(lock_);
    closing_ = true;
  }
  work_.notify_one();
  committer_.join();
}

bool session::send_message(uint8_t verdict, const char *reason) {
  uint8_t message[zarn::kVerdictMessageBytes];
  const std::size_t n = zarn::encode_verdict(verdict, reason, message);
  return send_messages(message, n);
}

bool session::send_messages(const uint8_t *bytes, std::size_t n) {
  if (broken_) return false;
  if (conn_.send_all(bytes, n)) return true;
  broken_ = true;
  format_cut(broken_reason_, sizeof broken_reason_, "%s", errno == ETIMEDOUT ? "stalled" : "connection lost");
  return false;
}

// Waits until the committer or the writer wakes the worker, at most
// `timeout_ms` (-1: no limit); not at all while a written file waits to be
// handed on.
void session::wait_for_wake(int timeout_ms) {
  pollfd p{wake_.get(), POLLIN, 0};
  parked_.store(true);
  const int ready = poll(&p, 1, ready_to_collect() ? 0 : timeout_ms);
  parked_.store(false);
  if (ready <= 0) return;
  uint64_t count;
  while (read(wake_.get(), &count, sizeof count) < 0 && errno == EINTR) {
  }
}

void session::finished() {
  if (!parked_.load()) return;
  const uint64_t one = 1;
  while (write(wake_.get(), &one, sizeof one) < 0 && errno == EINTR) {
  }
}

bool session::wait(stream_conn &conn, int timeout_ms) {
  const auto until = steady::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    collect_written();
    answer_ready();
    if (conn.buffered() > 0 || (conn.tls() != nullptr && SSL_has_pending(conn.tls()) == 1)) return true;
    const auto now = steady::now();
    const int left =
        now >= until ? 0 : static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(until - now).count());
    pollfd p[2] = {{conn.fd(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    int ready = poll(p, 2, 0);
    if (ready == 0 && left > 0) {
      start_round();  // nothing to read: the files read so far are committed meanwhile
      parked_.store(true);
      if (!ready_to_collect()) ready = poll(p, 2, left);
      parked_.store(false);
      if (ready == 0) continue;  // a file was written meanwhile
    }
    if (ready < 0 && errno != EINTR) return true;  // the receive tells what failed
    if (ready > 0 && p[0].revents != 0) return true;
    if (ready > 0 && p[1].revents != 0) {
      wait_for_wake(0);
      continue;
    }
    if (steady::now() >= until) return false;
  }
}

void session::answer_ready() {
  // Nothing new since the last look: no round ended, and no file was
  // answered without one (the worker looks for bytes many times a file).
  if (rounds_done_.load() == rounds_answered_ && !done_unanswered_) return;
  std::vector<std::unique_ptr<read_file>> ready;
  {
    std::lock_guard<std::mutex> guard(lock_);
    rounds_answered_ = rounds_done_.load();
    done_unanswered_ = false;
    while (!unanswered_.empty() && unanswered_.front()->done) {
      ready.push_back(std::move(unanswered_.front()));
      unanswered_.pop_front();
    }
  }
  if (ready.empty()) return;
  // Their verdicts go out in one write.
  std::vector<uint8_t> messages;
  messages.reserve(ready.size() * 16);
  for (const auto &f : ready) {
    unanswered_bytes_ -= f->size;
    // A file that failed leaves nothing behind before its sender hears NAK.
    f->file.reset();
    if (f->ok) format_cut(f->reason, sizeof f->reason, "stored");
    zarn::clean_reason(f->reason);
    uint8_t message[zarn::kVerdictMessageBytes];
    const std::size_t n = zarn::encode_verdict(f->ok ? ACK : NAK, f->reason, message);
    messages.insert(messages.end(), message, message + n);
  }
  send_messages(messages.data(), messages.size());
  {
    std::lock_guard<std::mutex> guard(r_.lock);
    for (const auto &f : ready) record_answer(*f);
  }
  // Told once the lock is free, so that a host woken by it finds it free.
  r_.changes.changed();
}

void session::record_answer(const read_file &f) {
  zarn::batch_file &record = batch_.files[f.index];
  record.received = f.received;
  record.reason = f.reason;
  if (f.ok) {
    record.state = transfer_state::stored;
    const char *base = zarn::base_name(f.path.c_str());
    std::string stored_as = f.folders.empty() ? base : f.folders + "/" + base;
    if (stored_as != record.name) record.stored_as = std::move(stored_as);
    ++batch_.stored;
    format_cut(rx_.last_file_record(), kPathSize, "%s", f.path.c_str());
  } else {
    record.state = transfer_state::failed;
    ++batch_.failed;
    set_error("receive failed: %s: %s", record.name.c_str(), f.reason);
  }
}

void session::wait_for_room() {
  for (;;) {
    collect_written();
    answer_ready();
    // Files read count from when they are read, in the writer or not.
    std::size_t waiting = writing_.size();
    uint64_t bytes = unanswered_bytes_;
    for (const auto &f : writing_) bytes += f->size;
    {
      std::lock_guard<std::mutex> guard(lock_);
      waiting += unanswered_.size();
    }
    if (waiting == 0 || (waiting < zarn::kMaxUnconfirmedFiles && bytes < zarn::kMaxUnconfirmedBytes)) return;
    start_round();
    wait_for_wake(-1);
  }
}

void session::hand_on(std::unique_ptr<read_file> f) {
  {
    std::lock_guard<std::mutex> guard(r_.lock);
    batch_.files[f->index].received = f->received;
    r_.received[slot_].fetch_add(f->received);
    // The writer may have begun the next file already.
    if (batch_.under_way == static_cast<int>(f->index)) {
      batch_.under_way = -1;
      batch_.current.store(0);
    }
  }
  const uint64_t size = f->size;
  unanswered_bytes_ += size;
  // A file that others wait beside is closed now: it will be flushed with
  // its whole file system, and files waiting hold no descriptor. One alone
  // keeps its own, for a flush of its own. (Only this thread changes the
  // list of files unanswered.)
  if (f->file && !unanswered_.empty() && !f->file->close_data(f->reason)) f->file.reset();
  const bool commit = f->file != nullptr;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (commit) {
      to_commit_.push_back(f.get());
    } else {
      f->done = true;
      done_unanswered_ = true;
    }
    unanswered_.push_back(std::move(f));
  }
  if (commit) {
    ++held_files_;
    held_bytes_ += size;
    if (held_files_ >= zarn::kMaxUnconfirmedFiles / 4 || held_bytes_ >= zarn::kMaxUnconfirmedBytes / 4) start_round();
  }
  answer_ready();
}

void session::start_round() {
  if (held_files_ == 0) return;
  held_files_ = 0;
  held_bytes_ = 0;
  work_.notify_one();
}

// No change is told for a file that starts (only for one that ends): a
// host woken for each start of a file would look at the receiver once more
// per file, on the lock this session takes for each file, which costs the
// batch more than it tells (a progress line reads "received" on its timer).
void session::set_under_way(std::size_t k) {
  std::lock_guard<std::mutex> guard(r_.lock);
  batch_.files[k].state = transfer_state::receiving;
  batch_.under_way = static_cast<int>(k);
  batch_.current.store(0);
}

void session::end_unreceived(std::size_t from, const char *why) {
  char reason[kReasonSize];
  format_cut(reason, sizeof reason, "not received: %s", why);
  zarn::clean_reason(reason);
  {
    std::lock_guard<std::mutex> guard(r_.lock);
    batch_.under_way = -1;
    for (std::size_t k = from; k < batch_.files.size(); ++k) {
      zarn::batch_file &f = batch_.files[k];
      if (f.state != transfer_state::pending && f.state != transfer_state::receiving) continue;
      f.state = transfer_state::failed;
      f.reason = reason;
      ++batch_.failed;
    }
  }
  r_.changes.changed();
}

// Reads all of `n` bytes, answering what is ready while it waits; the whole
// read must come within one stall window.
bool session::read_exact(void *buf, std::size_t n, char reason[kReasonSize]) {
  auto *bytes = static_cast<uint8_t *>(buf);
  const int window = rx_.options().stall.window_ms;
  const auto until = steady::now() + std::chrono::milliseconds(window);
  for (std::size_t have = 0; have < n;) {
    if (stopped(reason)) return false;
    const auto now = steady::now();
    if (now >= until) {
      format_cut(reason, kReasonSize, "stalled");
      return false;
    }
    const int left = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(until - now).count());
    if (!wait(conn_, std::min(left, std::max(1, window / 8)))) continue;
    const ssize_t got = conn_.receive(bytes + have, n - have);
    if (got > 0) {
      have += static_cast<std::size_t>(got);
      continue;
    }
    if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    format_cut(reason, kReasonSize, "connection lost");
    return false;
  }
  return true;
}

// Reads a file's header and checks it against its announced entry.
bool session::read_header(const zarn::batch_entry &entry, std::size_t *header_bytes, char reason[kReasonSize]) {
  uint8_t length[zarn::kNameLengthBytes];
  if (!read_exact(length, sizeof length, reason)) return false;
  const uint32_t n = zarn::decode_name_length(length);
  if (n != entry.name.size()) {
    format_cut(reason, kReasonSize, "not the announced file");
    return false;
  }
  std::string name(n, '\0');
  if (!read_exact(name.data(), n, reason)) return false;
  uint8_t size[zarn::kSizeBytes];
  if (!read_exact(size, sizeof size, reason)) return false;
  if (name != entry.name || zarn::decode_size(size) != entry.size) {
    format_cut(reason, kReasonSize, "not the announced file");
    return false;
  }
  *header_bytes = zarn::header_bytes(n);
  return true;
}

// Opens (making what is missing) the folders of `name` under the save
// directory, one component at a time and never through a link; `folder`
// is left empty for a name at the top. `same_fs` tells whether the folder
// is on the save directory's file system (not a mount point's below it).
bool session::open_folder(const std::string &name, read_file &f, unique_fd *folder, bool *same_fs) {
  const std::size_t slash = name.rfind('/');
  f.folders = slash == std::string::npos ? "" : name.substr(0, slash);
  f.folder = batch_.save_dir;
  if (!f.folders.empty()) f.folder = f.folder.empty() ? f.folders : f.folder + "/" + f.folders;
  if (f.folders.empty()) return true;
  if (last_folder_ && f.folders == last_folders_) {
    folder->reset(fcntl(last_folder_.get(), F_DUPFD_CLOEXEC, 0));
    *same_fs = last_folder_same_fs_;
    if (*folder) return true;
  }
  last_folder_.reset();
  int at = save_dir_.get();
  unique_fd current;
  std::size_t start = 0;
  while (start <= f.folders.size()) {
    std::size_t end = f.folders.find('/', start);
    if (end == std::string::npos) end = f.folders.size();
    const std::string part = f.folders.substr(start, end - start);
    if (mkdirat(at, part.c_str(), 0755) == 0) {
      // The new folder's name is durable before any file in it is answered.
      if (fsync(at) != 0) {
        format_cut(f.reason, kReasonSize, "write failed: %s", std::strerror(errno));
        return false;
      }
    } else if (errno != EEXIST) {
      format_cut(f.reason, kReasonSize, "cannot create: %s", std::strerror(errno));
      return false;
    }
    unique_fd next(openat(at, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) {
      format_cut(f.reason, kReasonSize, "cannot create: %s", std::strerror(errno));
      return false;
    }
    current = std::move(next);
    at = current.get();
    start = end + 1;
  }
  struct stat st;
  last_folder_same_fs_ = fstat(current.get(), &st) == 0 && st.st_dev == save_dev_;
  *same_fs = last_folder_same_fs_;
  last_folders_ = f.folders;
  last_folder_.reset(fcntl(current.get(), F_DUPFD_CLOEXEC, 0));
  *folder = std::move(current);
  return true;
}

// Gives a file whose data ended (`tail`; the file prepared or not) its
// reason when it failed, and lets go of what it holds then; `why` says how
// its data ended. False when the stream ended with it.
bool session::settle(read_file &f, const tail_result &tail, bool prepared, char why[kReasonSize]) {
  const auto u64 = [](uint64_t n) { return static_cast<unsigned long long>(n); };
  bool go_on = true;
  switch (tail.end) {
    case tail_end::ok:
      break;
    case tail_end::mismatch:
      format_cut(why, kReasonSize, "checksum mismatch");
      break;
    case tail_end::write_failed:
      format_cut(why, kReasonSize, "write failed: %s", std::strerror(tail.error));
      break;
    case tail_end::lost:
      format_cut(why, kReasonSize, "connection lost after %llu of %llu bytes", u64(tail.received), u64(f.size));
      go_on = false;
      break;
    case tail_end::stalled:
      format_cut(why, kReasonSize, "stalled");
      go_on = false;
      break;
    case tail_end::stopped:
      format_cut(why, kReasonSize, "%s", r_.breaking_off.load() ? "receiver stopped" : "too slow");
      go_on = false;
      break;
  }
  if (prepared && tail.end != tail_end::ok) {
    f.file.reset();
    format_cut(f.reason, kReasonSize, "%s", why);
  }
  if (f.file) f.file->data_complete();
  return go_on;
}

// Hands on, in order, the files at the front that the writer is done with
// and those read after them.
void session::collect_written() {
  while (!writing_.empty()) {
    read_file &f = *writing_.front();
    if (f.in_writer) {
      if (!f.out.done.load()) return;
      f.in_writer = false;
      f.received = f.out.written.load();
      char why[kReasonSize] = "";
      settle(f, {f.out.end, f.received, f.out.error}, true, why);
    }
    std::unique_ptr<read_file> next = std::move(writing_.front());
    writing_.pop_front();
    hand_on(std::move(next));
  }
}

// Starts the writer at the first file for it. Without one (too many
// transfers run, or none can be had) the worker writes as it reads.
bool session::use_writer() {
  if (!writer_tried_) {
    writer_tried_ = true;
    if (!rx_.options().session_writes_inline) writer_.start(this);
  }
  return writer_.started();
}

// Waits until the writer is done with every file handed to it.
void session::wait_for_writer() {
  if (writer_.started()) writer_.wait_idle();
}

void session::receive_files(char end_reason[kReasonSize]) {
  const std::size_t count = batch_.files.size();
  uint64_t later = 0;  // the bytes of the files after the one under way
  for (const zarn::batch_file &f : batch_.files) later += f.size;
  std::size_t k = 0;
  for (; k < count; ++k) {
    // The file under way holds its room by the claim until its temporary
    // file holds it.
    later -= batch_.files[k].size;
    claim_.set(save_dev_, later + batch_.files[k].size);
    wait_for_room();
    if (broken_) {
      format_cut(end_reason, kReasonSize, "%s", broken_reason_);
      break;
    }
    if (stopped(end_reason)) break;
    if (!writer_.started()) set_under_way(k);
    const zarn::batch_entry entry{batch_.files[k].name, batch_.files[k].size};
    std::size_t header_bytes = 0;
    if (!read_header(entry, &header_bytes, end_reason)) {
      if (std::strcmp(end_reason, "not the announced file") == 0) {
        auto f = std::make_unique<read_file>();
        f->index = k;
        format_cut(f->reason, kReasonSize, "%s", end_reason);
        writing_.push_back(std::move(f));
        ++k;
      }
      break;
    }
    auto f = std::make_unique<read_file>();
    f->index = k;
    f->size = entry.size;
    f->base = zarn::base_name(entry.name.c_str());
    unique_fd folder;
    bool same_fs = true;
    bool prepared = open_folder(entry.name, *f, &folder, &same_fs);
    // A file with data goes through the writer (an empty one has none).
    const bool through_writer = prepared && entry.size > 0 && use_writer();
    if (prepared) {
      f->file = std::make_unique<incoming_file>(rx_.options().link_rename);
      f->file->set_own_claim(&claim_);
      f->file->set_device(save_dev_);
      if (through_writer && same_fs) f->file->count_written_by(&f->out.written, save_dev_);
      if (unnamed_files_ && same_fs)
        f->file->prefer_unnamed(volatile_fs_, pool_started_ ? &pool_ : nullptr, &f->folders);
      prepared = f->file->prepare_in(batch_.save_dir.c_str(), save_dir_.get(), std::move(folder), f->folder.c_str(),
                                     f->base.c_str(), entry.size, nullptr, f->reason);
      claim_.set(save_dev_, later);
      if (!prepared) f->file.reset();
    }
    if (prepared && through_writer) {
      // Written beside the reading of its next piece: its outcome is
      // settled once the writer is done with it (collect_written).
      f->out.fd = f->file->fd();
      f->out.size = entry.size;
      f->out.index = k;
      f->out.progress = &batch_.current;
      f->in_writer = true;
      const tail_result tail = receive_stream_tail(conn_, writer_, f->out, header_bytes, &r_.break_off[slot_],
                                                   rx_.options().stall, this);
      writing_.push_back(std::move(f));
      if (tail.end == tail_end::ok) {
        collect_written();
        continue;
      }
      // The stream ended in this file: it is the last.
      wait_for_writer();
      read_file &last = *writing_.back();
      last.in_writer = false;
      last.received = last.out.written.load();
      char why[kReasonSize] = "";
      settle(last, {tail.end, tail.received, 0}, true, why);
      format_cut(end_reason, kReasonSize, "%s", why);
      ++k;
      break;
    }
    // A file that cannot be stored still comes whole: its data is read
    // and dropped, and it gets its NAK in turn. The record of the file
    // under way is the worker's again once the writer is done.
    if (writer_.started()) {
      wait_for_writer();
      set_under_way(k);
    }
    const int out = prepared ? f->file->fd() : sink_.get();
    const tail_result tail = receive_stream_tail(conn_, out, entry.size, header_bytes, &batch_.current,
                                                 &r_.break_off[slot_], rx_.options().stall, this);
    f->received = prepared ? tail.received : 0;
    char why[kReasonSize] = "";
    const bool go_on = settle(*f, tail, prepared, why);
    if (!go_on) format_cut(end_reason, kReasonSize, "%s", why);
    writing_.push_back(std::move(f));
    collect_written();
    if (!go_on) {
      ++k;
      break;
    }
  }
  wait_for_writer();
  collect_written();
  // Every file read is answered (or its answer cannot go out) before the
  // session ends.
  {
    std::lock_guard<std::mutex> guard(lock_);
    closing_ = true;
  }
  work_.notify_one();
  for (;;) {
    answer_ready();
    {
      std::lock_guard<std::mutex> guard(lock_);
      if (unanswered_.empty()) break;
    }
    wait_for_wake(-1);
  }
  join_committer();
  if (k < count) end_unreceived(k, end_reason);
}

bool session::start() {
  wake_.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  const char *dir = batch_.save_dir.empty() ? "." : batch_.save_dir.c_str();
  save_dir_.reset(open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  sink_.reset(open("/dev/null", O_WRONLY | O_CLOEXEC));
  struct stat st;
  if (save_dir_ && fstat(save_dir_.get(), &st) == 0) save_dev_ = st.st_dev;
  struct statfs fs;
  volatile_fs_ = save_dir_ && fstatfs(save_dir_.get(), &fs) == 0 && fs.f_type == TMPFS_MAGIC;
  unnamed_files_ = !rx_.options().named_session_files;
  if (unnamed_files_ && batch_.files.size() >= kPoolFromFiles) pool_started_ = pool_.start();
  return wake_ && save_dir_ && sink_ && committer_.create(committer_main, this) == 0;
}

void session::run(char reason[kReasonSize], bool *all_stored) {
  *all_stored = false;
  // Bounds each verdict's send; the data path sets its own receive
  // time-outs.
  set_socket_timeouts(conn_.fd(), rx_.options().stall.window_ms);
  // Every byte of the connection is this worker's from here on: the small
  // fields of its files are read many at a time (without memory to spare,
  // one at a time as before).
  conn_.read_ahead();
  if (!start()) {
    format_cut(reason, kReasonSize, "cannot start the session: %s", std::strerror(errno));
    zarn::clean_reason(reason);
    send_message(NAK, reason);
    end_unreceived(0, reason);
    return;
  }
  if (!send_message(ACK, zarn::kBatchAccepted)) {
    join_committer();
    format_cut(reason, kReasonSize, "%s", broken_reason_);
    end_unreceived(0, reason);
    return;
  }
  char end_reason[kReasonSize] = "";
  receive_files(end_reason);
  int stored, files;
  {
    std::lock_guard<std::mutex> guard(r_.lock);
    stored = batch_.stored;
    files = static_cast<int>(batch_.files.size());
  }
  *all_stored = stored == files;
  if (end_reason[0] != '\0')
    format_cut(reason, kReasonSize, "%s", end_reason);
  else
    format_cut(reason, kReasonSize, "%d of %d files failed", files - stored, files);
  // Every verdict went out: the sender may resume this session next time.
  if (!broken_ && end_reason[0] == '\0' && conn_.secure()) keep_session(conn_.tls());
}

}  // namespace

void run_session(zarn::Receiver &rx, int slot, char reason[zarn::kReasonSize], bool *all_stored) {
  recv_state &r = rx.state();
  recv_slot *s = &r.slots[slot];
  // The connection is the worker's from here on; the slot keeps the rest.
  stream_conn conn{unique_fd(s->sock), unique_ssl(s->tls)};
  s->sock = -1;
  s->tls = nullptr;
  {
    session running(rx, slot, conn, *s->batch);
    running.run(reason, all_stored);
  }
  conn.reset();
}
