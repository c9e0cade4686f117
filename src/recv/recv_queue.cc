// SPDX-License-Identifier: MIT
// The host's operations on pending offers. An index counts the pending slots
// (in use, not accepted) in slot order, so it shifts as offers come and go;
// an id (recv_records.h) stays with its offer.
#include "recv/receiver.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "core/clock.h"
#include "core/error.h"
#include "core/net.h"
#include "core/text.h"
#include "proto/stream.h"
#include "recv/recv_answer.h"
#include "recv/recv_batch.h"
#include "recv/recv_neighbours.h"
#include "recv/recv_records.h"
#include "recv/recv_state.h"
#include "recv/recv_worker.h"
#include "secure/conn.h"

namespace {

bool is_pending(const recv_slot &s) { return s.in_use && !s.accepted; }

// The index-th pending slot, or null. Under the receiver lock.
recv_slot *find_pending(recv_state &state, int index) {
  if (index < 0) return nullptr;
  int seen = 0;
  for (recv_slot &s : state.slots) {
    if (!is_pending(s)) continue;
    if (seen == index) return &s;
    ++seen;
  }
  return nullptr;
}

// The pending slot holding the offer with `id`, or null. Under the lock.
recv_slot *find_pending_id(recv_state &state, int id) {
  if (id <= 0) return nullptr;
  for (recv_slot &s : state.slots)
    if (is_pending(s) && s.id == id) return &s;
  return nullptr;
}

// Starts the worker for the pending slot `s` of `rx`; true when it runs.
// Under the lock; `ended` receives the threads of ended workers to join
// after it.
bool start_worker(zarn::Receiver &rx, recv_slot *s, zarn::thread ended[zarn::kMaxFinished], int *ended_count) {
  // Reap before starting, which keeps the list of ended workers short.
  *ended_count = take_finished_workers(rx.state(), ended);
  // Cleared before the worker exists, so that a worker failing at once
  // keeps its "receive failed" text.
  clear_error();
  // Created under the lock: the worker cannot clear its slot before the
  // slot records it.
  if (s->worker.create(recv_worker, rx.seat(static_cast<int>(s - rx.state().slots))) != 0) return false;
  s->accepted = 1;
  s->accepted_ms = steady_millis();
  rx.state().changes.changed();
  return true;
}

// How the host names a pending offer: by its index among the pending slots,
// or by its offer id. find() is called under the lock; missing() sets the
// error text when there is no such offer.
struct by_index {
  int index;
  recv_slot *find(recv_state &state) const { return find_pending(state, index); }
  void missing() const { set_error("no pending transfer %d", index); }
};

struct by_id {
  int id;
  recv_slot *find(recv_state &state) const { return find_pending_id(state, id); }
  void missing() const { set_error("no pending transfer with id %d", id); }
};

}  // namespace

