// SPDX-License-Identifier: MIT
// The sender tells why the receiver did not store a file, in the receiver's
// own words: a file system too small, a full queue.
// Runs in a private network namespace: `zarn recv` starts discovery.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "proto/stream.h"
#include "support/cli_peers.h"
#include "support/cli_test_env.h"
#include "support/temp_dir.h"
#include "support/tools_process.h"

using namespace std::chrono_literals;

namespace {

using cli_test::kWait;
using cli_test::kZarn;

// A connection that offers a file and then waits: it holds a place in the
// receiver's queue for as long as it stays.
std::unique_ptr<cli_test::raw_sender> held_offer(int port, const std::string &name) {
  auto held = std::make_unique<cli_test::raw_sender>(port);
  if (!held->header(name, 10)) held.reset();
  return held;
}

TEST(SenderReason, AFullQueueIsNamed) {
  temp_dir in, files;
  write_file(files.file("late.txt"), "one too many");
  const int port = 21321;
  // Asking, and never answered: the offers stay in the queue.
  child_process recv({kZarn, "recv", "--ask", "-p", std::to_string(port), "-d", in.path()});
  ASSERT_TRUE(recv.wait_for_err("receiving on port", kWait)) << recv.err();
  std::vector<std::unique_ptr<cli_test::raw_sender>> held;
  for (int i = 0; i < 16; ++i) {
    held.push_back(held_offer(port, "held" + std::to_string(i)));
    ASSERT_TRUE(held.back());
  }
  ASSERT_TRUE(recv.wait_for_out("offer #16:", kWait)) << recv.out();
  const run_result r =
      run_command({kZarn, "send", "--trust-new", "127.0.0.1:" + std::to_string(port), files.file("late.txt")}, kWait);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("error: '" + files.file("late.txt") + "' not sent: receive queue full\n"), std::string::npos)
      << r.err;
  EXPECT_EQ(recv.stop(SIGTERM, kWait), 0) << recv.err();
}

TEST(SenderReason, NotEnoughSpaceOnTheReceiverIsNamed) {
  if (geteuid() != 0) GTEST_SKIP() << "a tmpfs of its own needs root";
  temp_dir mnt, files;
  // Far more than the sockets' buffers hold, so that the sender is still
  // writing when the refusal comes and its write fails: it reads the early
  // answer then, inside TLS as on a plain connection. Sparse: nothing of it
  // is written here.
  write_file(files.file("backup.img"), "");
  ASSERT_EQ(truncate(files.file("backup.img").c_str(), 256 << 20), 0);
  const int port = 21322;
  // A file system of 1 MiB, mounted in a mount namespace of the receiver's
  // own: nothing of it is seen outside, and it goes with the process.
  child_process recv({"/usr/bin/unshare", "-m", "--propagation", "private", "sh", "-c",
                      "mount -t tmpfs -o size=1m zarn-test \"$0\" && exec \"$1\" recv --yes -p \"$2\" -d \"$0\"",
                      mnt.path(), kZarn, std::to_string(port)});
  if (!recv.wait_for_err("receiving on port", kWait)) GTEST_SKIP() << "no tmpfs here: " << recv.err();
  const run_result r =
      run_command({kZarn, "send", "--trust-new", "127.0.0.1:" + std::to_string(port), files.file("backup.img")}, kWait);
  EXPECT_EQ(r.status, 1);
  const std::string line =
      "error: '" + files.file("backup.img") + "' not sent: not enough space: 268435456 bytes offered, ";
  EXPECT_NE(r.err.find(line), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("offset"), std::string::npos) << r.err;
  ASSERT_TRUE(recv.wait_for_out("failed #1: 'backup.img': not enough space: ", kWait)) << recv.out();
  EXPECT_EQ(recv.stop(SIGTERM, kWait), 0) << recv.err();
}

}  // namespace
