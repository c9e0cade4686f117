// SPDX-License-Identifier: MIT
#include "support/recv_harness.h"

#include <algorithm>
#include <filesystem>

#include "recv/recv_state.h"
#include "support/stream_sender.h"
#include "zarn.h"
#include "support/wait.h"

namespace recv_test {

bool wait_until(const std::function<bool()> &done, int timeout_ms) {
  return test_wait::wait_until(done, std::chrono::milliseconds(timeout_ms));
}

zarn::receiver_options own_receiver() {
  zarn::receiver_options options;
  options.any_port = true;
  return options;
}

// The lock is let go on return, so the count is a snapshot that a running receiver may outdate at
// once; wait_idle therefore polls it.
int slots_in_use(zarn::Receiver &rx) {
  std::lock_guard<std::mutex> guard(rx.state().lock);
  int n = 0;
  for (const recv_slot &s : rx.state().slots) n += s.in_use ? 1 : 0;
  return n;
}

int slots_accepted(zarn::Receiver &rx) {
  std::lock_guard<std::mutex> guard(rx.state().lock);
  int n = 0;
  for (const recv_slot &s : rx.state().slots) n += s.accepted ? 1 : 0;
  return n;
}

// Walks the slots in slot order, not order of arrival, and passes over free and accepted ones.
// With slot 0 accepted and slots 2 and 5 pending, index 0 gives 2 and index 1 gives 5; index 2
// gives -1, as does a negative index.
int slot_of_pending(int index, zarn::Receiver &rx) {
  std::lock_guard<std::mutex> guard(rx.state().lock);
  int seen = 0;
  for (int i = 0; i < MAX_PENDING; ++i) {
    const recv_slot &s = rx.state().slots[i];
    if (!s.in_use || s.accepted) continue;
    if (seen++ == index) return i;
  }
  return -1;
}

bool wait_pending(int n, int timeout_ms, zarn::Receiver &rx) {
  return wait_until(
      [n, &rx] {
        // Both flags are read under one hold of the lock. Subtracting slots_accepted() from
        // slots_in_use() would mix two moments, as each takes the lock for itself.
        std::lock_guard<std::mutex> guard(rx.state().lock);
        int pending = 0;
        for (const recv_slot &s : rx.state().slots) pending += s.in_use && !s.accepted ? 1 : 0;
        // The match is exact: while more than `n` offers are pending the wait goes on, and it ends
        // false if the surplus stays.
        return pending == n;
      },
      timeout_ms);
}

bool wait_pending(zarn::Receiver &rx, int n, int timeout_ms) { return wait_pending(n, timeout_ms, rx); }

bool wait_idle(int timeout_ms, zarn::Receiver &rx) {
  // Pending offers count as in use too, so an offer that stays unanswered holds this up until the
  // timeout.
  return wait_until([&rx] { return slots_in_use(rx) == 0; }, timeout_ms);
}

bool wait_idle(zarn::Receiver &rx, int timeout_ms) { return wait_idle(timeout_ms, rx); }

std::vector<std::string> dir_entries(const std::string &dir) {
  std::vector<std::string> names;
  for (const auto &e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  // directory_iterator gives entries in no set order; sorting lets a test compare against a fixed
  // list.
  std::sort(names.begin(), names.end());
  return names;
}

std::string transfer_field(int id, const char *field) { return zarn_recv_transfer_field(id, field); }

std::string transfer_field(zarn::Receiver &rx, int id, const char *field) {
  char text[zarn::kTransferFieldSize];
  rx.transfer_field(id, field, text, sizeof text);
  return text;
}

std::string pending_field(zarn::Receiver &rx, int index, const char *field) {
  char text[zarn::kPendingFieldSize];
  rx.pending_field(index, field, text, sizeof text);
  return text;
}

std::string last_file(zarn::Receiver &rx) {
  char text[zarn::kPathSize];
  rx.last_file(text, sizeof text);
  return text;
}

std::string receiver_field(zarn::Receiver &rx, const char *field) {
  char text[zarn::kStopReasonSize];
  rx.field(field, text, sizeof text);
  return text;
}

unique_fd offer(zarn::Receiver &rx, const std::string &bytes) { return offer(bytes, rx.port()); }

unique_fd offer(const std::string &bytes, int port) {
  unique_fd fd = stream_sender::connect_to("127.0.0.1", port);
  if (fd) {
    stream_sender::big_send_buffer(fd.get());
    // A failed send empties the descriptor, so the caller has one check for both a failed connect
    // and a failed send.
    if (!stream_sender::send_bytes(fd.get(), bytes)) fd.reset();
  }
  return fd;
}

}  // namespace recv_test
