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
#include "recv/receiver.h"
#include "support/proc_count.h"

namespace recv_test {

// Test port of the receiver behind the zarn_recv_* functions; every receiver
// test binary runs in a network namespace of its own. A test's own receiver
// (own_receiver below) listens on a free port instead.
inline constexpr int kPort = 23456;

// Options for a receiver of a test's own: its start(0, ...) takes a free port
// (port() tells which), with the library's limits (which a test may change).
zarn::receiver_options own_receiver();

// Polls `done` every 5 ms until it holds or timeout_ms pass.
bool wait_until(const std::function<bool()> &done, int timeout_ms = 5000);

// Slots of `rx` in use (pending or accepted), and accepted ones, read under
// its lock. Without a receiver, of the one behind the zarn_recv_* functions.
int slots_in_use(zarn::Receiver &rx = zarn::default_receiver());
int slots_accepted(zarn::Receiver &rx = zarn::default_receiver());
// Slot number (0..15) of the index-th pending offer, or -1.
int slot_of_pending(int index, zarn::Receiver &rx = zarn::default_receiver());
// Waits until `n` offers are pending.
bool wait_pending(int n, int timeout_ms = 5000, zarn::Receiver &rx = zarn::default_receiver());
bool wait_pending(zarn::Receiver &rx, int n, int timeout_ms = 5000);
// Waits until every slot is free (all workers done, nothing pending).
bool wait_idle(int timeout_ms = 10000, zarn::Receiver &rx = zarn::default_receiver());
bool wait_idle(zarn::Receiver &rx, int timeout_ms = 10000);

// The names in directory `dir`, sorted.
std::vector<std::string> dir_entries(const std::string &dir);

// A field of the transfer with `id` (zarn_recv_transfer_field), as a string.
std::string transfer_field(int id, const char *field);
// The texts of `rx`, as strings.
std::string transfer_field(zarn::Receiver &rx, int id, const char *field);
std::string pending_field(zarn::Receiver &rx, int index, const char *field);
std::string last_file(zarn::Receiver &rx);
std::string receiver_field(zarn::Receiver &rx, const char *field);

// Connects to the receiver on 127.0.0.1:kPort and sends `bytes`.
unique_fd offer(const std::string &bytes, int port = kPort);
// The same to `rx` on its port.
unique_fd offer(zarn::Receiver &rx, const std::string &bytes);

using ::count_fds;
using ::count_threads;

}  // namespace recv_test
