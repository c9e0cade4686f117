// The host's operations on pending offers. An index counts the pending slots
// (in use, not accepted) in slot order, so it shifts as offers come and go;
// an id (recv_records.h) stays with its offer.
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "core/error.h"
#include "recv/cut_text.h"
#include "core/net.h"
#include "proto/stream.h"
#include "recv/recv_records.h"
#include "recv/recv_state.h"
#include "recv/recv_worker.h"
#include "zarn.h"

namespace {

constexpr std::size_t kFieldSize = 64;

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
  zarn_clear_error();
  // Created under the lock: the worker cannot clear its slot before the
  // slot records it.
  pthread_t worker;
  if (pthread_create(&worker, nullptr, zarn_recv_worker, s) != 0) return false;
  s->worker = worker;
  s->accepted = 1;
  return true;
}

// Accepts the pending slot that `find` gives under the lock; `missing` sets
// the error text when there is none.
template <typename Find, typename Missing>
int accept_offer(Find find, Missing missing) {
  pthread_t ended[zarn::kMaxFinished];
  int ended_count = 0;
  bool started = false;
  {
    std::lock_guard<std::mutex> guard(recv_lock());
    recv_slot *s = find();
    if (s == nullptr) {
      missing();
      return -1;
    }
    started = start_worker(s, ended, &ended_count);
  }
  join_workers(ended, ended_count);
  if (!started) {
    zarn_set_error("worker thread create failed");
    return -1;
  }
  return 0;
}

// Refuses the pending slot that `find` gives: one NAK, closed, recorded as
// rejected, cleared.
template <typename Find, typename Missing>
int reject_offer(Find find, Missing missing) {
  {
    std::lock_guard<std::mutex> guard(recv_lock());
    recv_slot *s = find();
    if (s == nullptr) {
      missing();
      return -1;
    }
    send_all(s->sock, &NAK, 1);
    close(s->sock);
    record_ended(*s, transfer_state::refused, 0, "", "rejected");
    std::memset(s, 0, sizeof *s);
  }
  zarn_clear_error();
  return 0;
}

}  // namespace

int zarn_recv_pending_count(void) {
  std::lock_guard<std::mutex> guard(recv_lock());
  int count = 0;
  for (const recv_slot &s : g_recv.slots) count += is_pending(s) ? 1 : 0;
  return count;
}

const char *zarn_recv_pending_field(int index, const char *field) {
  // One result buffer per calling thread, so that hosts querying from several
  // threads never read a text another thread is rewriting.
  static thread_local char fieldbuf[kFieldSize];
  fieldbuf[0] = '\0';
  if (field == nullptr) return fieldbuf;

  std::lock_guard<std::mutex> guard(recv_lock());
  const recv_slot *s = find_pending(index);
  if (s == nullptr) return fieldbuf;
  if (std::strcmp(field, "name") == 0)
    format_cut(fieldbuf, sizeof fieldbuf, "%s", s->name);
  else if (std::strcmp(field, "size") == 0)
    format_cut(fieldbuf, sizeof fieldbuf, "%llu", static_cast<unsigned long long>(s->size));
  else if (std::strcmp(field, "ip") == 0)
    format_cut(fieldbuf, sizeof fieldbuf, "%s", s->ip);
  return fieldbuf;
}

int zarn_recv_accept(int index) {
  return accept_offer([index] { return find_pending(index); },
                      [index] { zarn_set_error("no pending transfer %d", index); });
}

int zarn_recv_reject(int index) {
  return reject_offer([index] { return find_pending(index); },
                      [index] { zarn_set_error("no pending transfer %d", index); });
}

int zarn_recv_pending_id(int index) {
  std::lock_guard<std::mutex> guard(recv_lock());
  const recv_slot *s = find_pending(index);
  return s != nullptr ? s->id : 0;
}

int zarn_recv_accept_id(int id) {
  return accept_offer([id] { return find_pending_id(id); },
                      [id] { zarn_set_error("no pending transfer with id %d", id); });
}

int zarn_recv_reject_id(int id) {
  return reject_offer([id] { return find_pending_id(id); },
                      [id] { zarn_set_error("no pending transfer with id %d", id); });
}

const char *zarn_recv_transfer_field(int id, const char *field) {
  thread_local char text[zarn::kTransferFieldSize];
  text[0] = '\0';
  if (field == nullptr) return text;
  std::lock_guard<std::mutex> guard(recv_lock());
  transfer_field_text(id, field, text);
  return text;
}

const char *zarn_recv_last_file(void) {
  // Each calling thread gets its own copy, taken under the lock, so a path a
  // worker is writing at that moment is never seen half-written.
  thread_local char copy[zarn::kPathSize];
  std::lock_guard<std::mutex> guard(recv_lock());
  std::memcpy(copy, g_last_file, sizeof copy);
  return copy;
}
