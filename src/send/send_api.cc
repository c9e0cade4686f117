// SPDX-License-Identifier: MIT
// The host's side of sending: start one transfer, poll its status and
// progress.
#include <cstdio>
#include <mutex>

#include "core/error.h"
#include "core/net.h"
#include "secure/fingerprint.h"
#include "secure/keys.h"
#include "send/sender.h"
#include "send/target.h"

namespace zarn {

namespace {

bool empty(const char *text) { return !text || !*text; }

}  // namespace

Sender::Sender(const sender_options &options) : options_(options) {
  options_.limits = limits_or_defaults(options.limits);
}

Sender::~Sender() {
  std::lock_guard<std::mutex> guard(start_lock_);
  send_.thread.join();
}

void Sender::set_limits(const send_limits &limits) {
  std::lock_guard<std::mutex> guard(start_lock_);
  options_.limits = limits_or_defaults(limits);
}

void Sender::assume_receiver_taking(bool on) {
  std::lock_guard<std::mutex> guard(start_lock_);
  options_.assume_receiver_taking = on;
}

int Sender::start_send(const char *host, const char *file, const char *pin) {
  if (empty(host) || empty(file)) {
    set_error("host and file required");
    return -1;
  }
  // Judged on the text the worker will get (cut like send_host_), so that
  // what is checked is what is used.
  char target[kSendHostSize];
  std::snprintf(target, sizeof target, "%s", host);
  if (!target_port_valid(target)) {
    set_error("invalid port in target '%s'", host);
    return -1;
  }
  if (pin != nullptr && pin[0] != '\0' && !valid_fingerprint(pin)) {
    set_error("invalid fingerprint '%s'", pin);
    return -1;
  }
  if (pin != nullptr && !identity_is_open()) {
    set_error("no identity open");
    return -1;
  }
  std::lock_guard<std::mutex> guard(start_lock_);
  // A worker whose outcome is in the phase has nothing left to do but
  // return: a host that saw that outcome and starts the next send is not
  // told that one is still in progress. The join below waits for the return.
  if (send_.running()) {
    set_error("send already in progress");
    return -1;
  }
  send_.thread.join();
  ignore_sigpipe();
  std::snprintf(send_host_, sizeof send_host_, "%s", host);
  std::snprintf(send_file_, sizeof send_file_, "%s", file);
  send_secure_ = pin != nullptr;
  std::snprintf(send_pin_, sizeof send_pin_, "%s", pin != nullptr ? pin : "");
  job_ = options_;
  progress_fn_ = send_progress_hook;
  send_.sent.store(0);
  send_.total.store(0);
  record_start(true, pin != nullptr);
  // The phase last: a poll that sees the send under way sees its record
  // and counts reset.
  send_.phase.store(send_phase::connecting);
  // Cleared before the worker exists, so a failure that the worker reports at
  // once is never wiped out by this call.
  clear_error();
  if (send_.thread.create(worker, this) != 0) {
    progress_fn_ = nullptr;
    record_start(false, false);
    send_.phase.store(send_phase::idle);
    set_error("send thread create failed");
    return -1;
  }
  return 0;
}

int Sender::start(const char *host, const char *file) { return start_send(host, file, nullptr); }

int Sender::start_pinned(const char *host, const char *file, const char *fingerprint) {
  return start_send(host, file, fingerprint != nullptr ? fingerprint : "");
}

void Sender::join_ended_worker() {
  std::lock_guard<std::mutex> guard(start_lock_);
  if (send_.running()) return;
  send_.thread.join();
}

int Sender::status() const {
  switch (send_.phase.load()) {
    case send_phase::idle: return -2;
    case send_phase::confirmed: return 1;
    case send_phase::failed: return -1;
    case send_phase::connecting:
    case send_phase::sending:
    case send_phase::waiting: break;
  }
  return 0;
}

double Sender::progress() const {
  const uint64_t total = send_.total.load();
  if (total == 0) return 0.0;
  const double fraction = static_cast<double>(send_.sent.load()) / static_cast<double>(total);
  return fraction > 1.0 ? 1.0 : fraction;
}

void Sender::report_progress(uint64_t sent, uint64_t total) {
  if (progress_fn_ != nullptr) progress_fn_(send_, sent, total);
}

}  // namespace zarn

void send_progress_hook(send_state &state, uint64_t sent, uint64_t total) {
  state.sent.store(sent);
  state.total.store(total);
}
