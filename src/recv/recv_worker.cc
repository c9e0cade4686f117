// SPDX-License-Identifier: MIT
#include "recv/recv_worker.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "core/debug.h"
#include "core/error.h"
#include "core/fd.h"
#include "core/net.h"
#include "core/text.h"
#include "proto/stream.h"
#include "recv/recv_answer.h"
#include "recv/recv_commit.h"
#include "recv/recv_data.h"
#include "recv/recv_limits.h"
#include "recv/recv_records.h"
#include "recv/recv_store.h"
#include "secure/conn.h"

namespace {

static_assert(zarn::kReasonSize == zarn::kMaxReasonText + 1, "a recorded reason is what its line carries");

// Puts the calling worker on the list of ended workers. Under the lock.
void set_self_aside() {
  if (g_recv.finished_count < zarn::kMaxFinished)
    g_recv.finished[g_recv.finished_count++] = pthread_self();
  else
    pthread_detach(pthread_self());  // cannot happen (see kMaxFinished); never leak
}

// Receives the data and checksum into `out_fd`; true when they are whole and
// matched, else false with `reason` saying why.
bool receive_data(const recv_slot *slot, stream_conn &conn, int out_fd, std::atomic<uint64_t> *progress,
                  char reason[zarn::kReasonSize]) {
  // Bounds the verdict's send too; the data path narrows the receive
  // time-out to its own watch.
  set_socket_timeouts(conn.fd(), zarn::stall_timeout_ms());
  // The header's length: exact for a sender that sends a bare base name, as
  // ours does; for any other name only the speed differs.
  const uint64_t header_bytes = zarn::header_bytes(std::strlen(slot->name));
  const std::atomic<int> *stop = &g_recv.break_off[slot - g_recv.slots];
  const tail_result tail = receive_stream_tail(conn, out_fd, slot->size, header_bytes, progress, stop);
  progress->store(tail.received);
  const auto u64 = [](uint64_t n) { return static_cast<unsigned long long>(n); };
  switch (tail.end) {
    case tail_end::ok:
      return true;
    case tail_end::lost:
      format_cut(reason, zarn::kReasonSize, "connection lost after %llu of %llu bytes", u64(tail.received),
                 u64(slot->size));
      return false;
    case tail_end::stalled:
      format_cut(reason, zarn::kReasonSize, "stalled");
      return false;
    case tail_end::write_failed:
      format_cut(reason, zarn::kReasonSize, "write failed: %s", std::strerror(tail.error));
      return false;
    case tail_end::mismatch:
      format_cut(reason, zarn::kReasonSize, "checksum mismatch");
      return false;
    case tail_end::stopped:
      // Broken off by a stop, or else for its slowness (recv_limits.h).
      format_cut(reason, zarn::kReasonSize, g_recv.breaking_off.load() ? "receiver stopped" : "too slow");
      return false;
  }
  return false;
}

}  // namespace

void *recv_worker(void *arg) {
  recv_slot *slot = static_cast<recv_slot *>(arg);
  const int index = static_cast<int>(slot - g_recv.slots);
  std::atomic<uint64_t> *progress = &g_recv.received[index];
  const char *base = zarn::base_name(slot->name);
  char path[zarn::kPathSize] = "";
  char reason[zarn::kReasonSize] = "";
  // The connection is the worker's from here on; the slot keeps the rest.
  stream_conn conn{unique_fd(slot->sock), unique_ssl(slot->tls)};
  slot->sock = -1;
  slot->tls = nullptr;

  bool ok = false;
  {
    incoming_file file(index);
    // NAK before any data when the file cannot be had; the temporary file
    // is gone (the destructor) before the sender hears any verdict.
    ok = file.prepare(g_recv.save_dir, base, slot->size, path, reason) &&
         receive_data(slot, conn, file.fd(), progress, reason) &&
         zarn::receiver_commit_group().commit(file, path, reason);
  }
  if (ok) format_cut(reason, sizeof reason, "stored");
  // The record keeps what the sender is told.
  zarn::clean_reason(reason);
  send_verdict(conn, ok ? ACK : NAK, reason);
  // The sender may resume this session next time.
  if (conn.secure()) keep_session(conn.tls());
  conn.reset();

  debug_trace("worker done: ok=%d outpath=%s\n", ok ? 1 : 0, path);

  std::lock_guard<std::mutex> guard(recv_lock());
  if (ok)
    format_cut(g_last_file, sizeof g_last_file, "%s", path);
  else
    set_error("receive failed: %s: %s", base, reason);
  record_ended(*slot, ok ? transfer_state::stored : transfer_state::failed, progress->load(), ok ? path : "",
               reason);
  std::memset(slot, 0, sizeof *slot);
  set_self_aside();
  return nullptr;
}

int take_finished_workers(pthread_t out[zarn::kMaxFinished]) {
  const int n = g_recv.finished_count;
  std::copy(g_recv.finished, g_recv.finished + n, out);
  g_recv.finished_count = 0;
  return n;
}

void join_workers(const pthread_t *handles, int n) {
  for (int i = 0; i < n; ++i) pthread_join(handles[i], nullptr);
}
