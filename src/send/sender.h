// SPDX-License-Identifier: MIT
// A sender: one send at a time, its worker, its state and its record. The C
// interface drives one default sender (default_sender()); tests and, later,
// hosts of several sends at once make their own. Senders share nothing but
// what is the process's by nature: the last-error text, the console switch,
// the identity and its session cache.
//
// Threads: start, start_pinned, join_ended_worker and the option setters
// may be called from any thread at any time (they take the start lock);
// status and progress never block, and field holds the record's lock only
// to copy a text; all three may be called from any thread at any time. The worker reads what the start wrote before creating it
// (thread creation orders the two), and the start rewrites none of it while
// a send runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>

#include "secure/fingerprint.h"
#include "send/send_limits.h"
#include "send/send_record.h"
#include "send/send_state.h"

namespace zarn {

// What a sender's sends work with; each send takes a copy at its start.
struct sender_options {
  send_limits limits = kDefaultSendLimits;
  // Every send counts its receiver as taking the data from the connection
  // on, so that its console is the same on every run (tests).
  bool assume_receiver_taking = false;
};

class Sender {
 public:
  // The options' limits of 0 keep their defaults.
  explicit Sender(const sender_options &options = {});
  // Waits for a send under way to end and joins its worker: whoever destroys
  // a sender makes its send end first (its receiver answers or goes).
  ~Sender();
  Sender(const Sender &) = delete;
  Sender &operator=(const Sender &) = delete;

  // Starts one send and reports the state, the fraction sent and the record
  // of the current or last one: the contracts of zarn_send_start,
  // zarn_send_start_pinned, zarn_send_status, zarn_send_progress and
  // zarn_send_field in zarn.h, for this sender.
  int start(const char *host, const char *file);
  int start_pinned(const char *host, const char *file, const char *fingerprint);
  int status() const;
  double progress() const;
  // Writes the record's `field` ("state", "phase", "sent", "total",
  // "reason", "target", "receiver_reason", "secure" or "fingerprint"; not
  // null) into `out` (`cap` bytes, cut and terminated); "" for any other.
  // kSendReasonSize bytes hold any field.
  void field(const char *field, char *out, std::size_t cap) const;

  // Joins the worker of the last send if it has ended; does nothing while a
  // send runs. A sender that sends no more thereby leaves no ended thread
  // unjoined.
  void join_ended_worker();

  // The options of the sends started from now on (limits of 0 keep their
  // defaults); a send under way keeps those it started with.
  void set_limits(const send_limits &limits);
  void assume_receiver_taking(bool on);

  // What the current or last send was started with, and its state (tests).
  const char *host() const { return send_host_; }
  const char *file() const { return send_file_; }
  const send_state &state() const { return send_; }

  // ---- The worker's side (send_worker.cc), on the worker's thread only ----
  bool secure() const { return send_secure_; }
  const char *pin() const { return send_pin_; }  // "" accepts any key
  const sender_options &job() const { return job_; }
  // Calls the progress callback, if any, with the bytes sent so far.
  void report_progress(uint64_t sent, uint64_t total);
  // The send's phase; confirmed or failed is the worker's last touch of its
  // sender.
  void record_phase(send_phase phase);
  void record_transfer_phase(transfer_phase phase);
  // The size of the file being sent, known once its status was read.
  void record_total(uint64_t total);
  // The address and port the connection was made to.
  void record_target(const char *address, int port);
  // The reason line the receiver sent after its verdict ("" when none came).
  void record_receiver_reason(const char *reason);
  // The fingerprint of the key the receiver presented (a secure send).
  void record_fingerprint(const char *fingerprint);
  // Phase failed with `reason` (the full text, "send failed: ...") stored
  // before it, so that a reader who sees failed sees its reason.
  void record_failure(const char *reason);

  // Body of a send's worker thread; `arg` is the Sender.
  static void *worker(void *arg);

 private:
  // One start, plain or secure (`pin` non-null: the fingerprint the receiver
  // must present, "" for any).
  int start_send(const char *host, const char *file, const char *pin);
  // The record as a start leaves it: texts cleared, the transfer phase
  // resolving (none when `started` is false), the send plain or secure.
  void record_start(bool started, bool secure);

  // Makes the check of running, the join of the previous worker, the reset of
  // the state and the creation of the next worker one step with respect to
  // other starts. The worker never takes it, so the join cannot wait on it.
  std::mutex start_lock_;
  sender_options options_;  // guarded by start_lock_

  send_state send_;
  // Written by a start before it creates the worker, read by the worker,
  // never rewritten while a send runs.
  char send_host_[kSendHostSize] = "";
  char send_file_[kSendFileSize] = "";
  progress_fn progress_fn_ = nullptr;
  bool send_secure_ = false;
  char send_pin_[kFingerprintSize] = "";
  sender_options job_;
  send_record record_;
};

// The process's sender behind the C interface, made on its first use from
// any thread and never destroyed; defined with the C interface (c_api.cc).
Sender &default_sender();

}  // namespace zarn
