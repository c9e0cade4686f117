// SPDX-License-Identifier: MIT
// The receive worker: stores and verifies one accepted offer.
#pragma once

#include <cstddef>
#include <cstdint>

#include "proto/stream.h"
#include "recv/recv_data.h"
#include "recv/recv_state.h"

// Thread body: `arg` is the accepted recv_slot. Receives the data into a
// temporary file (recv_store.h), which becomes the file only once it is
// verified and flushed; answers ACK exactly then, NAK otherwise, with the
// reason line ("stored" or why the transfer failed), and closes the
// connection. Then, under the receiver lock, records the outcome (its record
// with state and reason, g_last_file or "receive failed: NAME: REASON"),
// clears the slot and puts its own handle on g_recv.finished for the next
// accept or stop to join.
void *recv_worker(void *arg);

// Takes the handles of ended workers out of g_recv.finished. Call under the
// receiver lock; join the result after releasing it.
int take_finished_workers(pthread_t out[zarn::kMaxFinished]);
// Joins `n` handles taken by take_finished_workers. Never under the lock.
void join_workers(const pthread_t *handles, int n);
