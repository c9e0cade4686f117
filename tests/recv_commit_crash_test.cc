// SPDX-License-Identifier: MIT
// A receiver killed at any step between a file's flush and its verdict
// leaves no final name with missing data, for one-file offers and for a
// session's files. The receivers run in child
// processes forked by this one, which starts no thread of its own: its own
// binary, so that no other test has started one before it. Starts the
// receiver (discovery): runs in a private network namespace.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "recv/receiver.h"
#include "recv/recv_commit.h"
#include "recv/recv_store.h"
#include "support/page_cache.h"
#include "support/recv_harness.h"
#include "support/session_peer.h"
#include "support/stream_sender.h"
#include "support/temp_dir.h"
#include "support/test_data.h"
#include "support/tls_peer.h"
#include "zarn.h"

namespace {

using namespace recv_test;
using zarn::commit_step;

constexpr uint8_t kAck = 0x06;

std::string file_name(int i) { return "f" + std::to_string(i) + ".bin"; }

constexpr int kCrashPort = kPort + 1;

// Kills the process at the first `*arg` step, after checking at every rename
// that the file's data is on disk (exit status 3 if not).
int kill_at(commit_step step, const incoming_file *file, void *arg) {
  if (step == commit_step::rename && unwritten_pages(file->dir_fd(), file->name()) > 0) _exit(3);
  if (step == *static_cast<const commit_step *>(arg)) kill(getpid(), SIGKILL);
  return 0;
}

[[noreturn]] void run_killed_receiver(const std::string &dir, commit_step step, int files, int ready_fd,
                                      const std::string &identity = "") {
  static commit_step target;
  target = step;
  if (!identity.empty() && zarn_identity_open(identity.c_str()) != 0) _exit(9);
  if (zarn_recv_start(kCrashPort, dir.c_str()) != 0) _exit(10);
  zarn::default_receiver().commits().set_observer_for_testing(kill_at, &target);
  if (!wait_until([&] { return zarn_recv_pending_count() == files; }, 10000)) _exit(11);
  for (int i = 0; i < files; ++i)
    if (zarn_recv_accept(0) != 0) _exit(12);
  const char byte = 1;
  if (write(ready_fd, &byte, 1) != 1) _exit(13);
  std::this_thread::sleep_for(std::chrono::seconds(20));
  _exit(14);  // never killed
}

// The steps a receiver is killed at, and whether names are expected to be
// left by then.
const struct kill_case {
  const char *label;
  commit_step step;
  bool names_expected;  // the kill comes after a rename
} kKillCases[] = {
    {"after a flush", commit_step::flush, false},
    {"after a rename", commit_step::rename, true},
    {"after the directory's flush", commit_step::dir_sync, true},
    {"at the release", commit_step::release, true},
};

// Kills the child `pid` (if still there) when the case ends.
struct reaper {
  pid_t pid;
  ~reaper() {
    if (pid > 0 && kill(pid, SIGKILL) == 0) waitpid(pid, nullptr, 0);
  }
};

// Killed after the first flush, the first rename, the first directory flush
// or the first release of its rounds: no sender hears ACK, and every name in
// the folder that is not a temporary file's holds the whole data of its
// file. Temporary files are left (the next start removes them).
TEST(RecvCommitCrash, AReceiverKilledBeforeTheVerdictLeavesNoNameWithMissingData) {
  constexpr int kFiles = 4;
  // A child forked from a process with threads may find a lock taken for
  // ever (as after an earlier test of this binary, run again in one process).
  if (count_threads() > 1) GTEST_SKIP() << "threads already run in this process";
  for (const auto &c : kKillCases) {
    SCOPED_TRACE(c.label);
    temp_dir dir;
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(ready[0]);
      run_killed_receiver(dir.path(), c.step, kFiles, ready[1]);
    }
    close(ready[1]);
    // Whatever fails below, the child does not outlive this case.
    reaper reap{child};
    std::vector<std::string> data;
    std::vector<unique_fd> conns;
    for (int i = 0; i < kFiles; ++i) {
      data.push_back(random_bytes(64 * 1024, static_cast<unsigned>(20 + i)));
      unique_fd conn;
      wait_until([&] { return bool(conn = stream_sender::connect_to("127.0.0.1", kCrashPort, 500)); }, 10000);
      ASSERT_TRUE(conn);
      stream_sender::big_send_buffer(conn.get());
      ASSERT_TRUE(stream_sender::send_bytes(conn.get(), stream_sender::header(file_name(i), data[i].size())));
      conns.push_back(std::move(conn));
    }
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1) << "the child did not accept the offers";
    close(ready[0]);
    for (int i = 0; i < kFiles; ++i)
      stream_sender::send_bytes(conns[i].get(),
                                data[i] + stream_sender::le64(stream_sender::reference_xxh64(data[i])));
    for (int i = 0; i < kFiles; ++i) {
      const auto reply = stream_sender::read_reply(conns[i].get(), 20000);
      EXPECT_TRUE(reply.bytes.empty() || static_cast<uint8_t>(reply.bytes[0]) != kAck) << file_name(i);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    reap.pid = 0;
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
    int names = 0;
    for (const std::string &n : dir_entries(dir.path())) {
      if (n.rfind(".zarn-", 0) == 0) continue;  // a temporary file, partial by its name
      ++names;
      bool whole = false;
      for (int i = 0; i < kFiles; ++i) whole = whole || (n == file_name(i) && read_file(dir.file(n)) == data[i]);
      EXPECT_TRUE(whole) << n;
    }
    if (c.names_expected)
      EXPECT_GT(names, 0);
    else
      EXPECT_EQ(names, 0);
  }
}

