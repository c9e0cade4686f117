// SPDX-License-Identifier: MIT
#include "recv/recv_records.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "core/text.h"
#include "recv/recv_batch.h"
#include "recv/recv_intake.h"

// Remembers offers after they leave their slot and answers, by id, for live and remembered ones
// alike. An offer that ends in a slot is copied into one ring of records, and one refused at
// intake into another; each ring overwrites its oldest place. A lookup tries the live slots, then
// both rings, then the id blocks of batches, where each file has an id after its batch's own. New
// ids come from a search that passes every block still held. Nothing here locks: the slots and
// rings are shared, so callers hold the receiver lock.
struct transfer_records::record {
  int id;  // 0: no record here yet
  transfer_state state;
  uint64_t size;
  uint64_t received;
  char ip[zarn::kSlotIpSize];
  char name[zarn::kSlotNameSize];
  char path[zarn::kPathSize];
  char reason[zarn::kReasonSize];
  int secure;
  char fingerprint[zarn::kFingerprintSize];
  char device[zarn::kDeviceNameSize];
  char device_name[zarn::kDeviceNameSize];
  // A batch's file records, kept with it; null for a one-file offer.
  zarn::batch_owner batch;
};

namespace {

// Who sent an offer, as its slot or its intake saw it.
struct sender_key {
  int secure;
  const char *fingerprint;
  const char *device;
  const char *device_name;  // as discovery heard it
};

// Overwrites everything except `batch`. Ring places are reused, so each caller must set or clear
// the batch itself, or the record would keep that of an earlier offer.
void fill_record(transfer_records::record &r, int id, transfer_state state, uint64_t size, uint64_t received,
                 const char *ip, const char *name, const char *path, const char *reason, const sender_key &key) {
  r.id = id;
  r.state = state;
  r.size = size;
  r.received = received;
  format_cut(r.ip, sizeof r.ip, "%s", ip);
  format_cut(r.name, sizeof r.name, "%s", name);
  format_cut(r.path, sizeof r.path, "%s", path);
  format_cut(r.reason, sizeof r.reason, "%s", reason);
  r.secure = key.secure;
  format_cut(r.fingerprint, sizeof r.fingerprint, "%s", key.fingerprint);
  format_cut(r.device, sizeof r.device, "%s", key.device);
  format_cut(r.device_name, sizeof r.device_name, "%s", key.device_name);
}

// The last id of the block that an offer with `id` holds: a batch holds one
// more for each of its files.
int64_t block_end(int id, const zarn::batch_owner &batch) {
  // A batch with id 10 and 3 files ends at 13, a one-file offer with id 10 at 10. The sum is made
  // in 64 bits so that it cannot overflow near INT_MAX.
  return static_cast<int64_t>(id) + (batch ? static_cast<int64_t>(batch->count) : 0);
}

// Finds pending and accepted offers by their own id only; the id of a file inside a batch does not
// match here.
const recv_slot *find_live(const recv_state &state, int id) {
  for (const recv_slot &s : state.slots)
    if (s.in_use && s.id == id) return &s;
  return nullptr;
}

recv_slot *find_live(recv_state &state, int id) {
  return const_cast<recv_slot *>(find_live(static_cast<const recv_state &>(state), id));
}

// What a field says, whichever kind of record holds the transfer.
struct field_view {
  // The pointers are borrowed from a slot, a record or a batch, so a view must not outlive the
  // call it is built for.
  const char *name;
  uint64_t size;
  const char *ip;
  transfer_state state;
  uint64_t received;
  const char *path;
  const char *reason;
  sender_key key;
  int id;
  const zarn::batch_files *batch;  // null for a one-file offer
};

// An unknown field writes nothing, so the caller must have terminated `out` beforehand. A path is
// given only for a stored transfer and a reason only for a failed or refused one, whatever the
// view holds.
void write_field(const field_view &v, const char *field, char *out, std::size_t size) {
  const auto u64 = [](uint64_t n) { return static_cast<unsigned long long>(n); };
  const zarn::batch_files *b = v.batch;
  if (std::strcmp(field, "kind") == 0)
    format_cut(out, size, "%s", b != nullptr ? "batch" : "file");
  else if (std::strcmp(field, "files") == 0)
    format_cut(out, size, "%zu", b != nullptr ? b->count : std::size_t{1});
  else if (std::strcmp(field, "first_id") == 0)
    format_cut(out, size, "%d", b != nullptr ? v.id + 1 : v.id);
  else if (std::strcmp(field, "stored") == 0)
    format_cut(out, size, "%d", b != nullptr ? b->stored : v.state == transfer_state::stored ? 1 : 0);
  else if (std::strcmp(field, "failed") == 0)
    format_cut(out, size, "%d", b != nullptr ? b->failed : v.state == transfer_state::failed ? 1 : 0);
  else if (std::strcmp(field, "sender_device") == 0)
    format_cut(out, size, "%s", b != nullptr ? b->device.c_str() : "");
  else if (std::strcmp(field, "name") == 0)
    format_cut(out, size, "%s", v.name);
  else if (std::strcmp(field, "size") == 0)
    format_cut(out, size, "%llu", u64(v.size));
  else if (std::strcmp(field, "ip") == 0)
    format_cut(out, size, "%s", v.ip);
  else if (std::strcmp(field, "state") == 0)
    format_cut(out, size, "%s", transfer_state_text(v.state));
  else if (std::strcmp(field, "received") == 0)
    format_cut(out, size, "%llu", u64(v.received));
  else if (std::strcmp(field, "path") == 0)
    format_cut(out, size, "%s", v.state == transfer_state::stored ? v.path : "");
  else if (std::strcmp(field, "reason") == 0)
    format_cut(out, size, "%s",
               v.state == transfer_state::failed || v.state == transfer_state::refused ? v.reason : "");
  else if (std::strcmp(field, "secure") == 0)
    format_cut(out, size, "%s", v.key.secure ? "1" : "0");
  else if (std::strcmp(field, "fingerprint") == 0)
    format_cut(out, size, "%s", v.key.fingerprint);
  else if (std::strcmp(field, "device") == 0)
    format_cut(out, size, "%s", v.key.device);
  else if (std::strcmp(field, "device_name") == 0)
    format_cut(out, size, "%s", v.key.device_name);
}

// Field `field` of file `k` of the batch `b` with id `batch_id`, whose
// sender is `key` from `ip`. `current` holds the data bytes of the file
// under way.
void write_file_field(const zarn::batch_files &b, int batch_id, std::size_t k, const char *ip,
                      const sender_key &key, const char *field, char *out, std::size_t size) {
  // `k` must be below files.size(), not merely below the count: a kept batch may have given up its
  // list.
  const zarn::batch_file &f = b.files[k];
  if (std::strcmp(field, "batch") == 0) {
    format_cut(out, size, "%d", batch_id);
    return;
  }
  if (std::strcmp(field, "kind") == 0 || std::strcmp(field, "files") == 0 || std::strcmp(field, "first_id") == 0 ||
      std::strcmp(field, "stored") == 0 || std::strcmp(field, "failed") == 0 ||
      std::strcmp(field, "sender_device") == 0)
    return;  // a file of a batch is no offer
  std::string path;  // made only when asked for: a host reads several fields of each file
  if (f.state == transfer_state::stored && std::strcmp(field, "path") == 0) {
    // The path joins the save directory and the name the file was stored under, or its announced
    // name when no other was noted: "in" and "a/b.txt" give "in/a/b.txt".
    const std::string &relative = f.stored_as.empty() ? f.name : f.stored_as;
    path = b.save_dir.empty() ? relative : b.save_dir + "/" + relative;
  }
  // The file under way has its byte count in the batch's running counter; for the others the count
  // in their own entry is used.
  const bool under_way = b.under_way == static_cast<int>(k);
  // File 2 of batch 10 gets id 10 + 1 + 2 = 13. The null batch makes the view answer as a single
  // file.
  write_field({f.name.c_str(), f.size, ip, f.state, under_way ? b.current.load() : f.received, path.c_str(),
               f.reason.c_str(), key, batch_id + 1 + static_cast<int>(k), nullptr},
              field, out, size);
}

}  // namespace

