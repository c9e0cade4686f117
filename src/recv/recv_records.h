// SPDX-License-Identifier: MIT
// Offer ids and the records of transfers that ended, so that a host can
// follow each offer from its arrival to its outcome.
//
// An offer gets its id when the accept thread files it; while it is pending
// or being received, its slot holds it (name, size, ip, id) and the
// receiver record's `received` counts its progress. When it ends (stored, failed, rejected,
// refused at a stop) its record moves into a ring of the kEndedRecords most
// recently ended, which is fixed storage: nothing is allocated per transfer.
// An offer refused before it was filed (every slot taken, or too many from
// its address) gets an id too, and its record goes into a ring of its own
// (kFullRecords), so that a crowd of refused senders cannot push the
// outcomes of filed offers out of the first.
// Each receiver keeps its own (transfer_records), guarded by its receiver
// lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "recv/recv_state.h"

namespace zarn {
inline constexpr int kEndedRecords = 256;
inline constexpr int kFullRecords = 32;
// Room for a reason text ("connection lost after N of S bytes", "not enough
// space: N bytes offered, M free", "write failed: <system text>", ...).
inline constexpr std::size_t kReasonSize = 160;
// A field text: the longest is a path (kPathSize), then a name (4095 bytes).
inline constexpr std::size_t kTransferFieldSize = kPathSize;
}  // namespace zarn

enum class transfer_state { pending, receiving, stored, failed, refused };

// The text of a state: "pending", "receiving", "stored", "failed", "refused".
const char *transfer_state_text(transfer_state state);

struct recv_offer;

// The ids and records of one receiver: everything here reads or changes the
// receiver record `state` (its live slots) as well, and is called under its
// receiver lock.
class transfer_records {
 public:
  transfer_records();
  ~transfer_records();
  transfer_records(const transfer_records &) = delete;
  transfer_records &operator=(const transfer_records &) = delete;

  // The id for an offer about to be filed (or refused with a record): 1, 2,
  // 3, ... and after the largest int 1 again, skipping every id that a host
  // can still name (held by a pending or running offer, or by a kept
  // record), so that no id is reused while it names anything and ids never
  // run out. A batch of `files` files takes the block id .. id + files (its
  // files' ids): the first free run of that length, never wrapping.
  int next_offer_id(const recv_state &state, int files = 0);
  // Tests only: makes the next id handed out `id`.
  void set_next_offer_id(int id) { next_id_ = id; }

  // Records the end of the offer or transfer held by `slot` (before the slot
  // is cleared): its state (stored, failed or refused), the data bytes
  // stored, the final path ("" unless stored) and the reason ("stored" or why
  // it failed or was refused). The oldest record gives way once
  // kEndedRecords are kept. A batch's file records move from the slot into
  // the record.
  void record_ended(recv_slot &slot, transfer_state state, uint64_t received, const char *path,
                    const char *reason);

  // Records an offer from `ip` (whose device discovery calls `device_name`,
  // or "") refused as it arrived (the queue full, too many offers from its
  // address, or a plain offer while only secure ones are taken), under the id
  // `id`: state refused, with `reason`. These go into a ring of their own.
  void record_refused_at_intake(int id, const char *ip, const char *device_name, const recv_offer &offer,
                                const char *reason);

  // The sender's address of the offer or transfer with `id` into `ip`
  // (kSlotIpSize bytes) when its device name is not known yet; false when it
  // is, or there is no such record.
  bool unnamed_sender(const recv_state &state, int id, char ip[zarn::kSlotIpSize]) const;
  // Gives the offer or transfer with `id` the device name `name`, unless it
  // has one.
  void name_sender(recv_state &state, int id, const char *name);

  // Writes into `out` (`cap` bytes, cut and terminated; kTransferFieldSize
  // hold any field whole) the field `field` of the offer or transfer with
  // `id`, live or ended: "name", "size", "ip", "state", "received", "path",
  // "reason", "secure", "fingerprint", "device", "device_name", "kind",
  // "files", "first_id", "stored", "failed", "sender_device"; and of a
  // file of a batch (an id within a batch's block, recv_batch.h) "name",
  // "size", "state", "received", "path", "reason", "batch" and the
  // sender's fields of its batch.
  // Empty for an unknown id or field, an id whose record has given way, or a
  // null field.
  void field_text(const recv_state &state, int id, const char *field, char *out, std::size_t cap) const;

  struct record;  // one kept record (recv_records.cc)

 private:
  const record *find_ended(int id) const;
  // The end of the furthest block held (live or kept) that meets the ids
  // first..last, or 0 when none does.
  int64_t held_after(const recv_state &state, int64_t first, int64_t last) const;
  // Lets the oldest ended batches give up their file records while more
  // than kMaxKeptBatchFiles are kept (never those of `newest`).
  void keep_batch_files_bounded(const record *newest);
  record *find_ended(int id);

  int next_id_ = 1;
  std::unique_ptr<record[]> ended_;  // kEndedRecords
  int ended_next_ = 0;               // where the next goes, oldest first to give way
  std::unique_ptr<record[]> full_;   // kFullRecords: refused before they were filed
  int full_next_ = 0;
};
