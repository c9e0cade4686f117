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
#include "recv/receiver.h"
#include "recv/recv_answer.h"
#include "recv/recv_commit.h"
#include "recv/recv_data.h"
#include "recv/recv_limits.h"
#include "recv/recv_records.h"
#include "recv/recv_session.h"
#include "recv/recv_store.h"
#include "secure/conn.h"

namespace {

static_assert(zarn::kReasonSize == zarn::kMaxReasonText + 1, "a recorded reason is what its line carries");

// Moves the calling worker's thread from its slot to the list of ended
// workers. Under the lock.
void set_self_aside(recv_state &r, recv_slot *slot) {
  if (r.finished_count < zarn::kMaxFinished)
    r.finished[r.finished_count++] = std::move(slot->worker);
  else
    slot->worker.join();  // cannot happen (see kMaxFinished); detaches itself, never leaks
}

// Receives the data and checksum into `out_fd`; true when they are whole and
// matched, else false with `reason` saying why.
bool receive_data(zarn::Receiver &rx, const recv_slot *slot, stream_conn &conn, int out_fd,
                  std::atomic<uint64_t> *progress, char reason[zarn::kReasonSize]) {
  recv_state &r = rx.state();
  // Bounds the verdict's send too; the data path narrows the receive
  // time-out to its own watch.
  set_socket_timeouts(conn.fd(), rx.options().stall.window_ms);
  // The header's length: exact for a sender that sends a bare base name, as
  // ours does; for any other name only the speed differs.
  const uint64_t header_bytes = zarn::header_bytes(std::strlen(slot->name));
  const std::atomic<int> *stop = &r.break_off[slot - r.slots];
  const tail_result tail =
      receive_stream_tail(conn, out_fd, slot->size, header_bytes, progress, stop, rx.options().stall);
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
      format_cut(reason, zarn::kReasonSize, r.breaking_off.load() ? "receiver stopped" : "too slow");
      return false;
  }
  return false;
}

}  // namespace

void *recv_worker(void *arg) {
  const zarn::worker_seat &seat = *static_cast<const zarn::worker_seat *>(arg);
  zarn::Receiver &rx = *seat.receiver;
  recv_state &r = rx.state();
  const int index = seat.slot;
  recv_slot *slot = &r.slots[index];
  if (slot->batch) {
    char why[zarn::kReasonSize] = "";
    bool all_stored = false;
    run_session(rx, index, why, &all_stored);
    {
      std::lock_guard<std::mutex> guard(r.lock);
      rx.records().record_ended(*slot, all_stored ? transfer_state::stored : transfer_state::failed,
                                r.received[index].load(), "", all_stored ? "stored" : why);
      set_self_aside(r, slot);
      *slot = recv_slot{};
    }
    r.changes.changed();
    return nullptr;
  }
  std::atomic<uint64_t> *progress = &r.received[index];
  const char *base = zarn::base_name(slot->name);
  char path[zarn::kPathSize] = "";
  char reason[zarn::kReasonSize] = "";
  // The connection is the worker's from here on; the slot keeps the rest.
  stream_conn conn{unique_fd(slot->sock), unique_ssl(slot->tls)};
  slot->sock = -1;
  slot->tls = nullptr;

  bool ok = false;
  {
    incoming_file file(rx.options().link_rename);
    // NAK before any data when the file cannot be had; the temporary file
    // is gone (the destructor) before the sender hears any verdict.
    ok = file.prepare(r.save_dir, base, slot->size, path, reason) &&
         receive_data(rx, slot, conn, file.fd(), progress, reason) && rx.commits().commit(file, path, reason);
  }
  if (ok) format_cut(reason, sizeof reason, "stored");
  // The record keeps what the sender is told.
  zarn::clean_reason(reason);
  send_verdict(conn, ok ? ACK : NAK, reason);
  // The sender may resume this session next time.
  if (conn.secure()) keep_session(conn.tls());
  conn.reset();

  debug_trace("worker done: ok=%d outpath=%s\n", ok ? 1 : 0, path);

  {
    std::lock_guard<std::mutex> guard(r.lock);
    if (ok)
      format_cut(rx.last_file_record(), zarn::kPathSize, "%s", path);
    else
      set_error("receive failed: %s: %s", base, reason);
    rx.records().record_ended(*slot, ok ? transfer_state::stored : transfer_state::failed, progress->load(),
                              ok ? path : "", reason);
    set_self_aside(r, slot);
    *slot = recv_slot{};
  }
  // Told once the lock is free, so that a host woken by it finds it free.
  r.changes.changed();
  return nullptr;
}

int take_finished_workers(recv_state &state, zarn::thread out[zarn::kMaxFinished]) {
  const int n = state.finished_count;
  std::move(state.finished, state.finished + n, out);
  state.finished_count = 0;
  return n;
}

void join_workers(zarn::thread *threads, int n) {
  for (int i = 0; i < n; ++i) threads[i].join();
}
