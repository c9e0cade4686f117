// SPDX-License-Identifier: MIT
// Whole transfers in one namespace: our sender to our receiver, sixteen raw
// senders at once, and hundreds of transfers in a row without leaks.
#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "recv/receiver.h"
#include "recv/recv_state.h"
#include "send/sender.h"
#include "support/recv_harness.h"
#include "support/stream_sender.h"
#include "support/temp_dir.h"
#include "support/test_data.h"
#include "support/wait.h"
#include "zarn.h"

namespace {

using namespace recv_test;
using stream_sender::header;
using stream_sender::le64;
using stream_sender::reference_xxh64;

class RecvEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(rx_.start(0, in_.path().c_str()), 0) << zarn_last_error(); }
  void TearDown() override {
    rx_.stop();
    zarn::default_sender().join_ended_worker();  // the last send's thread, which no later send joins
  }

  // Sends `path` with our sender, accepting it as the host would. Returns the
  // sender's final status.
  int send_and_accept(const std::string &path, int timeout_ms = 60000) {
    const std::string target = "127.0.0.1:" + std::to_string(rx_.port());
    if (zarn_send_start(target.c_str(), path.c_str()) != 0) return -100;
    if (!wait_pending(rx_, 1, timeout_ms)) return -101;
    if (rx_.accept(0) != 0) return -102;
    if (!wait_until([] { return zarn_send_status() != 0; }, timeout_ms)) return -103;
    if (!wait_idle(rx_, timeout_ms)) return -104;
    return zarn_send_status();
  }
  temp_dir in_, out_;
  zarn::Receiver rx_{own_receiver()};
};

TEST_F(RecvEndToEnd, OurSenderToOurReceiverByteIdentical) {
  constexpr std::size_t kChunk = 262144;
  const std::size_t sizes[] = {0, 1, 31, 32, 33, kChunk - 1, kChunk, kChunk + 1, 40u << 20};
  unsigned seed = 10;
  for (std::size_t size : sizes) {
    SCOPED_TRACE(size);
    const std::string name = "file_" + std::to_string(size) + ".bin";
    const std::string data = random_bytes(size, seed++);
    write_file(out_.file(name), data);
    EXPECT_EQ(send_and_accept(out_.file(name)), 1) << zarn_last_error();
    // An empty file never reports a piece, so its progress stays 0.
    EXPECT_DOUBLE_EQ(zarn_send_progress(), size == 0 ? 0.0 : 1.0);
    EXPECT_EQ(std::string(last_file(rx_)), in_.file(name));
    EXPECT_TRUE(read_file(in_.file(name)) == data);
  }
}

// Our sender hears why our receiver refused it, also when the refusal comes
// while the data still flows (a file larger than the socket buffers), and
// the receiver's record says what the sender was told.
TEST_F(RecvEndToEnd, OurSenderHearsWhyOurReceiverRefused) {
  const std::string target = "127.0.0.1:" + std::to_string(rx_.port());
  for (const std::size_t size : {std::size_t{1000}, std::size_t{24} << 20}) {
    SCOPED_TRACE(size);
    write_file(out_.file("r.bin"), random_bytes(size, 7));
    // Rejected by the host.
    ASSERT_EQ(zarn_send_start(target.c_str(), out_.file("r.bin").c_str()), 0);
    ASSERT_TRUE(wait_pending(rx_, 1));
    const int id = rx_.pending_id(0);
    ASSERT_EQ(rx_.reject_id(id), 0);
    ASSERT_TRUE(wait_until([] { return zarn_send_status() != 0; }, 10000));
    EXPECT_EQ(zarn_send_status(), -1);
    EXPECT_STREQ(zarn_send_field("reason"), "send failed: the receiver answered NAK: rejected");
    EXPECT_STREQ(zarn_send_field("receiver_reason"), "rejected");
    EXPECT_EQ(transfer_field(rx_, id, "reason"), "rejected");

    // Refused with the queue full.
    std::vector<unique_fd> held;
    for (int i = 0; i < MAX_PENDING; ++i) held.push_back(offer(rx_, header("held" + std::to_string(i), 10)));
    ASSERT_TRUE(wait_pending(rx_, MAX_PENDING));
    ASSERT_EQ(zarn_send_start(target.c_str(), out_.file("r.bin").c_str()), 0);
    ASSERT_TRUE(wait_until([] { return zarn_send_status() != 0; }, 10000));
    EXPECT_EQ(zarn_send_status(), -1);
    EXPECT_STREQ(zarn_send_field("reason"), "send failed: the receiver answered NAK: receive queue full");
    EXPECT_STREQ(zarn_send_field("receiver_reason"), "receive queue full");
    for (int i = 0; i < MAX_PENDING; ++i) ASSERT_EQ(rx_.reject(0), 0);
  }
}

TEST_F(RecvEndToEnd, SixteenAcceptedTransfersAtOnce) {
  constexpr int kSenders = MAX_PENDING;
  std::vector<std::string> data;
  std::vector<unique_fd> conns;
  for (int i = 0; i < kSenders; ++i) {
    data.push_back(random_bytes((1u << 20) + static_cast<std::size_t>(i) * 1000, 100 + i));
    conns.push_back(offer(rx_, header("many_" + std::to_string(i), data.back().size())));
    ASSERT_TRUE(conns.back());
  }
  ASSERT_TRUE(wait_pending(rx_, kSenders));
  for (int i = 0; i < kSenders; ++i) ASSERT_EQ(rx_.accept(0), 0) << zarn_last_error();
  EXPECT_EQ(slots_accepted(rx_), kSenders);

  std::vector<int> verdicts(kSenders, -3);
  std::vector<std::thread> threads;
  for (int i = 0; i < kSenders; ++i) {
    threads.emplace_back([&, i] {
      stream_sender::send_bytes(conns[i].get(), data[i] + le64(reference_xxh64(data[i])));
      verdicts[i] = stream_sender::read_byte(conns[i].get(), 20000);
    });
  }
  for (std::thread &t : threads) t.join();
  ASSERT_TRUE(wait_idle(rx_));
  for (int i = 0; i < kSenders; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(verdicts[i], 0x06);
    EXPECT_TRUE(read_file(in_.file("many_" + std::to_string(i))) == data[i]);
  }
}

TEST_F(RecvEndToEnd, HundredsInARowLeaveNoDescriptorOrThread) {
  // One transfer first, so every lazily made resource exists already.
  write_file(out_.file("warm"), "warm");
  ASSERT_EQ(send_and_accept(out_.file("warm")), 1);
  const int fds = count_fds(), threads = count_threads();

  std::mt19937 gen(7);
  for (int i = 0; i < 300; ++i) {
    const std::string name = "row_" + std::to_string(i);
    const std::string data = random_bytes(gen() % 70000, 1000 + i);
    write_file(out_.file(name), data);
    ASSERT_EQ(send_and_accept(out_.file(name)), 1) << i << ": " << zarn_last_error();
    ASSERT_TRUE(read_file(in_.file(name)) == data) << i;
  }
  EXPECT_EQ(count_fds(), fds);
  // A worker that has sent its verdict may still be on its way out, here or
  // when the first count was taken: none is left once they have gone.
  EXPECT_TRUE(test_wait::wait_until([&] { return count_threads() <= threads; }, std::chrono::milliseconds(5000)))
      << count_threads() << " threads, " << threads << " before";
  {
    std::lock_guard<std::mutex> guard(rx_.state().lock);
    EXPECT_LE(rx_.state().finished_count, 1);
  }
  rx_.stop();
  EXPECT_EQ(rx_.state().finished_count, 0);
}

}  // namespace
