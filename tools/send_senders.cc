// SPDX-License-Identifier: MIT
// The batch's sends: each file one of the library's sends by id in this
// process, its record read at the batch's own pace, its end taken from the
// library's wait.
#include <cstddef>
#include <cstdlib>
#include <string>

#include "folders.h"
#include "json.h"
#include "send_batch.h"
#include "target.h"
#include "zarn.h"

namespace zarn_cli::sending {

namespace {

// A field of send `id`: the library's text copied at once, since the next
// call reuses its buffer.
std::string field_of(int id, const char *field) { return zarn_send_transfer_field(id, field); }

}  // namespace

bool batch::launch(job *j) {
  // A secure send is pinned to the key decided before the batch: never ""
  // (any key) here.
  const int id = zarn_send_transfer_start(target_.c_str(), j->path.c_str(), plain_ ? nullptr : pin_.c_str());
  if (id <= 0) {
    j->reason = zarn_last_error();
    return false;
  }
  j->id = id;
  j->started = j->logged = j->phase_since = j->looked_at = clock_type::now();
  running_.push_back(static_cast<std::size_t>(j - jobs_.data()));
  read_record(j);  // its first phase
  return true;
}

// The record of `j`'s send as it is now: bytes and phase, and the
// events a new phase makes.
void batch::read_record(job *j) {
  const auto now = clock_type::now();
  const uint64_t sent = std::strtoull(field_of(j->id, "sent").c_str(), nullptr, 10);
  const uint64_t total = std::strtoull(field_of(j->id, "total").c_str(), nullptr, 10);
  const std::string phase = field_of(j->id, "phase");
  // The look before this one (see the acceptance below).
  const clock_type::time_point looked_before = j->looked_at;
  const uint64_t sent_before = j->sent;
  j->looked_at = now;
  j->sent = sent;
  if (total) j->size = total;
  if (key_open_ && field_of(j->id, "fingerprint") == pin_) key_open_ = false;
  if (phase.empty() || phase == j->phase) return;
  // Data that flows after the receiver accepted starts the rate; the bytes
  // that filled the buffers while it had not are not counted. The receiver
  // took the file at some time since the look before, which is where the
  // rate counts from: the rest of a file can go between two looks, from
  // waiting straight to verifying.
  const bool taken = phase == "sending" || (phase == "verifying" && (session_ || j->phase == "waiting"));
  if (taken && (!j->accepted || (!session_ && j->phase == "waiting"))) {
    if (opts_.json && !j->accepted) json_event("accepted").field("file", j->operand).field("name", j->offered).print();
    j->accepted = true;
    // A session sends nothing of its files before the receiver's answer.
    j->accepted_at = session_ ? now : looked_before;
    j->sent_at_accept = session_ ? 0 : sent_before;
  }
  j->phase = phase;
  j->phase_since = now;
  if (opts_.json) json_event("phase").field("file", j->operand).field("name", j->offered).field("phase", phase).print();
}

// The records of the sends under way, at each wake of the batch: a phase
// is seen within kEndWaitMs of its start.
void batch::read_records() {
  if (session_) return read_session_records();
  for (std::size_t i : running_) read_record(&jobs_[i]);
}

void batch::end_send(job *j) {
  read_record(j);  // its last bytes and phase
  j->ended = true;
  j->seconds = seconds_since(j->started);
  j->rate_seconds = j->accepted ? seconds_since(j->accepted_at) : j->seconds;
  j->confirmed = field_of(j->id, "state") == "confirmed";
  if (!j->confirmed) {
    // The receiver's own reason, when it gave one, says more than where the
    // transfer stopped.
    j->reason = field_of(j->id, "receiver_reason");
    if (j->reason.empty()) j->reason = field_of(j->id, "reason");
    if (j->reason.empty()) j->reason = "the send ended without an outcome";
  }
  j->unreachable = !j->confirmed && is_unreachable(j->reason);
  if (j->unreachable) stop_launching_ = true;
  check_key(*j);
  j->id = 0;
  done_bytes_ += j->confirmed ? j->size : 0;
  if (!j->pack_dir.empty()) {
    remove_tree(j->pack_dir);
    j->pack_dir.clear();
  }
}

// Blocks a moment in the library's wait for the sends' ends, and takes each
// that came; then the signals that came meanwhile.
void batch::take_ends() {
  for (int id = zarn_send_transfer_wait(kEndWaitMs); id > 0; id = zarn_send_transfer_wait(0)) {
    if (session_) {
      take_session_end(id);
      continue;
    }
    for (auto it = running_.begin(); it != running_.end(); ++it) {
      if (jobs_[*it].id != id) continue;
      end_send(&jobs_[*it]);
      running_.erase(it);
      break;
    }
  }
  signals_.wait(-1, 0);
}

// A send that failed before meeting the recorded key: a refusal by the key
// it met (or by a receiver not reached) ends the batch, said as it would be
// had the key been asked for first.
void batch::check_key(const job &j) {
  if (!key_open_ || key_status_ >= 0) return;
  if (j.confirmed) {
    key_open_ = false;
    return;
  }
  const std::string met = field_of(j.id, "fingerprint");
  clear_line();
  const int status = later_(met, j.reason);
  if (status == kExitOk) return;
  key_status_ = status;
  stop_launching_ = true;
}

void batch::cleanup() {
  // Sends still under way end with the process, their connections cut: it
  // ends without waiting for anything else.
  end_announcer(!running_.empty() || (session_ && session_busy()));
  running_.clear();
  for (job &j : jobs_) {
    j.id = 0;
    if (!j.pack_dir.empty()) remove_tree(j.pack_dir);
    j.pack_dir.clear();
  }
}

}  // namespace zarn_cli::sending