const char *transfer_state_text(transfer_state state) {
  switch (state) {
    case transfer_state::pending: return "pending";
    case transfer_state::receiving: return "receiving";
    case transfer_state::stored: return "stored";
    case transfer_state::failed: return "failed";
    case transfer_state::refused: return "refused";
  }
  return "";
}

// The trailing parentheses zero the arrays, so every place starts with id 0, which marks it as
// empty.
transfer_records::transfer_records()
    : ended_(new record[zarn::kEndedRecords]()), full_(new record[zarn::kFullRecords]()) {}

transfer_records::~transfer_records() = default;

// Must not be asked for id 0, which would match an empty place; the callers turn away ids of 0 and
// below first.
const transfer_records::record *transfer_records::find_ended(int id) const {
  for (int i = 0; i < zarn::kEndedRecords; ++i)
    if (ended_[i].id == id) return &ended_[i];
  for (int i = 0; i < zarn::kFullRecords; ++i)
    if (full_[i].id == id) return &full_[i];
  return nullptr;
}

transfer_records::record *transfer_records::find_ended(int id) {
  return const_cast<record *>(static_cast<const transfer_records *>(this)->find_ended(id));
}

// Returns the highest end among the held blocks that touch first..last, or 0 when that range is
// free. 0 is unambiguous because held ids are positive.
int64_t transfer_records::held_after(const recv_state &state, int64_t first, int64_t last) const {
  int64_t end = 0;
  const auto overlap = [&](int id, const zarn::batch_owner &batch) {
    if (id <= 0) return;
    const int64_t held_end = block_end(id, batch);
    // Two ranges overlap when each starts no later than the other ends: wanted 5..7 and held 6..9
    // do, and the result is 9. The end comes from the batch's count, so a batch keeps its ids even
    // after its file list is given up.
    if (id <= last && held_end >= first) end = std::max(end, held_end);
  };
  for (const recv_slot &s : state.slots)
    if (s.in_use) overlap(s.id, s.batch);
  for (int i = 0; i < zarn::kEndedRecords; ++i) overlap(ended_[i].id, ended_[i].batch);
  for (int i = 0; i < zarn::kFullRecords; ++i) overlap(full_[i].id, full_[i].batch);
  return end;
}

