// SPDX-License-Identifier: MIT
// The pending queue: filing, indices over slot order, the field texts, and
// the host's accept and reject.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "recv/receiver.h"
#include "recv/recv_state.h"
#include "support/recv_harness.h"
#include "support/stream_sender.h"
#include "support/temp_dir.h"
#include "zarn.h"

namespace {

using namespace recv_test;
using stream_sender::header;

// With the receiver stopped the queue is empty and says so. (The last file
// before anything was received is read in a process that has received
// nothing: c_api_test.c.)
TEST(RecvQueueStopped, QueriesWorkStopped) {
  EXPECT_EQ(zarn_recv_pending_count(), 0);
  EXPECT_STREQ(zarn_recv_pending_field(0, "name"), "");
  EXPECT_EQ(zarn_recv_accept(0), -1);
  EXPECT_STREQ(zarn_last_error(), "no pending transfer 0");
}

class RecvQueue : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(zarn_recv_start(kPort, dir_.path().c_str()), 0) << zarn_last_error(); }
  void TearDown() override {
    zarn_recv_stop();
    EXPECT_EQ(slots_in_use(), 0);
  }
  // Files an offer named `name` and waits until it is pending.
  unique_fd file(const std::string &name, uint64_t size = 10) {
    const int before = zarn_recv_pending_count();
    unique_fd conn = offer(header(name, size));
    EXPECT_TRUE(conn);
    EXPECT_TRUE(wait_pending(before + 1)) << name;
    return conn;
  }
  temp_dir dir_;
};

TEST_F(RecvQueue, SixteenWaitAndTheSeventeenthIsRefused) {
  std::vector<unique_fd> held;
  for (int i = 0; i < MAX_PENDING; ++i) held.push_back(file("f" + std::to_string(i)));
  ASSERT_EQ(zarn_recv_pending_count(), 16);

  unique_fd extra = offer(header("extra", 10));
  ASSERT_TRUE(extra);
  const auto r = stream_sender::read_reply(extra.get(), 5000);
  EXPECT_EQ(r.bytes, stream_sender::answer(0x15, "receive queue full"));
  EXPECT_TRUE(r.closed);
  EXPECT_STREQ(zarn_last_error(), "receive queue full");
  EXPECT_EQ(zarn_recv_pending_count(), 16);
  for (int i = 0; i < MAX_PENDING; ++i) EXPECT_EQ(zarn_recv_pending_field(i, "name"), "f" + std::to_string(i));
  // The waiting senders heard nothing.
  for (const unique_fd &c : held) EXPECT_EQ(stream_sender::read_byte(c.get(), 0), -2);
}

TEST_F(RecvQueue, SlotOrderDecidesTheIndex) {
  unique_fd a = file("a"), b = file("b"), c = file("c"), d = file("d");
  // Free slots 1 and 2: the offers left sit in slots 0 and 3.
  ASSERT_EQ(zarn_recv_reject(1), 0);
  ASSERT_EQ(zarn_recv_reject(1), 0);
  EXPECT_EQ(slot_of_pending(0), 0);
  EXPECT_EQ(slot_of_pending(1), 3);
  EXPECT_STREQ(zarn_recv_pending_field(1, "name"), "d");

  // A new offer takes the lowest free slot and comes before d.
  unique_fd e = file("e");
  EXPECT_EQ(slot_of_pending(1), 1);
  EXPECT_STREQ(zarn_recv_pending_field(1, "name"), "e");
  EXPECT_STREQ(zarn_recv_pending_field(2, "name"), "d");

  // Freed slot 0 is taken first, ahead of every older offer.
  ASSERT_EQ(zarn_recv_reject(0), 0);
  unique_fd f = file("f");
  EXPECT_STREQ(zarn_recv_pending_field(0, "name"), "f");

  // An accepted offer leaves the indices while its transfer runs.
  ASSERT_EQ(zarn_recv_accept(0), 0);
  EXPECT_EQ(zarn_recv_pending_count(), 2);
  EXPECT_STREQ(zarn_recv_pending_field(0, "name"), "e");
  EXPECT_EQ(slots_accepted(), 1);
}

