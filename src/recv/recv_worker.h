// SPDX-License-Identifier: MIT
// The receive worker: stores and verifies one accepted offer.
#pragma once

#include <cstddef>
#include <cstdint>

#include "proto/stream.h"
#include "core/thread.h"
#include "recv/recv_data.h"
#include "recv/recv_state.h"

// Thread body: `arg` is the worker_seat (recv/receiver.h) of the accepted
// slot: its receiver and the slot's index. Receives the data into a
// temporary file (recv_store.h), which becomes the file only once it is
// verified and flushed; answers ACK exactly then, NAK otherwise, with the
// reason line ("stored" or why the transfer failed), and closes the
// connection. Then, under the receiver lock, records the outcome (its record
// with state and reason, the receiver's last file or "receive failed: NAME:
// REASON"), moves its own thread from its slot to the receiver's `finished`
// for the next accept or stop to join, and clears the slot.
void *recv_worker(void *arg);

// Takes the threads of ended workers out of `state.finished`. Call under the
// receiver lock; join the result after releasing it.
int take_finished_workers(recv_state &state, zarn::thread out[zarn::kMaxFinished]);
// Joins `n` threads taken by take_finished_workers. Never under the lock.
void join_workers(zarn::thread *threads, int n);