// Finds a free run of `files` + 1 consecutive ids and returns the first. Only the search position
// moves here; the ids count as held once a slot or record carries them.
int transfer_records::next_offer_id(const recv_state &state, int files) {
  // At most MAX_PENDING + kEndedRecords + kFullRecords blocks are held, so a
  // free run is never far: each turn either finds one or passes a block.
  for (;;) {
    int64_t first = next_id_;
    // Restarting at 1 keeps a batch's file ids consecutive. The sum is in 64 bits, as it may pass
    // INT_MAX.
    if (first + files > INT_MAX) first = 1;  // a block never wraps
    const int64_t last = first + files;
    const int64_t held = held_after(state, first, last);
    if (held == 0) {
      next_id_ = last >= INT_MAX ? 1 : static_cast<int>(last + 1);
      return static_cast<int>(first);
    }
    // Continues behind the obstacle instead of one id further: with 5..7 wanted and 6..9 held, the
    // next try is 10..12.
    next_id_ = held >= INT_MAX ? 1 : static_cast<int>(held + 1);
  }
}

// Must run before the slot is cleared, since everything is read from it, and it takes the slot's
// batch away.
void transfer_records::record_ended(recv_slot &slot, transfer_state state, uint64_t received,
                                    const char *path, const char *reason) {
  record &r = ended_[ended_next_];
  ended_next_ = (ended_next_ + 1) % zarn::kEndedRecords;
  fill_record(r, slot.id, state, slot.size, received, slot.ip, slot.name, path, reason,
              {slot.secure, slot.fingerprint, slot.device, slot.device_name});
  // Also done for a one-file offer, whose null batch replaces the one an older record may have
  // left in this place.
  r.batch = std::move(slot.batch);
  if (r.batch) keep_batch_files_bounded(&r);
}

// Limits the file entries kept over all ended batches. With a limit of 100 and batches of 60, 30
// and, newest, 50, the total of 140 falls to 80 once the oldest is emptied, and the rest stay. The
// newest is spared, so alone it may exceed the limit.
void transfer_records::keep_batch_files_bounded(const record *newest) {
  std::size_t kept = 0;
  for (int i = 0; i < zarn::kEndedRecords; ++i)
    if (ended_[i].batch) kept += ended_[i].batch->files.size();
  // Oldest first: the ring's next place holds the oldest record.
  for (int n = 0; n < zarn::kEndedRecords && kept > zarn::kMaxKeptBatchFiles; ++n) {
    record &r = ended_[(ended_next_ + n) % zarn::kEndedRecords];
    if (!r.batch || &r == newest) continue;
    kept -= r.batch->files.size();
    // Swapping with an empty vector releases the memory, which clear() would keep. The batch
    // itself stays, so its counts can still be asked for.
    std::vector<zarn::batch_file>().swap(r.batch->files);
  }
}

