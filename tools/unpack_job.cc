// SPDX-License-Identifier: MIT
#include "unpack_job.h"

#include <mutex>

#include "folders.h"

namespace zarn_cli {
namespace {

// One archive is unpacked at a time: libarchive's disk writer sets the
// process's file mode mask to 0 for a moment to read it, and two of them
// side by side could leave it at 0 for good. The others wait their turn (a
// stop ends them at once when it comes).
std::mutex g_one_at_a_time;

}  // namespace

unpack_job::unpack_job(int id, std::string archive, std::string save_dir, std::string base,
                       std::function<std::string(uint64_t)> room_for, const std::atomic<bool> &stop)
    : id_(id), archive_(std::move(archive)), save_dir_(std::move(save_dir)), base_(std::move(base)),
      room_for_(std::move(room_for)), stop_(stop), thread_([this] { run(); }) {}

unpack_job::~unpack_job() {
  if (thread_.joinable()) thread_.join();
}

void unpack_job::run() {
  const auto keep_going = [this] { return !stop_.load(std::memory_order_relaxed); };
  const auto room_for = [this](uint64_t bytes) {
    std::string why = room_for_(bytes);
    if (why.empty()) planned_.store(bytes, std::memory_order_relaxed);
    return why;
  };
  {
    const std::lock_guard<std::mutex> turn(g_one_at_a_time);
    ok_ = extract_archive(archive_, save_dir_, base_, keep_going, room_for, &folder_, &entries_, &error_);
  }
  planned_.store(0, std::memory_order_relaxed);
  done_.store(true, std::memory_order_release);
}

}  // namespace zarn_cli
