// SPDX-License-Identifier: MIT
// A receiving process that ends while a transfer runs: a normal end (exit)
// removes the temporary file, so nothing is left in the save directory; a
// process killed outright leaves only the temporary file, under its
// recognisable name, never a file under the offered name, and the next
// receiver start in that folder removes it, but never the file of a live
// receiver beside it. The receivers run in child processes forked before
// anything else starts in this one; the test is their raw sender. Starts
// discovery (in the children): runs in a private network namespace.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "recv/receiver.h"
#include "support/recv_harness.h"
#include "support/stream_sender.h"
#include "support/temp_dir.h"
#include "zarn.h"

namespace {

using namespace recv_test;

constexpr uint64_t kSize = 1 << 20;

// The child: receives the first offer and, once data has arrived, tells the
// parent through `ready_fd`, then ends as asked.
[[noreturn]] void run_receiver(const std::string &dir, int ready_fd, bool exit_normally, int port = kPort) {
  if (zarn_recv_start(port, dir.c_str()) != 0) _exit(10);
  if (!wait_until([] { return zarn_recv_pending_count() == 1; }, 10000)) _exit(11);
  const int id = zarn_recv_pending_id(0);
  if (zarn_recv_accept_id(id) != 0) _exit(12);
  if (!wait_until([id] { return transfer_field(id, "received") != "0"; }, 10000)) _exit(13);
  const char byte = 1;
  if (write(ready_fd, &byte, 1) != 1) _exit(14);
  if (exit_normally) std::exit(0);  // the worker is still receiving
  for (;;) pause();                 // until killed
}

int wait_exit(pid_t pid, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return status;
}

// A temporary file's name, which records the pid of its process.
bool is_temp_name(const std::string &n, pid_t owner) {
  const std::string prefix = ".zarn-" + std::to_string(owner) + "-";
  return n.size() == prefix.size() + 11 && n.rfind(prefix, 0) == 0 && n.compare(n.size() - 5, 5, ".part") == 0;
}

// A receiving child on `port` in `dir` that has taken the first bytes of one
// transfer (its connection in `conn`) and then ends as asked, or waits to be
// killed.
pid_t start_receiving_child(const std::string &dir, int port, bool exit_normally, unique_fd *conn) {
  int ready[2];
  if (pipe(ready) != 0) return -1;
  const pid_t child = fork();
  if (child == 0) {
    close(ready[0]);
    run_receiver(dir, ready[1], exit_normally, port);
  }
  close(ready[1]);
  if (child < 0) return -1;
  wait_until([&] { return bool(*conn = stream_sender::connect_to("127.0.0.1", port, 500)); }, 10000);
  char byte = 0;
  if (!*conn || !stream_sender::send_bytes(conn->get(), stream_sender::header("partial.bin", kSize) + "first bytes") ||
      read(ready[0], &byte, 1) != 1)
    ADD_FAILURE() << "the child did not get to receive";
  close(ready[0]);
  return child;
}

TEST(RecvExit, ANormalEndRemovesTheTemporaryFileAKillLeavesOnlyIt) {
  for (const bool exit_normally : {true, false}) {
    SCOPED_TRACE(exit_normally ? "exit" : "killed");
    temp_dir dir;
    unique_fd conn;
    const pid_t child = start_receiving_child(dir.path(), kPort, exit_normally, &conn);
    ASSERT_GT(child, 0);
    if (!exit_normally) kill(child, SIGKILL);
    const int status = wait_exit(child, 10000);
    if (exit_normally) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
      EXPECT_TRUE(dir_entries(dir.path()).empty());
    } else {
      EXPECT_TRUE(WIFSIGNALED(status)) << "status " << status;
      const auto names = dir_entries(dir.path());
      ASSERT_EQ(names.size(), 1u);
      EXPECT_TRUE(is_temp_name(names[0], child)) << names[0];
    }
  }
}