TEST_F(RecvQueue, FieldTexts) {
  const std::string long_name(100, 'L');
  unique_fd a = file(long_name, 0);
  unique_fd b = file("biggest", UINT64_MAX);
  struct field_case {
    int index;
    const char *field;
    std::string expected;
  } cases[] = {
      {0, "name", long_name.substr(0, 63)},
      {0, "size", "0"},
      {0, "ip", "127.0.0.1"},
      {1, "size", "18446744073709551615"},
      {1, "name", "biggest"},
      {0, "IP", ""},
      {0, "Name", ""},
      {0, "", ""},
      {0, nullptr, ""},
      {2, "name", ""},
      {-1, "name", ""},
  };
  for (const field_case &c : cases) {
    SCOPED_TRACE(std::to_string(c.index) + " " + (c.field ? c.field : "(null)"));
    const char *text = zarn_recv_pending_field(c.index, c.field);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text, c.expected);
  }
  // The slot itself keeps the whole name for the worker.
  std::lock_guard<std::mutex> guard(zarn::default_receiver().state().lock);
  EXPECT_EQ(std::string(zarn::default_receiver().state().slots[0].name), long_name);
}

TEST_F(RecvQueue, MissingIndicesAreReported) {
  for (int index : {0, -1, 5}) {
    SCOPED_TRACE(index);
    EXPECT_EQ(zarn_recv_accept(index), -1);
    EXPECT_EQ(zarn_last_error(), "no pending transfer " + std::to_string(index));
    EXPECT_EQ(zarn_recv_reject(index), -1);
    EXPECT_EQ(zarn_last_error(), "no pending transfer " + std::to_string(index));
  }
  unique_fd a = file("a");
  EXPECT_EQ(zarn_recv_accept(1), -1);
  EXPECT_STREQ(zarn_last_error(), "no pending transfer 1");
  EXPECT_EQ(zarn_recv_pending_count(), 1);
}

TEST_F(RecvQueue, RejectSendsExactlyOneNakAndCloses) {
  unique_fd a = file("a"), b = file("b");
  zarn_recv_accept(7);  // leaves an error text for the reject to clear
  ASSERT_EQ(zarn_recv_reject(0), 0);
  EXPECT_STREQ(zarn_last_error(), "");
  const auto r = stream_sender::read_reply(a.get(), 3000);
  EXPECT_EQ(r.bytes, stream_sender::answer(0x15, "rejected"));
  EXPECT_TRUE(r.closed);
  EXPECT_EQ(zarn_recv_pending_count(), 1);
  EXPECT_STREQ(zarn_recv_pending_field(0, "name"), "b");
  EXPECT_EQ(stream_sender::read_byte(b.get(), 0), -2);
}

TEST_F(RecvQueue, AcceptClearsTheErrorAndTheLastFileFollowsIntactTransfers) {
  unique_fd a = file("kept.txt", 5);
  zarn_recv_reject(9);
  ASSERT_EQ(zarn_recv_accept(0), 0);
  EXPECT_STREQ(zarn_last_error(), "");
  ASSERT_TRUE(stream_sender::send_bytes(a.get(), "hello" + stream_sender::le64(stream_sender::reference_xxh64("hello"))));
  EXPECT_EQ(stream_sender::read_byte(a.get(), 5000), 0x06);
  ASSERT_TRUE(wait_idle());
  EXPECT_EQ(std::string(zarn_recv_last_file()), dir_.file("kept.txt"));
  EXPECT_EQ(read_file(dir_.file("kept.txt")), "hello");

  // A failed transfer leaves the last file alone.
  unique_fd b = file("bad.txt", 5);
  ASSERT_EQ(zarn_recv_accept(0), 0);
  ASSERT_TRUE(stream_sender::send_bytes(b.get(), "hello" + stream_sender::le64(1)));
  EXPECT_EQ(stream_sender::read_byte(b.get(), 5000), 0x15);
  ASSERT_TRUE(wait_idle());
  EXPECT_EQ(std::string(zarn_recv_last_file()), dir_.file("kept.txt"));
  EXPECT_STREQ(zarn_last_error(), "receive failed: bad.txt: checksum mismatch");
  zarn_recv_stop();
  EXPECT_EQ(std::string(zarn_recv_last_file()), dir_.file("kept.txt"));
}

}  // namespace
