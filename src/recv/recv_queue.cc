// The host's operations on pending offers. An index counts the pending slots
// (in use, not accepted) in slot order, so it shifts as offers come and go.
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "core/error.h"
#include "recv/cut_text.h"
#include "core/net.h"
#include "proto/stream.h"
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
  pthread_t ended[zarn::kMaxFinished];
  int ended_count = 0;
  bool started = false;
  {
    std::lock_guard<std::mutex> guard(recv_lock());
    recv_slot *s = find_pending(index);
    if (s == nullptr) {
      zarn_set_error("no pending transfer %d", index);
      return -1;
    }
    // Reap before starting, which keeps the list of ended workers short.
    ended_count = take_finished_workers(ended);
    // Cleared before the worker exists, so that a worker failing at once
    // keeps its "receive failed" text.
    zarn_clear_error();
    // Created under the lock: the worker cannot clear its slot before the
    // slot records it.
    pthread_t worker;
    if (pthread_create(&worker, nullptr, zarn_recv_worker, s) == 0) {
      s->worker = worker;
      s->accepted = 1;
      started = true;
    }
  }
  join_workers(ended, ended_count);
  if (!started) {
    zarn_set_error("worker thread create failed");
    return -1;
  }
  return 0;
}

int zarn_recv_reject(int index) {
  {
    std::lock_guard<std::mutex> guard(recv_lock());
    recv_slot *s = find_pending(index);
    if (s == nullptr) {
      zarn_set_error("no pending transfer %d", index);
      return -1;
    }
    send_all(s->sock, &NAK, 1);
    close(s->sock);
    std::memset(s, 0, sizeof *s);
  }
  zarn_clear_error();
  return 0;
}

const char *zarn_recv_last_file(void) {
  // Each calling thread gets its own copy, taken under the lock, so a path a
  // worker is writing at that moment is never seen half-written.
  thread_local char copy[zarn::kPathSize];
  std::lock_guard<std::mutex> guard(recv_lock());
  std::memcpy(copy, g_last_file, sizeof copy);
  return copy;
}
