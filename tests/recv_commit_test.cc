// SPDX-License-Identifier: MIT
// Group commit, through the receiver and raw senders: many transfers that end
// together are made durable in few rounds, and no sender hears ACK before its
// file's data, its name and its directory are flushed; a failed flush fails exactly the files it could not make
// durable, with their reason, and leaves nothing of them (a receiver killed
// between the flush and the verdict: recv_commit_crash_test.cc). The steps
// are seen through the commit group's observer; the data's own flush is
// checked against the page cache (cachestat: no page of the file is dirty or
// still being written when its name is taken). Starts the receiver
// (discovery): runs in a private network namespace.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "recv/receiver.h"
#include "recv/recv_commit.h"
#include "recv/recv_store.h"
#include "support/page_cache.h"
#include "support/recv_harness.h"
#include "support/stream_sender.h"
#include "support/temp_dir.h"
#include "support/test_data.h"
#include "zarn.h"

namespace {

using namespace recv_test;
using zarn::commit_step;

constexpr uint8_t kAck = 0x06;

std::string file_name(int i) { return "f" + std::to_string(i) + ".bin"; }

// What the observer saw, in order: "flush NAME", "rename NAME", "dir",
// "release NAME", and what the test adds ("ack NAME").
struct commit_log {
  std::mutex lock;
  std::vector<std::string> events;
  std::vector<std::string> unwritten;  // names whose data was not on disk at their rename
  std::atomic<bool> hold_first{false};  // hold the first round (at its first rename) until `go`
  std::atomic<bool> go{false};
  std::map<std::string, int> fail_flush;  // base name -> errno
  int fail_dir = 0;
  void add(const std::string &e) {
    std::lock_guard<std::mutex> guard(lock);
    events.push_back(e);
  }
};

int observe(commit_step step, const incoming_file *file, void *arg) {
  auto *log = static_cast<commit_log *>(arg);
  const std::string base = file != nullptr ? file->base() : "";
  switch (step) {
    case commit_step::flush:
      log->add("flush " + base);
      {
        auto it = log->fail_flush.find(base);
        return it == log->fail_flush.end() ? 0 : it->second;
      }
    case commit_step::rename:
      if (log->hold_first.exchange(false))
        while (!log->go.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      if (unwritten_pages(file->dir_fd(), file->name()) > 0) {
        std::lock_guard<std::mutex> guard(log->lock);
        log->unwritten.push_back(base);
      }
      log->add("rename " + base);
      return 0;
    case commit_step::dir_sync:
      log->add("dir");
      return log->fail_dir;
    case commit_step::release:
      log->add("release " + base);
      return 0;
  }
  return 0;
}

// Where `event` first appears in `events` at or after `from`; -1 if not.
long find_from(const std::vector<std::string> &events, const std::string &event, long from = 0) {
  for (long i = std::max(from, 0L); i < static_cast<long>(events.size()); ++i)
    if (events[i] == event) return i;
  return -1;
}

class RecvCommit : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(zarn_recv_start(kPort, dir_.path().c_str()), 0) << zarn_last_error();
    zarn::default_receiver().commits().set_observer_for_testing(observe, &log_);
  }
  void TearDown() override {
    log_.go.store(true);
    zarn_recv_stop();
    zarn::default_receiver().commits().set_observer_for_testing(nullptr, nullptr);
    EXPECT_EQ(slots_in_use(), 0);
  }

  // Offers the `data` of each name at once, accepts them all, then sends
  // every stream at once; with `hold`, the first round is held (at its first
  // rename) until every transfer has all its data and a moment more for
  // their flushes, so that the others meet in the next round.
  // Returns each sender's reply (verdict byte and reason line), logging
  // "ack NAME" as each ACK arrives.
  std::vector<std::string> send_all(const std::vector<std::string> &names, const std::vector<std::string> &data,
                                    bool hold) {
    const std::size_t n = names.size();
    std::vector<unique_fd> conns;
    for (std::size_t i = 0; i < n; ++i) {
      conns.push_back(offer(stream_sender::header(names[i], data[i].size())));
      EXPECT_TRUE(conns.back());
    }
    EXPECT_TRUE(wait_pending(static_cast<int>(n)));
    // The offers are filed as their headers complete, which need not be the
    // order of their connections: each id is found by its name.
    std::vector<int> ids(n, 0);
    for (int k = 0; k < static_cast<int>(n); ++k) {
      const std::string name = zarn_recv_pending_field(k, "name");
      for (std::size_t i = 0; i < n; ++i)
        if (names[i] == name) ids[i] = zarn_recv_pending_id(k);
    }
    for (std::size_t i = 0; i < n; ++i) {
      EXPECT_GT(ids[i], 0) << names[i];
      EXPECT_EQ(zarn_recv_accept_id(ids[i]), 0) << zarn_last_error();
    }
    log_.hold_first.store(hold);
    std::vector<std::string> replies(n);
    std::vector<std::thread> senders;
    for (std::size_t i = 0; i < n; ++i)
      senders.emplace_back([&, i] {
        const int fd = conns[i].get();
        stream_sender::send_bytes(fd, data[i] + stream_sender::le64(stream_sender::reference_xxh64(data[i])));
        shutdown(fd, SHUT_WR);
        replies[i] = stream_sender::read_reply(fd, 20000).bytes;
        if (!replies[i].empty() && static_cast<uint8_t>(replies[i][0]) == kAck) log_.add("ack " + names[i]);
      });
    if (hold) {
      // Every transfer has its data; a moment more for the checksums and flushes.
      const bool all_in = wait_until([&] {
        for (std::size_t i = 0; i < n; ++i)
          if (transfer_field(ids[i], "received") != std::to_string(data[i].size())) return false;
        return true;
      }, 10000);
      std::string lagging;
      for (std::size_t i = 0; i < n && !all_in; ++i)
        if (const std::string got = transfer_field(ids[i], "received"); got != std::to_string(data[i].size()))
          lagging += " " + names[i] + ": " + got + " of " + std::to_string(data[i].size());
      EXPECT_TRUE(all_in) << "still receiving:" << lagging;
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      log_.go.store(true);
    }
    for (std::thread &t : senders) t.join();
    EXPECT_TRUE(wait_idle());
    ids_ = ids;
    return replies;
  }

