// SPDX-License-Identifier: MIT
// Several senders in one process, each with its own send at the same time:
// every send reaches its own receiver (a peer written in the test, on
// 127.0.0.1) and ends with its own outcome, and every record tells that
// send's story alone.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "send/sender.h"
#include "support/proc_count.h"
#include "support/send_harness.h"
#include "support/stream_peer.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "zarn.h"

namespace {

using namespace std::chrono_literals;

std::string field(const zarn::Sender &sender, const char *name) {
  char text[zarn::kSendReasonSize];
  sender.field(name, text, sizeof text);
  return text;
}

std::string tgt(int port) { return "127.0.0.1:" + std::to_string(port); }

// One sender's part: what its receiver answers, and what its send must end
// with.
struct send_case {
  const char *name;
  std::size_t size;
  peer_script::reply answer;
  const char *after_verdict;
  int status;
  const char *state;
  const char *reason;
  const char *receiver_reason;
};

// Each file has a size and a name of its own, so that a byte, a count or a
// text that went to the wrong send shows.
const send_case kCases[] = {
    {"a.bin", 700001, peer_script::reply::ack, "stored\n", 1, "confirmed", "", "stored"},
    {"b.bin", 5, peer_script::reply::nak, "rejected\n", -1, "failed", "send failed: the receiver answered NAK: rejected",
     "rejected"},
    {"c.bin", 0, peer_script::reply::ack, "", 1, "confirmed", "", ""},
    {"d.bin", 3 * 262144 + 9, peer_script::reply::nak, "checksum mismatch\n", -1, "failed",
     "send failed: the receiver answered NAK: checksum mismatch", "checksum mismatch"},
    {"e.bin", 262144, peer_script::reply::byte, "", -1, "failed", "send failed: unexpected response 0x07", ""},
    {"f.bin", 1234567, peer_script::reply::ack, "stored\n", 1, "confirmed", "", "stored"},
};
constexpr int kSends = sizeof kCases / sizeof kCases[0];

class SeveralSenders : public ::testing::Test {
 protected:
  void SetUp() override { fds_before_ = count_fds(); }
  temp_dir dir_;
  int fds_before_ = 0;
};

// All sends under way at the same moment (each receiver holds its verdict
// until every send has written its last byte), then each answered as its
// case says.
TEST_F(SeveralSenders, EachSendReachesItsReceiverAndKeepsItsOwnRecord) {
  std::vector<std::unique_ptr<stream_peer>> peers;
  std::vector<std::unique_ptr<zarn::Sender>> senders;
  std::vector<std::string> data;
  for (int i = 0; i < kSends; ++i) {
    peer_script script;
    script.hold_verdict = true;
    script.answer = kCases[i].answer;
    script.byte = 0x07;
    script.after_verdict = kCases[i].after_verdict;
    peers.push_back(std::make_unique<stream_peer>(script));
    senders.push_back(std::make_unique<zarn::Sender>());
    data.push_back(random_bytes(kCases[i].size, static_cast<uint32_t>(i) + 11));
    write_file(dir_.file(kCases[i].name), data.back());
  }
  // Two more that fail on their own: nothing listens on port 1, and a file
  // that does not exist.
  zarn::Sender refused, missing;
  stderr_capture err;
  for (int i = 0; i < kSends; ++i)
    ASSERT_EQ(senders[i]->start(tgt(peers[i]->port()).c_str(), dir_.file(kCases[i].name).c_str()), 0)
        << zarn_last_error();
  ASSERT_EQ(refused.start("127.0.0.1:1", dir_.file("a.bin").c_str()), 0);
  ASSERT_EQ(missing.start(tgt(peers[0]->port()).c_str(), dir_.file("none.bin").c_str()), 0);

  // Every send waits for its verdict at once: all of them run side by side.
  for (int i = 0; i < kSends; ++i) {
    SCOPED_TRACE(kCases[i].name);
    ASSERT_TRUE(test_wait::wait_until([&] { return field(*senders[i], "state") == "waiting"; }, 30000ms))
        << field(*senders[i], "state") << " " << field(*senders[i], "reason");
  }
  for (int i = 0; i < kSends; ++i) {
    SCOPED_TRACE(kCases[i].name);
    const zarn::Sender &s = *senders[i];
    EXPECT_EQ(s.status(), 0);
    EXPECT_EQ(field(s, "target"), tgt(peers[i]->port()));
    EXPECT_EQ(field(s, "total"), std::to_string(kCases[i].size));
    EXPECT_EQ(field(s, "sent"), std::to_string(kCases[i].size));
    EXPECT_EQ(field(s, "secure"), "0");
  }
  EXPECT_EQ(wait_send_end(refused), -1);
  EXPECT_EQ(field(refused, "reason"), "send failed: connect to 127.0.0.1:1 failed: Connection refused");
  EXPECT_EQ(wait_send_end(missing), -1);
  EXPECT_EQ(field(missing, "reason"),
            "send failed: cannot open '" + dir_.file("none.bin") + "': No such file or directory");
  EXPECT_EQ(field(missing, "target"), "") << "it connected nowhere";

  for (auto &peer : peers) peer->release();
  for (int i = 0; i < kSends; ++i) {
    SCOPED_TRACE(kCases[i].name);
    const send_case &c = kCases[i];
    zarn::Sender &s = *senders[i];
    EXPECT_EQ(wait_send_end(s), c.status);
    EXPECT_EQ(field(s, "state"), c.state);
    EXPECT_EQ(field(s, "reason"), c.reason);
    EXPECT_EQ(field(s, "receiver_reason"), c.receiver_reason);
    EXPECT_EQ(field(s, "phase"), "");
    EXPECT_EQ(field(s, "target"), tgt(peers[i]->port()));
    EXPECT_EQ(field(s, "total"), std::to_string(c.size));
    EXPECT_EQ(s.progress(), c.size == 0 ? 0.0 : 1.0);
    ASSERT_TRUE(peers[i]->wait_done(kPeerTimeout));
    const peer_capture wire = peers[i]->capture();
    EXPECT_EQ(wire.name, c.name);
    EXPECT_TRUE(wire.data == data[i]) << "the file's bytes went elsewhere";
    EXPECT_TRUE(wire.got_checksum);
  }
  err.finish();
  EXPECT_EQ(zarn_send_status(), -2) << "the C interface's sender knows nothing of them";
  senders.clear();  // each joins its worker
  refused.join_ended_worker();
  missing.join_ended_worker();
  peers.clear();
  EXPECT_EQ(count_fds(), fds_before_);
}

// Senders on threads of their own, each sending back to back while the
// others do, and a reader of every record: each send is refused or started
// by its own sender alone, and none leaves a thread behind.
TEST_F(SeveralSenders, BackToBackOnEachWhileOthersSend) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 8;
  const int threads_before = count_threads();
  std::vector<std::unique_ptr<zarn::Sender>> senders;
  for (int t = 0; t < kThreads; ++t) senders.push_back(std::make_unique<zarn::Sender>());
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  stderr_capture err;
  std::thread reader([&] {
    while (!stop.load())
      for (const auto &s : senders) {
        const int status = s->status();
        const double progress = s->progress();
        const std::string state = field(*s, "state"), reason = field(*s, "reason");
        if (status < -2 || status > 1 || progress < 0.0 || progress > 1.0) bad.fetch_add(1);
        if (!reason.empty() && reason.rfind("send failed: ", 0) != 0) bad.fetch_add(1);
        if (state.empty()) bad.fetch_add(1);
      }
  });
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t)
    workers.emplace_back([&, t] {
      zarn::Sender &s = *senders[t];
      const std::string path = dir_.file("t" + std::to_string(t) + ".bin");
      const std::string bytes = random_bytes(100000 + 4099 * static_cast<std::size_t>(t), static_cast<uint32_t>(t));
      write_file(path, bytes);
      for (int round = 0; round < kRounds; ++round) {
        stream_peer peer;
        if (s.start(tgt(peer.port()).c_str(), path.c_str()) != 0) bad.fetch_add(1);
        if (wait_send_end(s) != 1) bad.fetch_add(1);
        if (!peer.wait_done(kPeerTimeout) || peer.capture().data != bytes) bad.fetch_add(1);
        if (field(s, "target") != tgt(peer.port())) bad.fetch_add(1);
      }
    });
  for (std::thread &w : workers) w.join();
  stop.store(true);
  reader.join();
  err.finish();
  EXPECT_EQ(bad.load(), 0);
  for (const auto &s : senders) EXPECT_EQ(s->status(), 1);
  senders.clear();
  EXPECT_TRUE(test_wait::wait_until([&] { return count_threads() <= threads_before; }, 5000ms))
      << count_threads() << " threads, " << threads_before << " before";
}

}  // namespace
