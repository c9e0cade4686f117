// SPDX-License-Identifier: MIT
#include "send/send_transfers.h"

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <utility>

#include "core/error.h"
#include "send/send_batch.h"

namespace zarn {

// One send of the table: its id, the path as the host gave it, and the
// sender that runs it (made for this send alone, never restarted).
struct SendTransfers::running_send {
  running_send(SendTransfers *owner, int id, const char *file, sender_options options)
      : owner(owner), id(id), file(file), sender(with_end(options, this)) {}
  static sender_options with_end(sender_options options, running_send *self) {
    options.silent = true;
    options.ended = &SendTransfers::on_end;
    options.ended_context = self;
    return options;
  }
  SendTransfers *const owner;
  const int id;
  const std::string file;
  Sender sender;
};

// One batch of the table, and the table it reports to.
struct SendTransfers::running_batch {
  SendTransfers *owner;
  std::unique_ptr<BatchSend> batch;
};

namespace {

// Index of `field` in `fields`, or -1.
template <std::size_t N>
int field_index(const char *const (&fields)[N], const char *field) {
  for (std::size_t i = 0; i < N; ++i)
    if (std::strcmp(fields[i], field) == 0) return static_cast<int>(i);
  return -1;
}

}  // namespace

SendTransfers::SendTransfers(const sender_options &options) : options_(options) {}

SendTransfers::~SendTransfers() {
  ended_senders finished;
  {
    std::unique_lock<std::mutex> guard(lock_);
    end_.wait(guard, [this] { return running_count() == 0; });
    finished.sends.swap(done_);
    finished.batches.swap(done_batches_);
  }
  // Destroyed here, off the lock: each joins its worker.
}

int SendTransfers::start(const char *target, const char *file, const char *pin) {
  ended_senders finished = take_ended();
  std::lock_guard<std::mutex> guard(lock_);
  if (running_count() >= static_cast<std::size_t>(kMaxRunningSends)) {
    set_error("too many sends under way");
    return -1;
  }
  if (last_id_ == INT_MAX) {
    set_error("no send id left in this process");
    return -1;
  }
  // The sender exists before its id is taken: a start it refuses uses none.
  auto send = std::make_unique<running_send>(this, last_id_ + 1, file != nullptr ? file : "", options_);
  // Its worker's end waits for the lock, so the send is in the running set
  // before its end can be reported.
  const int rc = pin == nullptr ? send->sender.start(target, file) : send->sender.start_pinned(target, file, pin);
  if (rc != 0) return -1;
  last_id_ = send->id;
  running_.push_back(std::move(send));
  return last_id_;
}

int SendTransfers::start_batch(const char *target, const char *fingerprint, const char *name,
                               const char *const *files, const char *const *names, int count) {
  ended_senders finished = take_ended();
  std::lock_guard<std::mutex> guard(lock_);
  if (running_count() >= static_cast<std::size_t>(kMaxRunningSends)) {
    set_error("too many sends under way");
    return -1;
  }
  // The batch takes its id and one for each file: a refused start takes none.
  if (count > 0 && last_id_ > INT_MAX - 1 - count) {
    set_error("no send id left in this process");
    return -1;
  }
  auto run = std::make_unique<running_batch>();
  run->owner = this;
  run->batch = BatchSend::prepare(last_id_ + 1, target, fingerprint, name, files, names, count, options_.limits);
  if (!run->batch) return -1;
  batch_hooks hooks;
  hooks.file_ended = &SendTransfers::on_file_end;
  hooks.ended = &SendTransfers::on_batch_end;
  hooks.context = run.get();
  clear_error();
  // Its worker's reports wait for the lock, so the batch is in the running
  // set before any of them.
  if (run->batch->start(hooks) != 0) return -1;
  last_id_ += 1 + count;
  batches_.push_back(std::move(run));
  return batches_.back()->batch->id();
}

void SendTransfers::on_file_end(void *context, int first_id, int count) {
  SendTransfers *owner = static_cast<running_batch *>(context)->owner;
  {
    std::lock_guard<std::mutex> guard(owner->lock_);
    for (int k = 0; k < count; ++k) owner->ended_order_.push_back({first_id + k});
  }
  owner->end_.notify_all();
}

void SendTransfers::on_batch_end(void *context) {
  running_batch *batch = static_cast<running_batch *>(context);
  batch->owner->batch_ended(batch);
}

void SendTransfers::batch_ended(running_batch *batch) {
  std::lock_guard<std::mutex> guard(lock_);
  ended_record &record = records_[records_written_++ % kEndedSendRecords];
  record.id = batch->batch->id();
  record.fields = {};
  // The worker touches its book no more: the ring keeps it from now on.
  record.batch = batch->batch->take_book();
  for (auto it = batches_.begin(); it != batches_.end(); ++it) {
    if (it->get() != batch) continue;
    done_batches_.push_back(std::move(*it));
    batches_.erase(it);
    break;
  }
  ended_order_.push_back({record.id});
  end_.notify_all();
}

void SendTransfers::on_end(void *context) {
  running_send *send = static_cast<running_send *>(context);
  send->owner->ended(send);
}

void SendTransfers::ended(running_send *send) {
  std::lock_guard<std::mutex> guard(lock_);
  ended_record &record = records_[records_written_++ % kEndedSendRecords];
  record.id = send->id;
  record.batch.reset();
  char text[kSendReasonSize];
  for (std::size_t i = 0; i + 1 < kFieldCount; ++i) {
    send->sender.field(kFields[i], text, sizeof text);
    record.fields[i] = text;
  }
  record.fields[kFieldCount - 1] = send->file;
  for (auto it = running_.begin(); it != running_.end(); ++it) {
    if (it->get() != send) continue;
    done_.push_back(std::move(*it));
    running_.erase(it);
    break;
  }
  ended_order_.push_back({send->id});
  end_.notify_all();
}

SendTransfers::ended_senders SendTransfers::take_ended() {
  ended_senders finished;
  std::lock_guard<std::mutex> guard(lock_);
  finished.sends.swap(done_);
  finished.batches.swap(done_batches_);
  return finished;
}

void SendTransfers::join_ended() { take_ended(); }

void SendTransfers::field(int id, const char *field, char *out, std::size_t cap) const {
  out[0] = '\0';
  if (id <= 0) return;
  std::lock_guard<std::mutex> guard(lock_);
  for (const auto &run : batches_) {
    if (!run->batch->book()->holds(id)) continue;
    run->batch->book()->field(id, field, out, cap);
    return;
  }
  for (const ended_record &record : records_) {
    if (!record.batch || !record.batch->holds(id)) continue;
    record.batch->field(id, field, out, cap);
    return;
  }
  const int index = field_index(kFields, field);
  if (index < 0) return;
  for (const auto &send : running_) {
    if (send->id != id) continue;
    if (static_cast<std::size_t>(index) == kFieldCount - 1)
      std::snprintf(out, cap, "%s", send->file.c_str());
    else
      send->sender.field(field, out, cap);
    return;
  }
  for (const ended_record &record : records_) {
    if (record.id != id || record.batch) continue;
    std::snprintf(out, cap, "%s", record.fields[static_cast<std::size_t>(index)].c_str());
    return;
  }
}

int SendTransfers::wait(int timeout_ms) {
  int id = 0;
  {
    std::unique_lock<std::mutex> guard(lock_);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms > 0 ? timeout_ms : 0);
    end_.wait_until(guard, deadline, [this] { return !ended_order_.empty(); });
    if (!ended_order_.empty()) {
      id = ended_order_.front().id;
      ended_order_.pop_front();
    }
  }
  take_ended();
  return id;
}

int SendTransfers::running() const {
  std::lock_guard<std::mutex> guard(lock_);
  return static_cast<int>(running_count());
}

}  // namespace zarn
