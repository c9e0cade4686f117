// SPDX-License-Identifier: MIT
// The receiver record: the listener's switches, the save directory, the port
// in effect, the receiver lock and the 16 slots of offers and transfers. Each
// receiver (recv/receiver.h) holds one.
//
// Who touches a slot:
//  - a free slot (all zero) is filled only by the accept thread, under lock;
//  - a pending slot (in_use, !accepted) is read and changed only under lock;
//  - an accepted slot belongs to its worker, which reads sock, name and size
//    without the lock and clears the slot under the lock as its last step.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "core/identity.h"
#include "core/thread.h"
#include "recv/recv_changes.h"
#include "recv/recv_limits.h"
#include "secure/fingerprint.h"

inline constexpr int MAX_PENDING = 16;

namespace zarn {
inline constexpr std::size_t kSlotIpSize = 16;
inline constexpr std::size_t kSlotNameSize = 4096;
inline constexpr std::size_t kSaveDirSize = 4096;
inline constexpr std::size_t kPathSize = 4352;  // output paths and g_last_file
// Room for the threads of workers that ended and are not yet joined. Every
// such worker held a slot when it ended and the list is emptied by each
// accept (before it starts a worker) and by each stop, so at most
// MAX_PENDING entries wait; twice that is margin.
inline constexpr int kMaxFinished = 2 * MAX_PENDING;
struct batch_files;  // recv_batch.h
// Frees a batch's records (defined with them, so that an owner needs no
// more than the declaration above).
struct batch_files_free {
  void operator()(batch_files *batch) const;
};
using batch_owner = std::unique_ptr<batch_files, batch_files_free>;
}  // namespace zarn

// A free slot is all zero: recv_slot{} (the worker's thread owner empty).
struct recv_slot {
  int in_use;                     // guarded by the receiver lock
  int accepted;                   // guarded by the receiver lock
  zarn::thread worker;            // guarded by the receiver lock; empty unless accepted
  int sock;                       // the connection to the sender
  SSL *tls;                       // its TLS, owned with it; null for a plain offer
  char ip[zarn::kSlotIpSize];     // sender's dotted IPv4 address
  char name[zarn::kSlotNameSize]; // base name from the header, at most 4095 bytes
  uint64_t size;                  // announced file size
  int id;                         // the offer's id (recv_records.h), given when filed
  char device_name[zarn::kDeviceNameSize];  // the sender's, as discovery heard it; "" if not
  int64_t accepted_ms;            // steady_millis() when the host accepted it
  int secure;                     // 1: the offer came inside TLS
  char fingerprint[zarn::kFingerprintSize];  // the sender's key; "" for a plain offer
  char device[zarn::kDeviceNameSize];        // the name in its certificate
  // A batch (a session's files, one offer): its files' records; null for a
  // one-file offer. `name` is then the batch's name and `size` its total, and
  // the offer holds the ids id .. id + files.
  zarn::batch_owner batch;
};

struct recv_state {
  std::atomic<int> running;              // read by the accept thread without the lock
  int listen_fd;                         // written by start/stop, and by an accept thread ending on its own
  zarn::thread accept_thread;            // written by start/stop only; empty when none
  char save_dir[zarn::kSaveDirSize];     // written by start only; "" = current directory
  std::atomic<int> port;                 // TCP port in effect
  std::mutex lock;                       // the receiver lock
  recv_slot slots[MAX_PENDING];          // guarded by lock (see above)
  // Data bytes the worker of slot i has written so far; written by that
  // worker without the lock, read by the transfer queries, set to 0 when an
  // offer is filed into the slot.
  std::atomic<uint64_t> received[MAX_PENDING];
  // Set by a stop whose transfers still run a stall window after it began:
  // each worker then breaks its transfer off ("receiver stopped") at its next
  // receive or receive time-out. Cleared by that stop once every worker ended.
  std::atomic<int> breaking_off;
  // Set to make the worker of slot i break its transfer off at its next
  // receive or receive time-out: by a stop (which sets breaking_off first)
  // or, for its slowness, by the accept thread under the lock (the worker
  // then ends "too slow"). Cleared when an offer is filed into the slot.
  std::atomic<int> break_off[MAX_PENDING];
  zarn::slow_rule slow;                  // the receiver's, set when it is made

  // Workers that have cleared their slot and are about to end. Each moves
  // its own thread here once, from its slot, and whoever takes it out (the
  // next accept or stop) joins it once. Guarded by lock.
  zarn::thread finished[zarn::kMaxFinished];
  int finished_count;

  // Told of every change a host can see (recv_changes.h): offers filed or
  // refused as they arrive, transfers started or ended, a batch's files
  // ended, the receiver stopping by itself.
  zarn::change_signal changes;
};
