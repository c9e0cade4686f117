// SPDX-License-Identifier: MIT
#include "recv/recv_batch.h"

#include <utility>

namespace zarn {

// Deleting needs the complete batch_files type, which recv_batch.h defines.
void batch_files_free::operator()(batch_files *batch) const { delete batch; }

batch_owner make_batch_files(batch_announcement announced, const char *save_dir) {
  batch_owner batch(new batch_files());
  batch->device = std::move(announced.device);
  batch->save_dir = save_dir;
  batch->count = announced.files.size();
  batch->files.resize(announced.files.size());
  for (std::size_t k = 0; k < announced.files.size(); ++k) {
    // The names are moved, not copied, out of the by-value announcement; state keeps its default,
    // pending.
    batch->files[k].name = std::move(announced.files[k].name);
    batch->files[k].size = announced.files[k].size;
  }
  return batch;
}

void end_pending_files(batch_files &batch, transfer_state state, const char *reason) {
  for (batch_file &f : batch.files) {
    // Files that already ended keep their state and reason. With 2 stored, 1 receiving and 2
    // pending, ending as failed adds 3 to the failed count.
    if (f.state != transfer_state::pending && f.state != transfer_state::receiving) continue;
    f.state = state;
    f.reason = reason;
    if (state == transfer_state::failed) ++batch.failed;
  }
  batch.under_way = -1;
}

}  // namespace zarn