// Two receivers of one process, each with a transfer under way in its first
// slot: a normal end removes the temporary files of both.
TEST(RecvExit, ANormalEndRemovesTheTemporaryFilesOfEveryReceiver) {
  temp_dir dir;
  const int ports[] = {kPort + 3, kPort + 4};
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  if (child == 0) {
    close(ready[0]);
    for (const int port : ports) {
      // Still receiving as the process ends: never destroyed.
      zarn::Receiver *rx = new zarn::Receiver;
      if (rx->start(port, dir.path().c_str()) != 0) _exit(10);
      if (!wait_until([rx] { return rx->pending_count() == 1; }, 10000)) _exit(11);
      const int id = rx->pending_id(0);
      if (rx->accept_id(id) != 0) _exit(12);
      if (!wait_until([rx, id] { return transfer_field(*rx, id, "received") != "0"; }, 10000)) _exit(13);
    }
    const char byte = 1;
    if (write(ready[1], &byte, 1) != 1) _exit(14);
    std::exit(0);
  }
  close(ready[1]);
  ASSERT_GT(child, 0);
  unique_fd conns[2];
  for (int i = 0; i < 2; ++i) {
    wait_until([&] { return bool(conns[i] = stream_sender::connect_to("127.0.0.1", ports[i], 500)); }, 10000);
    ASSERT_TRUE(conns[i]);
    ASSERT_TRUE(stream_sender::send_bytes(conns[i].get(), stream_sender::header("two.bin", kSize) + "first bytes"));
  }
  char byte = 0;
  EXPECT_EQ(read(ready[0], &byte, 1), 1) << "the child did not get to receive";
  close(ready[0]);
  const int status = wait_exit(child, 10000);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  EXPECT_TRUE(dir_entries(dir.path()).empty());
}

// A start removes the temporary files of processes that are gone (a killed
// receiver's; one of a pid nobody has; an older-form one unchanged for an
// hour that nobody has open) and nothing else: not a live receiver's file
// beside it, not a name of a live pid, not an older-form file that is fresh
// or held open, not a link, a folder or another name. The live receiver's
// transfer is then stored.
TEST(RecvExit, AStartRemovesTheLeftoversOfProcessesThatAreGoneAndNothingElse) {
  temp_dir dir;
  unique_fd killed_conn, live_conn;
  // The live one first: its own start would remove the killed one's file.
  const pid_t live = start_receiving_child(dir.path(), kPort + 1, false, &live_conn);
  ASSERT_GT(live, 0);
  const struct ender {
    pid_t pid;
    ~ender() {
      kill(pid, SIGKILL);
      wait_exit(pid, 10000);
    }
  } end_live{live};
  const pid_t killed = start_receiving_child(dir.path(), kPort, false, &killed_conn);
  ASSERT_GT(killed, 0);
  kill(killed, SIGKILL);
  ASSERT_TRUE(WIFSIGNALED(wait_exit(killed, 10000)));
  const pid_t gone = fork();  // a pid that names nobody once reaped
  if (gone == 0) _exit(0);
  ASSERT_TRUE(WIFEXITED(wait_exit(gone, 10000)));

  std::string killed_file, live_file;
  for (const std::string &n : dir_entries(dir.path())) {
    if (is_temp_name(n, killed)) killed_file = n;
    if (is_temp_name(n, live)) live_file = n;
  }
  ASSERT_NE(killed_file, "");
  ASSERT_NE(live_file, "");
  const std::string g = std::to_string(gone), l = std::to_string(live);
  const auto age = [&](const std::string &name) {
    const timespec times[2] = {{0, UTIME_OMIT}, {time(nullptr) - 3600, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, dir.file(name).c_str(), times, 0), 0);
  };
  const std::vector<std::string> planted = {".zarn-" + g + "-aaaaaa.part", ".zarn-" + l + "-bbbbbb.part",
                                            ".zarn-old001.part", ".zarn-old002.part", ".zarn-old003.part",
                                            ".zarn-" + g + "-aaaaaa.part.1", "photo.jpg", ".zarn-abc.part"};
  for (const std::string &n : planted) write_file(dir.file(n), "left");
  age(".zarn-old002.part");
  age(".zarn-old003.part");
  unique_fd held(open(dir.file(".zarn-old003.part").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(held);
  ASSERT_EQ(symlink("photo.jpg", dir.file(".zarn-" + g + "-llllll.part").c_str()), 0);
  ASSERT_EQ(mkdir(dir.file(".zarn-" + g + "-dddddd.part").c_str(), 0700), 0);

  std::vector<std::string> expected = dir_entries(dir.path());
  for (const std::string &n : {killed_file, planted[0], planted[3]})
    expected.erase(std::find(expected.begin(), expected.end(), n));
  ASSERT_EQ(zarn_recv_start(kPort + 2, dir.path().c_str()), 0) << zarn_last_error();
  EXPECT_EQ(zarn::default_receiver().leftovers_removed(), 3);
  EXPECT_STREQ(zarn_recv_field("leftovers"), "3") << "the count a host reads";
  EXPECT_EQ(dir_entries(dir.path()), expected);
  zarn_recv_stop();
  zarn_peers_stop();

  // The live receiver's transfer goes on into its file, and is stored.
  const std::string rest(kSize - std::string("first bytes").size(), 'r');
  ASSERT_TRUE(stream_sender::send_bytes(
      live_conn.get(), rest + stream_sender::le64(stream_sender::reference_xxh64("first bytes" + rest))));
  EXPECT_EQ(stream_sender::read_byte(live_conn.get(), 10000), 0x06);
  EXPECT_EQ(read_file(dir.file("partial.bin")), "first bytes" + rest);
}

// A process that ends normally just as its worker makes the temporary file:
// whichever comes first, nothing is left (the worker's file is swept, or the
// worker makes none). Many rounds, since the two meet only now and then.
TEST(RecvExit, AnEndRightAfterAnAcceptLeavesNothing) {
#ifdef __SANITIZE_THREAD__
  constexpr int kRounds = 10;  // each child's end takes about a second there
#else
  constexpr int kRounds = 100;
#endif
  temp_dir dir;
  int left = 0;
  for (int round = 0; round < kRounds; ++round) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (zarn_recv_start(kPort, dir.path().c_str()) != 0) _exit(10);
      if (!wait_until([] { return zarn_recv_pending_count() == 1; }, 10000)) _exit(11);
      if (zarn_recv_accept(0) != 0) _exit(12);
      std::exit(0);  // while the worker starts
    }
    unique_fd conn;
    ASSERT_TRUE(wait_until([&] { return bool(conn = stream_sender::connect_to("127.0.0.1", kPort, 500)); }, 10000));
    ASSERT_TRUE(stream_sender::send_bytes(conn.get(), stream_sender::header("partial.bin", kSize) + "first"));
    // 10 to 12: the child failed before its end. (ThreadSanitizer may change
    // a 0 when the worker ended unjoined, which is what the end is here.)
    const int status = wait_exit(child, 10000);
    ASSERT_TRUE(WIFEXITED(status) && (WEXITSTATUS(status) < 10 || WEXITSTATUS(status) > 12)) << "status " << status;
    if (!dir_entries(dir.path()).empty()) ++left;
    for (const std::string &n : dir_entries(dir.path())) unlink(dir.file(n).c_str());
  }
  EXPECT_EQ(left, 0) << "rounds that left a temporary file, of " << kRounds;
}

