// The receive worker: stores and verifies one accepted offer.
#pragma once

#include <cstddef>
#include <cstdint>

#include "proto/stream.h"
#include "recv/recv_data.h"
#include "recv/recv_state.h"

namespace zarn {
// Numbered alternatives tried after the plain name: name.1 to name.999.
inline constexpr int kMaxAlternative = 999;
}  // namespace zarn

// Creates the output file for `base` in `save_dir` ("" = current directory)
// without ever opening an existing name: it tries save_dir/base, then
// save_dir/base.1 ... .999, each created exclusively (O_EXCL), moving on only
// when the name exists. So no existing file, nor a symbolic link planted in
// the directory, is written through, and two workers never share a file.
// Returns the new descriptor with `out_path` set to its path, or -1 with
// errno set (EEXIST when all 1000 names exist; then `out_path` holds the last
// one tried; otherwise the path whose creation failed).
int create_output_file(const char *save_dir, const char *base, char out_path[zarn::kPathSize]);

// Thread body: `arg` is the accepted recv_slot. Creates the file, receives,
// answers ACK or NAK, closes the connection, then under the receiver lock
// records g_last_file or "receive failed: <name>", clears the slot and puts
// its own handle on g_recv.finished for the next accept or stop to join.
void *zarn_recv_worker(void *arg);

// Takes the handles of ended workers out of g_recv.finished. Call under the
// receiver lock; join the result after releasing it.
int take_finished_workers(pthread_t out[zarn::kMaxFinished]);
// Joins `n` handles taken by take_finished_workers. Never under the lock.
void join_workers(const pthread_t *handles, int n);