  temp_dir dir_;
  commit_log log_;
  std::vector<int> ids_;
};

// Sixteen transfers that end together: all stored whole, in fewer rounds than
// files, and for each file its flush, its rename, then a directory flush,
// then its release, then the sender's ACK; its data on disk at its rename.
TEST_F(RecvCommit, ManyTransfersEndingTogetherShareRoundsAndAckOnlyWhenDurable) {
  constexpr int kFiles = 16;
  std::vector<std::string> names, data;
  for (int i = 0; i < kFiles; ++i) {
    names.push_back(file_name(i));
    data.push_back(random_bytes(4096 + 1000 * i, static_cast<unsigned>(i)));
  }
  const auto replies = send_all(names, data, /*hold=*/true);
  std::lock_guard<std::mutex> guard(log_.lock);
  const auto &ev = log_.events;
  for (int i = 0; i < kFiles; ++i) {
    SCOPED_TRACE(names[i]);
    EXPECT_EQ(replies[i], stream_sender::answer(kAck, "stored"));
    EXPECT_EQ(read_file(dir_.file(names[i])), data[i]);
    EXPECT_EQ(transfer_field(ids_[i], "state"), "stored");
    const long flush = find_from(ev, "flush " + names[i]);
    const long rename = find_from(ev, "rename " + names[i]);
    const long dir = find_from(ev, "dir", rename);
    const long release = find_from(ev, "release " + names[i]);
    const long ack = find_from(ev, "ack " + names[i]);
    EXPECT_GE(flush, 0);
    EXPECT_GT(rename, flush);
    EXPECT_GT(dir, rename);
    EXPECT_GT(release, dir);
    EXPECT_GT(ack, release);
  }
  EXPECT_TRUE(log_.unwritten.empty()) << log_.unwritten.front();
  const auto dirs = std::count(ev.begin(), ev.end(), "dir");
  EXPECT_GE(dirs, 2);  // the held round, then the others
  EXPECT_LE(dirs, kFiles / 2) << "the files waiting did not share rounds";
  EXPECT_EQ(dir_entries(dir_.path()).size(), static_cast<std::size_t>(kFiles));
}

struct fault_case {
  const char *label;
  std::map<std::string, int> fail_flush;  // these files' flushes fail
  int fail_dir;                           // the directory's flush fails
  std::vector<bool> stored;               // per file of the round
  const char *reason;
};

// Of four files committed together: the flushes that fail fail their own
// files and no others; a directory flush that fails fails every file renamed into it.
// A failed file gets NAK with its reason, a failed record, and leaves
// nothing behind (no name, no temporary file).
TEST_F(RecvCommit, AFailedFlushFailsExactlyTheFilesItCouldNotMakeDurable) {
  const std::vector<fault_case> cases = {
      {"two flushes fail", {{"f1.bin", EIO}, {"f3.bin", ENOSPC}}, 0, {true, false, true, false}, nullptr},
      {"the directory's flush fails", {}, EIO, {false, false, false, false}, "write failed: Input/output error"},
  };
  for (const fault_case &c : cases) {
    SCOPED_TRACE(c.label);
    temp_dir dir;
    zarn_recv_stop();
    ASSERT_EQ(zarn_recv_start(kPort, dir.path().c_str()), 0) << zarn_last_error();
    {
      std::lock_guard<std::mutex> guard(log_.lock);
      log_.events.clear();
    }
    log_.fail_flush = c.fail_flush;
    log_.fail_dir = c.fail_dir;
    log_.go.store(false);
    std::vector<std::string> names, data;
    for (int i = 0; i < 4; ++i) {
      names.push_back(file_name(i));
      data.push_back(random_bytes(8192, static_cast<unsigned>(10 + i)));
    }
    const auto replies = send_all(names, data, /*hold=*/true);
    std::vector<std::string> left;
    for (int i = 0; i < 4; ++i) {
      SCOPED_TRACE(names[i]);
      const auto failed = c.fail_flush.find(names[i]);
      const std::string reason = c.stored[i]            ? "stored"
                                 : c.reason != nullptr ? c.reason
                                                       : "write failed: " + std::string(std::strerror(failed->second));
      EXPECT_EQ(replies[i], stream_sender::answer(c.stored[i] ? kAck : 0x15, reason));
      EXPECT_EQ(transfer_field(ids_[i], "state"), c.stored[i] ? "stored" : "failed");
      EXPECT_EQ(transfer_field(ids_[i], "reason"), c.stored[i] ? "" : reason);
      if (c.stored[i]) {
        EXPECT_EQ(read_file(dir.file(names[i])), data[i]);
        left.push_back(names[i]);
      }
    }
    EXPECT_EQ(dir_entries(dir.path()), left);
    log_.fail_flush.clear();
    log_.fail_dir = 0;
  }
}

}  // namespace
