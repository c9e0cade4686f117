// SPDX-License-Identifier: MIT
// zarn recv's batches: many files offered as one (a sender's session),
// asked about once, judged as a whole, and once accepted followed file by
// file: they end in order, so a cursor follows them, one line each, and a
// summary line ends the batch.
#include <cstdlib>
#include <string>

#include "json.h"
#include "offers.h"
#include "recv_session.h"
#include "text.h"
#include "zarn.h"

namespace zarn_cli::receiving {

// The names of the batch's files, read once when it is taken: those that
// are hidden, which --yes refuses and the question marks.
void receiver::look_at_batch(tracked &t) {
  for (std::size_t k = 0; k < t.o.files; ++k) {
    const std::string name = zarn_recv_transfer_field(t.o.first_id + static_cast<int>(k), "name");
    if (!is_hidden_path(name)) continue;
    if (t.hidden++ == 0) t.first_hidden = name;
  }
}

// "accept 300 files (1.2 MB) from laptop (192.0.2.31, known key)? [y/N/l] "
std::string receiver::batch_prompt(const tracked &t) {
  return "accept " + std::to_string(t.o.files) + (t.o.files == 1 ? " file (" : " files (") +
         human_size(t.o.size) + (t.hidden ? ", " + std::to_string(t.hidden) + " with a hidden name!" : "") +
         ") from " + who_with_key(t.o) + "? [y/N/l] ";
}

// "l": each file of the batch, as its record names it.
void receiver::list_batch(const tracked &t) {
  for (std::size_t k = 0; k < t.o.files; ++k) {
    const int id = t.o.first_id + static_cast<int>(k);
    const std::string name = zarn_recv_transfer_field(id, "name");
    const uint64_t size = std::strtoull(zarn_recv_transfer_field(id, "size"), nullptr, 10);
    err_line("  #" + std::to_string(id) + " " + quoted(name) + " " + human_size(size) +
             (is_hidden_path(name) ? "  (hidden name)" : ""));
  }
}

// The files of the accepted batch `t` that ended since the last look, each
// told; true once the batch is over (`state` is its own), its summary out.
bool receiver::follow_batch(tracked &t, const std::string &state) {
  const bool over = state != "pending" && state != "receiving";
  for (; t.next < t.o.files; ++t.next) {
    const int id = t.o.first_id + static_cast<int>(t.next);
    const std::string file_state = transfer_state(id);
    // Files end in order: the first still under way holds the rest. Once
    // the batch is over, none is.
    if (!over && (file_state == "pending" || file_state == "receiving" || file_state.empty())) return false;
    report_file(t, id, file_state);
  }
  if (!over) return false;
  report_batch_end(t);
  return true;
}

// One file of a batch: "received #N: PATH" or "failed #N: 'NAME': REASON",
// as for an offer of its own.
void receiver::report_file(tracked &t, int id, const std::string &state) {
  tracked f = t;
  f.in_batch = t.o.id;
  f.o.batch = false;
  f.o.files = 1;
  f.o.id = id;
  f.o.name = zarn_recv_transfer_field(id, "name");
  f.o.size = std::strtoull(zarn_recv_transfer_field(id, "size"), nullptr, 10);
  if (state == "stored") {
    ++t.stored;
    report_stored(f);
    return;
  }
  ++t.failed;
  // A file the batch never reached (it was cut before it) has no reason of
  // its own: the summary tells why the batch ended.
  std::string reason = zarn_recv_transfer_field(id, "reason");
  if (reason.empty() || state == "pending" || state == "receiving") {
    ++t.unreached;
    reason = "not received";
  }
  report_failed(f, "failed", reason);
}

// "batch #N: 'NAME': S of F files stored, K failed: REASON".
void receiver::report_batch_end(const tracked &t) {
  // Why the batch ended, when some of its files have no reason of their
  // own; otherwise each file's line told it.
  std::string reason = t.unreached ? zarn_recv_transfer_field(t.o.id, "reason") : "";
  if (reason == "stored" || reason == "accepted") reason.clear();
  emit("batch #" + std::to_string(t.o.id) + ": " + quoted(t.o.name) + ": " + std::to_string(t.stored) + " of " +
           std::to_string(t.o.files) + (t.o.files == 1 ? " file" : " files") + " stored" +
           (t.failed ? ", " + std::to_string(t.failed) + " failed" : "") +
           (reason.empty() ? "" : ": " + visible(reason)),
       json_event("batch")
           .field("id", t.o.id)
           .field("name", t.o.name)
           .field("files", t.o.files)
           .field("stored", t.stored)
           .field("failed", t.failed)
           .field("reason", reason));
}

}  // namespace zarn_cli::receiving
