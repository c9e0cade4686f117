// A receive whose file writes fall short because the file system is full:
// NAK, the partial file left as far as it was written, "receive failed:
// NAME", and the next transfer works once there is room. The full file
// system is a small tmpfs mounted in a mount namespace of this process's own,
// so nothing outside the test sees it. Starts discovery: runs in a private
// network namespace.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "support/recv_harness.h"
#include "support/send_harness.h"
#include "support/stream_sender.h"
#include "support/temp_dir.h"
#include "zarn.h"

namespace {

using namespace recv_test;
using stream_sender::read_reply;
using stream_sender::stream;

constexpr std::size_t kRoom = 64 * 1024;  // the file system's size

class FullDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(only_loopback()) << "run this test under tests/run_in_netns.sh";
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      GTEST_SKIP() << "no private mount namespace here: " << std::strerror(errno);
    const std::string options = "size=" + std::to_string(kRoom);
    ASSERT_EQ(mount("tmpfs", dir_.path().c_str(), "tmpfs", 0, options.c_str()), 0) << std::strerror(errno);
    mounted_ = true;
    ASSERT_EQ(zarn_recv_start(kPort, dir_.path().c_str()), 0) << zarn_last_error();
  }
  void TearDown() override {
    zarn_recv_stop();
    zarn_peers_stop();
    if (mounted_) umount(dir_.path().c_str());
  }
  temp_dir dir_;
  bool mounted_ = false;
};

TEST_F(FullDisk, ShortWriteIsRefusedAndLeavesThePartialFile) {
  const std::string data = random_bytes(300000);
  unique_fd conn = offer(stream("big.bin", data));
  ASSERT_TRUE(conn);
  ASSERT_TRUE(wait_pending(1));
  stderr_capture err;
  ASSERT_EQ(zarn_recv_accept(0), 0);
  const auto r = read_reply(conn.get(), 10000);
  ASSERT_TRUE(wait_idle());
  EXPECT_EQ(err.finish(), "");
  EXPECT_EQ(r.bytes, "\x15");
  EXPECT_TRUE(r.closed);
  const std::string partial = read_file(dir_.file("big.bin"));
  EXPECT_GT(partial.size(), 0u);
  EXPECT_LE(partial.size(), kRoom);
  EXPECT_EQ(partial, data.substr(0, partial.size())) << "what was written is the data's beginning";
  EXPECT_STREQ(zarn_last_error(), "receive failed: big.bin");
  EXPECT_STREQ(zarn_recv_last_file(), "");
  EXPECT_EQ(slots_in_use(), 0);

  // With room again the next offer is stored whole.
  ASSERT_EQ(std::remove(dir_.file("big.bin").c_str()), 0);
  const std::string small = random_bytes(20000, 3);
  unique_fd next = offer(stream("small.bin", small));
  ASSERT_TRUE(wait_pending(1));
  ASSERT_EQ(zarn_recv_accept(0), 0);
  EXPECT_EQ(read_reply(next.get(), 10000).bytes, "\x06");
  ASSERT_TRUE(wait_idle());
  EXPECT_EQ(read_file(dir_.file("small.bin")), small);
  EXPECT_EQ(zarn_recv_last_file(), dir_.file("small.bin"));
}

}  // namespace
