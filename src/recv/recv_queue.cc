// SPDX-License-Identifier: MIT
// The host's operations on pending offers. An index counts the pending slots
// (in use, not accepted) in slot order, so it shifts as offers come and go;
// an id (recv_records.h) stays with its offer.
#include "recv/recv_queue.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "core/clock.h"
#include "core/error.h"
#include "core/net.h"
#include "core/text.h"
#include "discovery/peer_table.h"
#include "proto/stream.h"
#include "recv/recv_answer.h"
#include "recv/recv_records.h"
#include "recv/recv_state.h"
#include "recv/recv_worker.h"
#include "secure/conn.h"

namespace {

bool is_pending(const recv_slot &s) { return s.in_use && !s.accepted; }

// The index-th pending slot, or null. Under the receiver lock.
recv_slot *find_pending(int index) {
  if (index < 0) return nullptr;
  int seen = 0;
  for (recv_slot &s : g_recv.slots) {
    if (!is_pending(s)) continue;
    if (seen == index) return &s;
    ++seen;
  }
  return nullptr;
}

// The pending slot holding the offer with `id`, or null. Under the lock.
recv_slot *find_pending_id(int id) {
  if (id <= 0) return nullptr;
  for (recv_slot &s : g_recv.slots)
    if (is_pending(s) && s.id == id) return &s;
  return nullptr;
}

// Starts the worker for the pending slot `s`; true when it runs. Under the
// lock; `ended` receives the handles of ended workers to join after it.
bool start_worker(recv_slot *s, pthread_t ended[zarn::kMaxFinished], int *ended_count) {
  // Reap before starting, which keeps the list of ended workers short.
  *ended_count = take_finished_workers(ended);
  // Cleared before the worker exists, so that a worker failing at once
  // keeps its "receive failed" text.
  clear_error();
  // Created under the lock: the worker cannot clear its slot before the
  // slot records it.
  pthread_t worker;
  if (pthread_create(&worker, nullptr, recv_worker, s) != 0) return false;
  s->worker = worker;
  s->accepted = 1;
  s->accepted_ms = steady_millis();
  return true;
}

// How the host names a pending offer: by its index among the pending slots,
// or by its offer id. find() is called under the lock; missing() sets the
// error text when there is no such offer.
struct by_index {
  int index;
  recv_slot *find() const { return find_pending(index); }
  void missing() const { set_error("no pending transfer %d", index); }
};

struct by_id {
  int id;
  recv_slot *find() const { return find_pending_id(id); }
  void missing() const { set_error("no pending transfer with id %d", id); }
};

// Accepts the pending offer that `offer` names.
template <typename Name>
int accept_offer(Name offer) {
  pthread_t ended[zarn::kMaxFinished];
  int ended_count = 0;
  bool started = false;
  {
    std::lock_guard<std::mutex> guard(recv_lock());
    recv_slot *s = offer.find();
    if (s == nullptr) {
      offer.missing();
      return -1;
    }
    started = start_worker(s, ended, &ended_count);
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
int reject_offer(Name offer) {
  {
    std::lock_guard<std::mutex> guard(recv_lock());
    recv_slot *s = offer.find();
    if (s == nullptr) {
      offer.missing();
      return -1;
    }
    refuse_offer(*s, "rejected");
  }
  clear_error();
  return 0;
}

}  // namespace

void refuse_offer(recv_slot &s, const char *reason) {
  {
    stream_conn conn{unique_fd(s.sock), unique_ssl(s.tls)};
    send_verdict(conn, NAK, reason);
  }
  record_ended(s, transfer_state::refused, 0, "", reason);
  std::memset(&s, 0, sizeof s);
}

int recv_pending_count() {
  std::lock_guard<std::mutex> guard(recv_lock());
  int count = 0;
  for (const recv_slot &s : g_recv.slots) count += is_pending(s) ? 1 : 0;
  return count;
}

void recv_pending_field(int index, const char *field, char *out, std::size_t cap) {
  // The name is cut to what the 1.0 interface promised; the whole name is in
  // the transfer record.
  cap = std::min(cap, zarn::kPendingFieldSize);
  out[0] = '\0';
  std::lock_guard<std::mutex> guard(recv_lock());
  const recv_slot *s = find_pending(index);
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
}

int recv_accept(int index) { return accept_offer(by_index{index}); }

int recv_reject(int index) { return reject_offer(by_index{index}); }

int recv_pending_id(int index) {
  std::lock_guard<std::mutex> guard(recv_lock());
  const recv_slot *s = find_pending(index);
  return s != nullptr ? s->id : 0;
}

int recv_accept_id(int id) { return accept_offer(by_id{id}); }

int recv_reject_id(int id) { return reject_offer(by_id{id}); }

// A sender whose name discovery had not heard when its offer was filed gets
// it once discovery hears it, while the offer or its record lasts. The
// discovery lock is taken between two holdings of the receiver lock, never
// within one.
void learn_sender_name(int id) {
  char ip[zarn::kSlotIpSize];
  {
    std::lock_guard<std::mutex> guard(recv_lock());
    if (!unnamed_sender(id, ip)) return;
  }
  char name[zarn::kDeviceNameSize];
  if (!peer_name_by_ip(ip, name, sizeof name)) return;
  std::lock_guard<std::mutex> guard(recv_lock());
  name_sender(id, name);
}

void recv_transfer_field(int id, const char *field, char *out, std::size_t cap) {
  if (std::strcmp(field, "device_name") == 0) learn_sender_name(id);
  std::lock_guard<std::mutex> guard(recv_lock());
  transfer_field_text(id, field, out, cap);
}

void recv_last_file(char *out, std::size_t cap) {
  // Copied under the lock, so a path a worker is writing at that moment is
  // never seen half-written.
  std::lock_guard<std::mutex> guard(recv_lock());
  format_cut(out, cap, "%s", g_last_file);
}
