// SPDX-License-Identifier: MIT
// The host's side of sending: start one transfer, poll its status and
// progress.
#include <pthread.h>

#include <cstdio>
#include <mutex>

#include "core/error.h"
#include "core/net.h"
#include "secure/fingerprint.h"
#include "secure/keys.h"
#include "send/send_record.h"
#include "send/send_state.h"
#include "send/target.h"

send_state g_send;
char g_send_host[zarn::kSendHostSize];
char g_send_file[zarn::kSendFileSize];
progress_fn g_zarn_progress_fn;
bool g_send_secure;
char g_send_pin[zarn::kFingerprintSize];

namespace {

// Makes the check of running, the join of the previous worker, the reset of
// the state and the creation of the next worker one step with respect to
// other starts. The worker never takes it, so the join cannot wait on it.
std::mutex g_send_start_lock;

bool empty(const char *text) { return !text || !*text; }

}  // namespace

void send_progress_hook(uint64_t sent, uint64_t total) {
  g_send.sent.store(sent);
  g_send.total.store(total);
}

namespace {

// One start, plain or secure (`pin` non-null: the fingerprint the receiver
// must present, "" for any).
int start_send(const char *host, const char *file, const char *pin) {
  if (empty(host) || empty(file)) {
    set_error("host and file required");
    return -1;
  }
  // Judged on the text the worker will get (cut like g_send_host), so that
  // what is checked is what is used.
  char target[zarn::kSendHostSize];
  std::snprintf(target, sizeof target, "%s", host);
  if (!zarn::target_port_valid(target)) {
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
  std::lock_guard<std::mutex> guard(g_send_start_lock);
  // A worker whose outcome is in the record has only its last stores left,
  // running the very last: a host that saw that outcome and starts the next
  // send is not told that one is still in progress. The join below waits
  // for those stores.
  if (g_send.running.load() && !zarn::record_outcome_written()) {
    set_error("send already in progress");
    return -1;
  }
  // The previous worker has cleared running as its last store, or is about
  // to, and is on its way out: this join is short.
  if (g_send.has_thread) {
    pthread_join(g_send.thread, nullptr);
    g_send.has_thread = false;
  }
  ignore_sigpipe();
  std::snprintf(g_send_host, sizeof g_send_host, "%s", host);
  std::snprintf(g_send_file, sizeof g_send_file, "%s", file);
  g_send_secure = pin != nullptr;
  std::snprintf(g_send_pin, sizeof g_send_pin, "%s", pin != nullptr ? pin : "");
  // running first: a poll between these stores reports "sending", never a
  // stale outcome.
  g_send.running.store(1);
  g_zarn_progress_fn = send_progress_hook;
  g_send.finished.store(0);
  g_send.ok.store(0);
  g_send.sent.store(0);
  g_send.total.store(0);
  zarn::record_start(zarn::send_phase::connecting, pin != nullptr);
  // Cleared before the worker exists, so a failure that the worker reports at
  // once is never wiped out by this call.
  clear_error();
  if (pthread_create(&g_send.thread, nullptr, send_worker, nullptr) != 0) {
    g_send.running.store(0);
    g_zarn_progress_fn = nullptr;
    zarn::record_start(zarn::send_phase::idle);
    set_error("send thread create failed");
    return -1;
  }
  g_send.has_thread = true;
  return 0;
}

}  // namespace

int send_start(const char *host, const char *file) { return start_send(host, file, nullptr); }

int send_start_pinned(const char *host, const char *file, const char *fingerprint) {
  return start_send(host, file, fingerprint != nullptr ? fingerprint : "");
}

void join_ended_send_worker() {
  std::lock_guard<std::mutex> guard(g_send_start_lock);
  if (g_send.running.load() || !g_send.has_thread) return;
  pthread_join(g_send.thread, nullptr);
  g_send.has_thread = false;
}

int send_status() {
  if (g_send.running.load()) return 0;
  // The worker stores ok, finished, running in that order, so having seen
  // running 0 these two belong to the ended send.
  const int finished = g_send.finished.load();
  const int ok = g_send.ok.load();
  // A start that came in meanwhile sets running before it resets the other
  // two, so whatever it reset shows up here as running 1.
  if (g_send.running.load()) return 0;
  if (!finished) return -2;
  return ok ? 1 : -1;
}

double send_progress() {
  const uint64_t total = g_send.total.load();
  if (total == 0) return 0.0;
  const double fraction = static_cast<double>(g_send.sent.load()) / static_cast<double>(total);
  return fraction > 1.0 ? 1.0 : fraction;
}

namespace {

// The last worker of a process is joined by no later start: reclaim it when
// the library is unloaded or the process exits, so that a host that sends
// once and quits leaves no unjoined thread behind. A send still running then
// is left alone (nothing may wait on it).
struct last_worker_reaper {
  ~last_worker_reaper() { join_ended_send_worker(); }
} g_last_worker_reaper;

}  // namespace
