// A receiving process that ends while a transfer runs: a normal end (exit)
// removes the temporary file, so nothing is left in the save directory; a
// process killed outright leaves only the temporary file, under its
// recognisable name, never a file under the offered name. The receiver runs
// in a child process forked before anything else starts; the test is its
// raw sender. Starts discovery (in the child): runs in a private network
// namespace.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "support/recv_harness.h"
#include "support/stream_sender.h"
#include "support/temp_dir.h"
#include "zarn.h"

namespace {

using namespace recv_test;

constexpr uint64_t kSize = 1 << 20;

// The child: receives the first offer and, once data has arrived, tells the
// parent through `ready_fd`, then ends as asked.
[[noreturn]] void run_receiver(const std::string &dir, int ready_fd, bool exit_normally) {
  if (zarn_recv_start(kPort, dir.c_str()) != 0) _exit(10);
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

bool is_temp_name(const std::string &n) {
  return n.size() == 17 && n.rfind(".zarn-", 0) == 0 && n.compare(12, 5, ".part") == 0;
}

TEST(RecvExit, ANormalEndRemovesTheTemporaryFileAKillLeavesOnlyIt) {
  for (const bool exit_normally : {true, false}) {
    SCOPED_TRACE(exit_normally ? "exit" : "killed");
    temp_dir dir;
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(ready[0]);
      run_receiver(dir.path(), ready[1], exit_normally);
    }
    close(ready[1]);

    unique_fd conn;
    ASSERT_TRUE(wait_until([&] { return bool(conn = stream_sender::connect_to("127.0.0.1", kPort, 500)); }, 10000));
    ASSERT_TRUE(stream_sender::send_bytes(conn.get(), stream_sender::header("partial.bin", kSize) + "first bytes"));
    char byte = 0;
    EXPECT_EQ(read(ready[0], &byte, 1), 1) << "the child did not get to receive";
    close(ready[0]);
    if (!exit_normally) kill(child, SIGKILL);
    const int status = wait_exit(child, 10000);
    if (exit_normally) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
      EXPECT_TRUE(dir_entries(dir.path()).empty());
    } else {
      EXPECT_TRUE(WIFSIGNALED(status)) << "status " << status;
      const auto names = dir_entries(dir.path());
      ASSERT_EQ(names.size(), 1u);
      EXPECT_TRUE(is_temp_name(names[0])) << names[0];
    }
  }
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
  EXPECT_TRUE(is_temp_name(names[0])) << names[0];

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
