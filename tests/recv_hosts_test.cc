// SPDX-License-Identifier: MIT
// Transfers between two simulated hosts: the receiver advertises its port,
// the sender's host learns it and sends; offers show the sender's address.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include "support/netlab.h"
#include "support/temp_dir.h"
#include "support/test_data.h"

namespace {

// Drives two agent processes on separate simulated hosts through text commands and checks their
// text replies. Host 0 sends and host 1 receives, and the fixture starts the receiver before each
// test body runs. An offer moves from send_start to the receiver's pending list, where accept,
// reject or recv_stop settles it, and wait_send then reports the outcome to the sender.
#define REQUIRE_NETLAB()                                              \
  do {                                                                \
    if (std::string why = netlab::unavailable_reason(); !why.empty()) \
      GTEST_SKIP() << why;                                            \
  } while (0)

class RecvHosts : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip returns from the function it expands in, so this has to be a macro used directly in
    // SetUp; gtest then leaves out the test body, which would use null pointers.
    REQUIRE_NETLAB();
    lab_ = std::make_unique<netlab::lab>(2);
    sender_ = &lab_->spawn(0, {ZARN_TEST_AGENT_PATH});
    receiver_ = &lab_->spawn(1, {ZARN_TEST_AGENT_PATH});
    ASSERT_EQ(receiver_->command("recv_start 0 " + in_.path()), "0") << receiver_->command("last_error");
  }
  std::unique_ptr<netlab::lab> lab_;
  // Both pointers refer to processes spawned through lab_, so they are not owned here.
  netlab::process *sender_ = nullptr;
  netlab::process *receiver_ = nullptr;
  temp_dir in_, out_;
};

TEST_F(RecvHosts, TheReceiverIsAdvertisedWithItsPort) {
  ASSERT_EQ(sender_->command("peers_start 0"), "0");
  // Only the leading count and its space are compared, so "10 ..." would not match.
  EXPECT_EQ(sender_->command("wait_peer_count 1 8000").substr(0, 2), "1 ");
  EXPECT_EQ(sender_->command("peers"), lab_->at(1).address + "/19876/host2");
}

TEST_F(RecvHosts, FilesArriveByteIdenticalFromTheOtherHost) {
  const std::size_t sizes[] = {0, 1, 33, 262145, 20u << 20};
  unsigned seed = 1;
  for (std::size_t size : sizes) {
    SCOPED_TRACE(size);
    const std::string name = "h_" + std::to_string(size) + ".bin";
    // A new seed per size keeps the contents different but repeatable.
    const std::string data = random_bytes(size, seed++);
    write_file(out_.file(name), data);
    ASSERT_EQ(sender_->command("send_start " + lab_->at(1).address + " " + out_.file(name)), "0");
    ASSERT_EQ(receiver_->command("wait_pending 1 10000"), "1");
    EXPECT_EQ(receiver_->command("pending 0 ip"), lab_->at(0).address);
    EXPECT_EQ(receiver_->command("pending 0 name"), name);
    EXPECT_EQ(receiver_->command("pending 0 size"), std::to_string(size));
    ASSERT_EQ(receiver_->command("accept 0"), "0");
    EXPECT_EQ(sender_->command("wait_send 60000", 70000), "1") << sender_->command("last_error");
    // An empty file succeeds with progress still at zero.
    EXPECT_EQ(sender_->command("send_progress"), size == 0 ? "0.000000" : "1.000000");
    ASSERT_EQ(receiver_->command("wait_idle 10000"), "0");
    EXPECT_EQ(receiver_->command("last_file"), in_.file(name));
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing up to 20 MiB.
    EXPECT_TRUE(read_file(in_.file(name)) == data);
  }
}

TEST_F(RecvHosts, RejectedAndRefusedOffersFailTheSender) {
  write_file(out_.file("no.txt"), "no thanks");
  ASSERT_EQ(sender_->command("send_start " + lab_->at(1).address + ":19876 " + out_.file("no.txt")), "0");
  ASSERT_EQ(receiver_->command("wait_pending 1 10000"), "1");
  ASSERT_EQ(receiver_->command("reject 0"), "0");
  EXPECT_EQ(sender_->command("wait_send 10000"), "-1");

  // This offer leaves out the port and is never answered: stopping the receiver must fail the
  // sender and empty the pending list.
  ASSERT_EQ(sender_->command("send_start " + lab_->at(1).address + " " + out_.file("no.txt")), "0");
  ASSERT_EQ(receiver_->command("wait_pending 1 10000"), "1");
  EXPECT_EQ(receiver_->command("recv_stop"), "ok");
  EXPECT_EQ(sender_->command("wait_send 10000"), "-1");
  EXPECT_EQ(receiver_->command("pending_count"), "0");
  EXPECT_FALSE(std::filesystem::exists(in_.file("no.txt")));
}

}  // namespace
