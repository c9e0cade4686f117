// SPDX-License-Identifier: MIT
// zarn recv's unpacking (--extract): each received archive unpacked beside
// the loop, one at a time, judged against what the transfers accepted are
// still to write.
#include <unistd.h>

#include <memory>
#include <string>

#include "json.h"
#include "offers.h"
#include "recv_session.h"
#include "text.h"

namespace zarn_cli::receiving {

// What the transfers accepted are still to write into the receiving folder.
uint64_t receiver::still_to_receive() {
  uint64_t bytes = 0;
  for (const auto &[id, t] : offers_) {
    if (!t.accepted) continue;
    const uint64_t got = received_bytes(id);
    bytes += t.o.size > got ? t.o.size - got : 0;
  }
  return bytes;
}

// The same with what the archive being unpacked is still to write.
uint64_t receiver::outstanding() {
  uint64_t bytes = still_to_receive();
  for (const auto &job : unpacking_) bytes += job->planned();
  return bytes;
}

// An archive is unpacked beside this loop, on a thread of its own, so that
// however long it takes, offers are still decided and a stop is taken at
// once (the job then stops too; a stop keeps the archive).
void receiver::extract(const tracked &t, const std::string &path) {
  // Archives are unpacked one at a time: what the one before wrote is on
  // the disk by the time this one is judged.
  const space_policy &space = opts_.space;
  const std::string dir = opts_.dir;
  to_receive_ = still_to_receive();
  auto room_for = [&space, dir, this](uint64_t bytes) { return space.archive_refusal(dir, bytes, to_receive_); };
  unpacking_.push_back(
      std::make_unique<unpack_job>(t.o.id, path, opts_.dir, archive_folder(t.o.name), room_for, unpack_stop_));
}

void receiver::poll_unpacking() {
  for (auto it = unpacking_.begin(); it != unpacking_.end();) {
    const unpack_job &job = **it;
    if (!job.done()) {
      ++it;
      continue;
    }
    if (job.ok()) {
      unlink(job.archive().c_str());
      emit("extracted #" + std::to_string(job.id()) + ": " + visible(job.folder()) + " (" +
               std::to_string(job.entries()) + (job.entries() == 1 ? " entry)" : " entries)"),
           json_event("extracted").field("id", job.id()).field("path", job.folder()).field("entries", job.entries()));
    } else {
      warn("error: not extracting #" + std::to_string(job.id()) + ": " + job.error() + "; the archive stays as " +
           visible(job.archive()));
    }
    it = unpacking_.erase(it);
  }
}

}  // namespace zarn_cli::receiving