namespace zarn {

// Accepts the pending offer that `offer` names.
template <typename Name>
int Receiver::accept_offer(Name offer) {
  zarn::thread ended[zarn::kMaxFinished];
  int ended_count = 0;
  bool started = false;
  {
    std::lock_guard<std::mutex> guard(state_.lock);
    recv_slot *s = offer.find(state_);
    if (s == nullptr) {
      offer.missing();
      return -1;
    }
    started = start_worker(*this, s, ended, &ended_count);
  }
  join_workers(ended, ended_count);
  if (!started) {
    set_error("worker thread create failed");
    return -1;
  }
  return 0;
}

// Refuses, as rejected, the pending offer that `offer` names.
template <typename Name>
int Receiver::reject_offer(Name offer) {
  {
    std::lock_guard<std::mutex> guard(state_.lock);
    recv_slot *s = offer.find(state_);
    if (s == nullptr) {
      offer.missing();
      return -1;
    }
    refuse(*s, "rejected");
  }
  clear_error();
  return 0;
}


void Receiver::refuse(recv_slot &s, const char *reason) {
  {
    stream_conn conn{unique_fd(s.sock), unique_ssl(s.tls)};
    send_verdict(conn, NAK, reason);
  }
  if (s.batch) zarn::end_pending_files(*s.batch, transfer_state::refused, reason);
  records_.record_ended(s, transfer_state::refused, 0, "", reason);
  s = recv_slot{};
  state_.changes.changed();
}

int Receiver::pending_count() {
  std::lock_guard<std::mutex> guard(state_.lock);
  int count = 0;
  for (const recv_slot &s : state_.slots) count += is_pending(s) ? 1 : 0;
  return count;
}

void Receiver::pending_field(int index, const char *field, char *out, std::size_t cap) {
  // The name is cut to what the 1.0 interface promised; the whole name is in
  // the transfer record.
  cap = std::min(cap, zarn::kPendingFieldSize);
  out[0] = '\0';
  if (field == nullptr) return;
  std::lock_guard<std::mutex> guard(state_.lock);
  const recv_slot *s = find_pending(state_, index);
  if (s == nullptr) return;
  if (std::strcmp(field, "name") == 0)
    format_cut(out, cap, "%s", s->name);
  else if (std::strcmp(field, "size") == 0)
    format_cut(out, cap, "%llu", static_cast<unsigned long long>(s->size));
  else if (std::strcmp(field, "ip") == 0)
    format_cut(out, cap, "%s", s->ip);
  else if (std::strcmp(field, "secure") == 0)
    format_cut(out, cap, "%s", s->secure ? "1" : "0");
  else if (std::strcmp(field, "fingerprint") == 0)
    format_cut(out, cap, "%s", s->fingerprint);
  else if (std::strcmp(field, "device") == 0)
    format_cut(out, cap, "%s", s->device);
  else if (std::strcmp(field, "kind") == 0 || std::strcmp(field, "files") == 0 ||
           std::strcmp(field, "first_id") == 0 || std::strcmp(field, "stored") == 0 ||
           std::strcmp(field, "failed") == 0 || std::strcmp(field, "sender_device") == 0)
    records_.field_text(state_, s->id, field, out, cap);
}

int Receiver::accept(int index) { return accept_offer(by_index{index}); }

int Receiver::reject(int index) { return reject_offer(by_index{index}); }

int Receiver::pending_id(int index) {
  std::lock_guard<std::mutex> guard(state_.lock);
  const recv_slot *s = find_pending(state_, index);
  return s != nullptr ? s->id : 0;
}

int Receiver::accept_id(int id) { return accept_offer(by_id{id}); }

int Receiver::reject_id(int id) { return reject_offer(by_id{id}); }

// A sender whose name discovery had not heard when its offer was filed gets
// it once discovery hears it, while the offer or its record lasts. The
// discovery lock is taken between two holdings of the receiver lock, never
// within one.
void Receiver::learn_sender_name(int id) {
  char ip[zarn::kSlotIpSize];
  {
    std::lock_guard<std::mutex> guard(state_.lock);
    if (!records_.unnamed_sender(state_, id, ip)) return;
  }
  char name[zarn::kDeviceNameSize];
  if (!neighbours_.name_of(ip, name, sizeof name)) return;
  std::lock_guard<std::mutex> guard(state_.lock);
  records_.name_sender(state_, id, name);
}

void Receiver::transfer_field(int id, const char *field, char *out, std::size_t cap) {
  out[0] = '\0';
  if (field == nullptr) return;
  if (std::strcmp(field, "device_name") == 0) learn_sender_name(id);
  std::lock_guard<std::mutex> guard(state_.lock);
  records_.field_text(state_, id, field, out, cap);
}

void Receiver::last_file(char *out, std::size_t cap) {
  // Copied under the lock, so a path a worker is writing at that moment is
  // never seen half-written.
  std::lock_guard<std::mutex> guard(state_.lock);
  format_cut(out, cap, "%s", last_file_);
}

}  // namespace zarn