// The same for the files of a session: its files go through the commit
// in the rounds of its own committer; none is answered before the kill,
// and no name in the folder tree misses data.
TEST(RecvCommitCrash, AReceiverKilledBeforeASessionsVerdictsLeavesNoNameWithMissingData) {
  if (count_threads() > 1) GTEST_SKIP() << "threads already run in this process";
  const tls_peer::key key = tls_peer::make_key("sender");
  std::vector<session_peer::file> files;
  for (int i = 0; i < 4; ++i)
    files.push_back({(i % 2 == 0 ? "d/e/" : "") + file_name(i), random_bytes(64 * 1024, static_cast<unsigned>(40 + i))});
  for (const auto &c : kKillCases) {
    SCOPED_TRACE(c.label);
    temp_dir dir;
    temp_dir keys;
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(ready[0]);
      run_killed_receiver(dir.path(), c.step, 1, ready[1], keys.file("id"));
    }
    close(ready[1]);
    reaper reap{child};
    std::unique_ptr<session_peer::sender> s;
    wait_until(
        [&] {
          s = std::make_unique<session_peer::sender>(kCrashPort, key.client.get());
          return bool(*s);
        },
        10000);
    ASSERT_TRUE(s && *s);
    ASSERT_TRUE(s->announce("crash", "sender", files));
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1) << "the child did not accept the batch";
    close(ready[0]);
    ASSERT_EQ(s->read_verdict(20000).byte, kAck) << "the batch's answer";
    for (const auto &f : files) s->send_file(f);
    for (std::size_t i = 0; i < files.size(); ++i) {
      const session_peer::verdict v = s->read_verdict(20000);
      EXPECT_NE(v.byte, kAck) << files[i].name << ": " << v.reason;
      if (v.byte < 0) break;
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    reap.pid = 0;
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
    int names = 0;
    for (const auto &e : std::filesystem::recursive_directory_iterator(dir.path())) {
      if (!e.is_regular_file()) continue;
      const std::string n = std::filesystem::relative(e.path(), dir.path()).string();
      if (e.path().filename().string().rfind(".zarn-", 0) == 0) continue;  // a temporary file
      ++names;
      bool whole = false;
      for (const auto &f : files) whole = whole || (n == f.name && read_file(e.path().string()) == f.data);
      EXPECT_TRUE(whole) << n;
    }
    if (c.names_expected)
      EXPECT_GT(names, 0);
    else
      EXPECT_EQ(names, 0);
  }
}

}  // namespace
