// SPDX-License-Identifier: MIT
// Shared pieces of the receiver tests: bounded polling, the receiver's slot
// states, and a running receiver owned by a test.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/fd.h"
#include "support/proc_count.h"

namespace recv_test {

// Test port; every receiver test binary runs in a network namespace of its own.
inline constexpr int kPort = 23456;

// Polls `done` every 5 ms until it holds or timeout_ms pass.
bool wait_until(const std::function<bool()> &done, int timeout_ms = 5000);

// Slots in use (pending or accepted), and accepted ones, read under the lock.
int slots_in_use();
int slots_accepted();
// Slot number (0..15) of the index-th pending offer, or -1.
int slot_of_pending(int index);
// Waits until `n` offers are pending.
bool wait_pending(int n, int timeout_ms = 5000);
// Waits until every slot is free (all workers done, nothing pending).
bool wait_idle(int timeout_ms = 10000);

// The names in directory `dir`, sorted.
std::vector<std::string> dir_entries(const std::string &dir);

// A field of the transfer with `id` (zarn_recv_transfer_field), as a string.
std::string transfer_field(int id, const char *field);

// Connects to the receiver on 127.0.0.1:kPort and sends `bytes`.
unique_fd offer(const std::string &bytes, int port = kPort);

using ::count_fds;
using ::count_threads;

}  // namespace recv_test
