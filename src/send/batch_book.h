// SPDX-License-Identifier: MIT
// The records of one batch: the batch's own and one per file, kept together
// for as long as the batch's record is kept, so that a batch of many files
// cannot push its files' records out before the host reads them. The batch
// has the id B, its file k the id B + 1 + k.
//
// Locking rule: everything below `lock` is guarded by it. The batch's
// worker writes, any thread reads (field()); whoever holds `lock` takes no
// other lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "send/send_record.h"
#include "send/send_state.h"

namespace zarn {

struct batch_file {
  std::string path;  // as the host gave it
  std::string name;  // as announced
  send_phase state = send_phase::connecting;
  transfer_phase phase = transfer_phase::resolving;
  uint64_t sent = 0;
  uint64_t total = 0;
  std::string reason;           // "send failed: ..." once failed
  std::string receiver_reason;  // the receiver's line after the file's verdict
};

class batch_book {
 public:
  batch_book(int id, std::string name) : id_(id), name_(std::move(name)) {}

  int id() const { return id_; }
  const std::string &name() const { return name_; }
  // True when `id` is the batch's or one of its files'. The count of files
  // never changes once the book is made.
  bool holds(int id) const {
    return id >= id_ && static_cast<std::size_t>(id - id_) <= files.size();
  }
  // Writes `field` of the batch or file `id` (holds(id)) into `out` (`cap`
  // bytes, cut and terminated); "" for a field the record does not have.
  void field(int id, const char *field, char *out, std::size_t cap) const;

  mutable std::mutex lock;
  std::vector<batch_file> files;  // the count is fixed before the worker starts
  // The batch's own record, guarded by lock.
  send_phase state = send_phase::connecting;
  transfer_phase phase = transfer_phase::resolving;
  std::string target;           // "address:port" once connected
  std::string fingerprint;      // of the key the receiver presented
  std::string reason;           // "send failed: ..." unless every file was confirmed
  std::string receiver_reason;  // the receiver's answer to the batch ("accepted", "rejected", ...)
  int session = -1;             // -1 until the handshake, then 1 agreed, 0 one connection per file
  std::size_t done = 0;         // files ended (and handed to wait)
  std::size_t confirmed = 0;
  std::size_t failed = 0;

 private:
  const int id_;
  const std::string name_;
};

}  // namespace zarn
