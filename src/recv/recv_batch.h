// SPDX-License-Identifier: MIT
// What a receiver keeps of a batch (a session's many files, one offer): the
// announced names and sizes, and the record of each file, from the moment
// the batch is filed until its own record gives way. The batch's offer
// holds it while pending or received (recv_slot::batch), its record after
// (transfer_records), both under the receiver lock; so a batch's file
// records stay as long as the batch's record, whatever else ends meanwhile.
//
// File k (0-based) of the batch with id B has the id B + 1 + k: a batch
// takes the ids B .. B + files as one block.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "proto/batch.h"
#include "recv/recv_records.h"

namespace zarn {

// File records that the ended records of batches keep at most, all together
// (about 150 bytes each and their names). Once more would be kept, the
// oldest ended batches give up their file records (their own record
// stays): so a host that reads a batch's records soon after it ended always
// finds them, and a crowd of large batches cannot take the memory.
inline constexpr std::size_t kMaxKeptBatchFiles = 1u << 18;

struct batch_file {
  std::string name;          // the relative path as announced
  uint64_t size = 0;
  uint64_t received = 0;     // data bytes stored (the file under way: batch_files::current)
  transfer_state state = transfer_state::pending;
  std::string stored_as;     // the final relative path once stored, when not `name` ("a/b.txt.1")
  std::string reason;        // "stored", or why it failed or was refused
};

struct batch_files {
  std::string device;        // the sending device's name, as the announcement carries it
  std::size_t count = 0;     // files announced
  // Their records: all `count` of them, until the batch's ended record
  // gives them up (kMaxKeptBatchFiles), then none.
  std::vector<batch_file> files;
  std::string save_dir;      // where the files go ("" = current directory)
  int stored = 0;            // files stored so far
  int failed = 0;            // files failed (or refused) so far
  int under_way = -1;        // the file being received, or -1
  // Data bytes of the file under way, written by the worker without the
  // lock.
  std::atomic<uint64_t> current{0};
};

// The records of a batch just announced: every file pending.
batch_owner make_batch_files(batch_announcement announced, const char *save_dir);

// Ends every file of `batch` not ended yet in `state` (failed or refused)
// with `reason`. Under the receiver lock.
void end_pending_files(batch_files &batch, transfer_state state, const char *reason);

}  // namespace zarn
