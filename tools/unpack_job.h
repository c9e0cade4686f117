// SPDX-License-Identifier: MIT
// An archive unpacked on a thread of its own, beside the loop that decides
// offers and takes signals: however long an archive takes to check or to
// unpack, offers are still decided and a stop is taken at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

namespace zarn_cli {

class unpack_job {
 public:
  // Unpacks `archive` into a new folder `base` of `save_dir` (see
  // extract_archive()). `room_for` judges the sum of the entries' sizes, on
  // the job's thread. The job stops as soon as `stop` is set. Start it from
  // a thread that blocks the stop signals: its thread inherits the block.
  unpack_job(int id, std::string archive, std::string save_dir, std::string base,
             std::function<std::string(uint64_t)> room_for, const std::atomic<bool> &stop);
  ~unpack_job();  // waits for the thread
  unpack_job(const unpack_job &) = delete;
  unpack_job &operator=(const unpack_job &) = delete;

  int id() const { return id_; }
  const std::string &archive() const { return archive_; }
  bool done() const { return done_.load(std::memory_order_acquire); }
  // What it is going to write, once checked (0 before, and after the end).
  uint64_t planned() const { return planned_.load(std::memory_order_relaxed); }

  // Valid once done().
  bool ok() const { return ok_; }
  const std::string &folder() const { return folder_; }
  uint64_t entries() const { return entries_; }
  const std::string &error() const { return error_; }

 private:
  void run();

  const int id_;
  const std::string archive_, save_dir_, base_;
  const std::function<std::string(uint64_t)> room_for_;
  const std::atomic<bool> &stop_;
  std::atomic<bool> done_{false};
  std::atomic<uint64_t> planned_{0};
  bool ok_ = false;
  std::string folder_, error_;
  uint64_t entries_ = 0;
  std::thread thread_;  // last: starts once the rest is set
};

}  // namespace zarn_cli
