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

int slots_in_use() {
  std::lock_guard<std::mutex> guard(recv_lock());
  int n = 0;
  for (const recv_slot &s : g_recv.slots) n += s.in_use ? 1 : 0;
  return n;
}

int slots_accepted() {
  std::lock_guard<std::mutex> guard(recv_lock());
  int n = 0;
  for (const recv_slot &s : g_recv.slots) n += s.accepted ? 1 : 0;
  return n;
}

int slot_of_pending(int index) {
  std::lock_guard<std::mutex> guard(recv_lock());
  int seen = 0;
  for (int i = 0; i < MAX_PENDING; ++i) {
    const recv_slot &s = g_recv.slots[i];
    if (!s.in_use || s.accepted) continue;
    if (seen++ == index) return i;
  }
  return -1;
}

bool wait_pending(int n, int timeout_ms) {
  return wait_until(
      [n] {
        std::lock_guard<std::mutex> guard(recv_lock());
        int pending = 0;
        for (const recv_slot &s : g_recv.slots) pending += s.in_use && !s.accepted ? 1 : 0;
        return pending == n;
      },
      timeout_ms);
}

bool wait_idle(int timeout_ms) {
  return wait_until([] { return slots_in_use() == 0; }, timeout_ms);
}

std::vector<std::string> dir_entries(const std::string &dir) {
  std::vector<std::string> names;
  for (const auto &e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::string transfer_field(int id, const char *field) { return zarn_recv_transfer_field(id, field); }

unique_fd offer(const std::string &bytes, int port) {
  unique_fd fd = stream_sender::connect_to("127.0.0.1", port);
  if (fd) {
    stream_sender::big_send_buffer(fd.get());
    if (!stream_sender::send_bytes(fd.get(), bytes)) fd.reset();
  }
  return fd;
}

}  // namespace recv_test
