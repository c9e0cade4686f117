// SPDX-License-Identifier: MIT
// A receiver: its listener and accept thread, its 16 slots with their
// workers, the records of the offers that ended, its limits and switches.
// The zarn_recv_* functions of zarn.h are one default receiver's member
// functions (and keep their contracts); tests and fuzz targets make
// receivers of their own, each with its own options.
//
// The parts of a receiver are spread over the files of this folder:
// recv_service.cc (start, stop and the accept thread, which files offers in
// slots), recv_queue.cc (the host's operations on pending offers and the
// queries), recv_worker.cc (the worker of one accepted offer),
// recv_neighbours.cc (what it asks of discovery).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "core/fd.h"
#include "recv/recv_commit.h"
#include "recv/recv_limits.h"
#include "recv/recv_neighbours.h"
#include "recv/recv_records.h"
#include "recv/recv_sink.h"
#include "recv/recv_state.h"

namespace zarn {

class Discovery;

inline constexpr int kListenBacklog = 128;           // as many as the header stage holds
inline constexpr std::size_t kStopReasonSize = 160;  // "accept wait failed: <system text>"
// A pending offer's field text: 63 bytes at most, as the 1.0 interface says.
inline constexpr std::size_t kPendingFieldSize = 64;

// What a receiver is made with. The defaults are the library's own limits;
// tests choose shorter ones, and a port of their own.
struct receiver_options {
  // The discovery the receiver starts, advertises its port on and asks for
  // the device names of senders (recv_neighbours.h); null for none. The one
  // behind the zarn_recv_* functions has the library's (default_discovery).
  Discovery *discovery = nullptr;
  // A header must be complete within this time after its accept.
  int header_timeout_ms = kHeaderTimeoutMs;
  // How a transfer must keep moving (recv_limits.h).
  stall_rule stall;
  // The rule that frees slots by speed (recv_limits.h).
  slow_rule slow;
  // The final rename takes the path of file systems without a rename that
  // refuses to replace (link, then unlink), on every file system.
  bool link_rename = false;
  // A session's files get temporary names, as one-file transfers' do,
  // instead of having no name until they are linked in (tests of that path).
  bool named_session_files = false;
  // A session's worker writes its files' data itself, as when too many
  // transfers run for a writer thread (tests of that path).
  bool session_writes_inline = false;
  // A start with a port of 0 or less listens on any free port (port() tells
  // which) instead of the default port.
  bool any_port = false;
};

class Receiver;

// What a worker is started with: its receiver and its slot's index.
struct worker_seat {
  Receiver *receiver;
  int slot;
};

class Receiver : private offer_sink {
 public:
  explicit Receiver(const receiver_options &options = {});
  // Stops the receiver (as stop() does) if it runs.
  ~Receiver();
  Receiver(const Receiver &) = delete;
  Receiver &operator=(const Receiver &) = delete;

  // zarn_recv_start and zarn_recv_stop (their contracts in zarn.h). start
  // and stop are called from one thread at a time.
  int start(int port, const char *dir);
  void stop();
  // Runs the accept thread on `listener`, a stream socket already listening
  // (a Unix one will do), without the other steps of a start: no save
  // directory, no leftovers, no discovery. For fuzz targets and tests that
  // feed it through a socket of their own. 0, or -1 with the error text; stop
  // ends it as it ends a start.
  int serve(unique_fd listener);

  // The queue operations behind the zarn_recv_* queue functions of zarn.h,
  // whose contracts they keep. Text results are written into the caller's
  // buffer, cut to its size and always terminated; a null field name gives
  // "". An index counts the pending slots (in use, not accepted) in
  // slot order, so it shifts as offers come and go; an id stays with its
  // offer.
  int pending_count();
  void pending_field(int index, const char *field, char *out, std::size_t cap);
  int accept(int index);
  int reject(int index);
  int pending_id(int index);
  int accept_id(int id);
  int reject_id(int id);
  // Room for any field: the longest is a path (kTransferFieldSize).
  void transfer_field(int id, const char *field, char *out, std::size_t cap);
  // The path of the last file stored intact (kPathSize bytes hold it whole).
  void last_file(char *out, std::size_t cap);

  // Writes the receiver's `field` into `out` (`cap` bytes, cut and
  // terminated; kStopReasonSize hold any field): "running" ("1" or "0") or
  // "reason" (why it stopped by itself; "" while it runs and before its
  // first start, and kept from then until the next start). "" for any other
  // field (zarn_recv_field).
  void field(const char *field, char *out, std::size_t cap);

  // zarn_recv_wait (its contract in zarn.h), with the change count the
  // calling thread saw last in `*seen` (0 before its first wait).
  int wait_change(uint64_t *seen, int timeout_ms) { return state_.changes.wait(seen, timeout_ms); }

  // zarn_recv_secure_only (its contract in zarn.h), and the switch it sets,
  // read by the accept thread for each offer.
  int secure_only(int on);
  bool takes_plain_offers() const { return !secure_only_.load(); }

  // How many leftover temporary files the last start removed from its save
  // directory (remove_leftover_files in recv_store.h); 0 before the first.
  int leftovers_removed() const { return leftovers_removed_.load(); }
  // The TCP port in effect (of the last start, also one that failed; 0
  // before the first).
  int port() const { return state_.port.load(); }

  // Tests only: makes the next offer id handed out `id`.
  void set_next_offer_id(int id);

  // The receiver's parts (its accept thread, workers and queue) and tests
  // reach its record, records and options here.
  recv_state &state() { return state_; }
  transfer_records &records() { return records_; }
  const receiver_options &options() const { return options_; }
  neighbours &peers() { return neighbours_; }
  // g_last_file of this receiver: the path of the last file stored intact,
  // "" until the first. Guarded by the receiver lock.
  char *last_file_record() { return last_file_; }
  worker_seat *seat(int slot) { return &seats_[slot]; }
  // Where its workers make their files durable together (recv_commit.h).
  commit_group &commits() { return commits_; }

  // Refuses the pending offer in `s`: NAK with `reason` as its line, the
  // connection closed, the offer recorded as refused with `reason`, the slot
  // cleared. Under the receiver lock.
  void refuse(recv_slot &s, const char *reason);

 private:
  static void *accept_thread_main(void *arg);
  void file(stream_conn conn, const char *ip, const recv_offer &offer) override;
  const char *file_in_slot(stream_conn &conn, const char *ip, const char *device_name, const recv_offer &offer);
  bool address_has_its_share(const char *ip) const;
  void free_a_slot_for(const char *ip);
  bool refuse_pending_offers();
  void drain_workers();
  void end_accept_thread();
  void set_stop_reason(const char *reason);
  void learn_sender_name(int id);
  template <typename Name>
  int accept_offer(Name offer);
  template <typename Name>
  int reject_offer(Name offer);

  const receiver_options options_;
  recv_state state_{};
  transfer_records records_;
  neighbours neighbours_;
  char last_file_[kPathSize] = "";
  worker_seat seats_[MAX_PENDING];
  commit_group commits_;
  std::atomic<bool> secure_only_{false};
  std::atomic<int> leftovers_removed_{0};
  // Why the receiver stopped by itself: "" until it does, and again from the
  // next start on. Written by the accept thread as it gives up and by a
  // start; read by the host (field).
  std::mutex stop_reason_lock_;
  char stop_reason_[kStopReasonSize] = "";  // guarded by stop_reason_lock_
};

// The receiver behind the zarn_recv_* functions: made on first use, from any
// thread, and never destroyed (defined with those functions, in c_api.cc).
Receiver &default_receiver();

}  // namespace zarn
