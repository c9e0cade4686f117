// SPDX-License-Identifier: MIT
// zarn_recv_wait: a host thread blocked in it wakes when an offer is filed
// and when a transfer ends, sees the change once it wakes, and otherwise
// waits out its time.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>

#include "support/recv_harness.h"
#include "support/stream_sender.h"
#include "support/temp_dir.h"
#include "zarn.h"

namespace {

using namespace recv_test;
using steady = std::chrono::steady_clock;

int elapsed_ms(steady::time_point since) {
  return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(steady::now() - since).count());
}

class RecvWait : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(zarn_recv_start(kPort, dir_.path().c_str()), 0) << zarn_last_error();
    // The count so far noted: the start itself is no change.
    zarn_recv_wait(0);
  }
  void TearDown() override { zarn_recv_stop(); }
  temp_dir dir_;
};

TEST_F(RecvWait, TimesOutWhenNothingChanges) {
  EXPECT_EQ(zarn_recv_wait(0), 0);
  EXPECT_EQ(zarn_recv_wait(-5), 0);
  const auto t0 = steady::now();
  EXPECT_EQ(zarn_recv_wait(60), 0);
  EXPECT_GE(elapsed_ms(t0), 55);
  // Another thread has a count of its own: its first call says 1 at once.
  EXPECT_EQ(std::async(std::launch::async, [] { return zarn_recv_wait(0); }).get(), 1);
  EXPECT_EQ(zarn_recv_wait(0), 0);
}

TEST_F(RecvWait, AWaitingThreadWakesForAnOfferAndForItsEnd) {
  // The waiter notes its count first, then blocks far longer than the test
  // takes: only a change returns it with 1.
  std::promise<void> noted;
  auto filed = std::async(std::launch::async, [&noted] {
    zarn_recv_wait(0);
    noted.set_value();
    const int woke = zarn_recv_wait(20000);
    return std::make_pair(woke, zarn_recv_pending_count());
  });
  noted.get_future().wait();
  const std::string data(5000, 'x');
  unique_fd conn = offer(stream_sender::header("w.bin", data.size()));
  ASSERT_TRUE(conn);
  const auto [woke, pending] = filed.get();
  EXPECT_EQ(woke, 1);
  EXPECT_EQ(pending, 1);  // the offer is in the queue by the time the waiter wakes

  const int id = zarn_recv_pending_id(0);
  ASSERT_GT(id, 0);
  EXPECT_EQ(zarn_recv_wait(0), 1);  // the filing, seen by this thread too
  EXPECT_EQ(zarn_recv_wait(0), 0);
  ASSERT_EQ(zarn_recv_accept_id(id), 0);
  EXPECT_EQ(zarn_recv_wait(0), 1);  // receiving
  // The data in two parts with a pause between: no change while bytes
  // arrive, then one for the end.
  ASSERT_TRUE(stream_sender::send_bytes(conn.get(), data.substr(0, 1000)));
  EXPECT_EQ(zarn_recv_wait(100), 0);
  const auto t0 = steady::now();
  ASSERT_TRUE(stream_sender::send_bytes(
      conn.get(), data.substr(1000) + stream_sender::le64(stream_sender::reference_xxh64(data))));
  ASSERT_EQ(zarn_recv_wait(20000), 1);
  EXPECT_LT(elapsed_ms(t0), 20000);
  EXPECT_EQ(transfer_field(id, "state"), "stored");
  EXPECT_EQ(zarn_recv_wait(0), 0);
}

}  // namespace
