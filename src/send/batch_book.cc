// SPDX-License-Identifier: MIT
#include "send/batch_book.h"

#include <cstdio>
#include <cstring>

namespace zarn {

namespace {

// Answers text queries about a batch's records: the field name is compared with known names in
// turn, and the first match formats its value into the caller's buffer. Names shared by both kinds
// of record come first, then the id selects the batch's own record or one file's.
bool is(const char *a, const char *b) { return std::strcmp(a, b) == 0; }

}  // namespace

void batch_book::field(int id, const char *field, char *out, std::size_t cap) const {
  // Emptied first, so a name that matches nothing below leaves "" behind; this needs `cap` to be
  // at least 1.
  out[0] = '\0';
  const auto put = [&](const char *fmt, auto value) { std::snprintf(out, cap, fmt, value); };
  const auto number = [&](uint64_t value) { put("%llu", static_cast<unsigned long long>(value)); };
  // Held until return, so the sums below come from one moment of the worker's progress.
  std::lock_guard<std::mutex> guard(lock);
  // Fields both kinds of record have.
  if (is(field, "target")) return put("%s", target.c_str());
  if (is(field, "fingerprint")) return put("%s", fingerprint.c_str());
  if (is(field, "secure")) return put("%s", "1");
  if (id == id_) {
    if (is(field, "state")) return put("%s", phase_name(state));
    if (is(field, "phase")) return put("%s", transfer_phase_name(phase));
    if (is(field, "name")) return put("%s", name_.c_str());
    if (is(field, "reason")) return put("%s", reason.c_str());
    if (is(field, "receiver_reason")) return put("%s", receiver_reason.c_str());
    if (is(field, "files")) return number(files.size());
    if (is(field, "first_id")) return put("%d", id_ + 1);
    if (is(field, "done")) return number(done);
    if (is(field, "confirmed")) return number(confirmed);
    if (is(field, "failed")) return number(failed);
    // Three states: -1 gives "", 0 gives "0", 1 gives "1".
    if (is(field, "session")) return put("%s", session < 0 ? "" : session ? "1" : "0");
    if (is(field, "sent") || is(field, "total")) {
      uint64_t sum = 0;
      for (const batch_file &f : files) sum += is(field, "sent") ? f.sent : f.total;
      return number(sum);
    }
    // Without this return, the batch's own id would give index -1 below, which wraps to a huge
    // std::size_t.
    return;
  }
  // With batch id 7, id 9 gives files[1]; nothing checks the range here, so holds(id) must be
  // true.
  const batch_file &f = files[static_cast<std::size_t>(id - id_ - 1)];
  if (is(field, "state")) return put("%s", phase_name(f.state));
  if (is(field, "phase")) return put("%s", transfer_phase_name(f.phase));
  if (is(field, "sent")) return number(f.sent);
  if (is(field, "total")) return number(f.total);
  if (is(field, "reason")) return put("%s", f.reason.c_str());
  if (is(field, "receiver_reason")) return put("%s", f.receiver_reason.c_str());
  if (is(field, "file")) return put("%s", f.path.c_str());
  if (is(field, "name")) return put("%s", f.name.c_str());
  if (is(field, "batch")) return put("%d", id_);
}

}  // namespace zarn