// A host that forks a helper which then ends normally: the helper's end
// must not remove the temporary file of a transfer that its parent is still
// receiving. The receiver runs in this process (after the test above, whose
// children have all ended).
TEST(RecvExit, AForkedChildThatExitsLeavesTheParentsTransferAlone) {
  temp_dir dir;
  ASSERT_EQ(zarn_recv_start(kPort, dir.path().c_str()), 0) << zarn_last_error();
  const std::string data(64 * 1024, 'k');
  unique_fd conn = stream_sender::connect_to("127.0.0.1", kPort);
  ASSERT_TRUE(conn);
  ASSERT_TRUE(stream_sender::send_bytes(conn.get(), stream_sender::header("kept.bin", data.size()) +
                                                        data.substr(0, data.size() / 2)));
  ASSERT_TRUE(wait_until([] { return zarn_recv_pending_count() == 1; }));
  const int id = zarn_recv_pending_id(0);
  ASSERT_EQ(zarn_recv_accept_id(id), 0) << zarn_last_error();
  ASSERT_TRUE(wait_until([&] { return transfer_field(id, "received") == std::to_string(data.size() / 2); }));

  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) std::exit(0);
  const int status = wait_exit(child, 10000);
  // Under LeakSanitizer the child's end also reports the buffers that its
  // parent's threads (which a fork does not copy) hold, and aborts; that
  // comes after its exit handlers ran, which is all this test needs.
  EXPECT_TRUE(WIFEXITED(status) || (WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT)) << "status " << status;
  const auto names = dir_entries(dir.path());
  ASSERT_EQ(names.size(), 1u) << "the temporary file is still there";
  EXPECT_TRUE(is_temp_name(names[0], getpid())) << names[0];

  ASSERT_TRUE(stream_sender::send_bytes(
      conn.get(), data.substr(data.size() / 2) + stream_sender::le64(stream_sender::reference_xxh64(data))));
  EXPECT_EQ(stream_sender::read_byte(conn.get(), 5000), 0x06);
  // The verdict goes out before the worker records its end.
  EXPECT_TRUE(wait_until([id] { return transfer_field(id, "state") == "stored"; })) << transfer_field(id, "reason");
  EXPECT_EQ(read_file(dir.file("kept.bin")), data);
  zarn_recv_stop();
  zarn_peers_stop();
}

}  // namespace