// These refusals have their own ring, so however many there are, they push no ended transfer out
// of the other. The announcement is not kept: a refused batch answers as one file.
void transfer_records::record_refused_at_intake(int id, const char *ip, const char *device_name,
                                                const recv_offer &offer, const char *reason) {
  record &r = full_[full_next_];
  full_next_ = (full_next_ + 1) % zarn::kFullRecords;
  fill_record(r, id, transfer_state::refused, offer.size, 0, ip, offer.name, "", reason,
              {offer.secure ? 1 : 0, offer.fingerprint, offer.device, device_name});
  r.batch.reset();
}

// False, with `ip` untouched, when the id is unknown, belongs to a file inside a batch, or already
// has a sender name.
bool transfer_records::unnamed_sender(const recv_state &state, int id, char ip[zarn::kSlotIpSize]) const {
  if (id <= 0) return false;
  const char *address = nullptr;
  if (const recv_slot *s = find_live(state, id))
    address = s->device_name[0] == '\0' ? s->ip : nullptr;
  else if (const record *r = find_ended(id))
    address = r->device_name[0] == '\0' ? r->ip : nullptr;
  if (address == nullptr) return false;
  // Copied out because the caller releases the lock before asking discovery, and the slot or
  // record may be reused meanwhile.
  format_cut(ip, zarn::kSlotIpSize, "%s", address);
  return true;
}

// Looks the id up afresh, as the offer may have moved from its slot to a record, or be gone, since
// the address was read. A name already present is kept.
void transfer_records::name_sender(recv_state &state, int id, const char *name) {
  if (id <= 0) return;
  if (recv_slot *s = find_live(state, id)) {
    if (s->device_name[0] == '\0') format_cut(s->device_name, sizeof s->device_name, "%s", name);
  } else if (record *r = find_ended(id)) {
    if (r->device_name[0] == '\0') format_cut(r->device_name, sizeof r->device_name, "%s", name);
  }
}

void transfer_records::field_text(const recv_state &state, int id, const char *field, char *out,
                                  std::size_t cap) const {
  out[0] = '\0';
  if (field == nullptr || id <= 0) return;
  if (const recv_slot *s = find_live(state, id)) {
    const int index = static_cast<int>(s - state.slots);
    // The counters run parallel to the slots. For a batch the bytes of the file under way are
    // added: 300 in the slot's counter and 20 in the current file read as 320.
    const uint64_t received = state.received[index].load() + (s->batch ? s->batch->current.load() : 0);
    write_field({s->name, s->size, s->ip, s->accepted ? transfer_state::receiving : transfer_state::pending,
                 received, "", "", {s->secure, s->fingerprint, s->device, s->device_name}, s->id, s->batch.get()},
                field, out, cap);
    return;
  }
  if (const record *r = find_ended(id)) {
    write_field({r->name, r->size, r->ip, r->state, r->received, r->path, r->reason,
                 {r->secure, r->fingerprint, r->device, r->device_name}, r->id, r->batch.get()},
                field, out, cap);
    return;
  }
  // A file of a batch: in the block of a live batch or of a kept one.
  const auto in_block = [id](int first, const zarn::batch_owner &batch) {
    // Excludes the batch's own id, which the lookups above answer: batch 10 with 3 files matches
    // 11 to 13.
    return batch && first > 0 && id > first && id <= block_end(first, batch);
  };
  for (const recv_slot &s : state.slots) {
    if (!s.in_use || !in_block(s.id, s.batch)) continue;
    // Id 13 in batch 10 is index 13 - 10 - 1 = 2. An index beyond the list leaves the text empty.
    if (static_cast<std::size_t>(id - s.id - 1) >= s.batch->files.size()) return;
    write_file_field(*s.batch, s.id, static_cast<std::size_t>(id - s.id - 1), s.ip,
                     {s.secure, s.fingerprint, s.device, s.device_name}, field, out, cap);
    return;
  }
  // The ring of intake refusals needs no search here, because its records never hold a batch.
  for (int i = 0; i < zarn::kEndedRecords; ++i) {
    const record &r = ended_[i];
    if (!in_block(r.id, r.batch)) continue;
    if (static_cast<std::size_t>(id - r.id - 1) >= r.batch->files.size()) return;  // given up
    write_file_field(*r.batch, r.id, static_cast<std::size_t>(id - r.id - 1), r.ip,
                     {r.secure, r.fingerprint, r.device, r.device_name}, field, out, cap);
    return;
  }
}
