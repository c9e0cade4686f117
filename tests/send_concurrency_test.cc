// SPDX-License-Identifier: MIT
// Starts racing each other and polls from other threads, for
// ThreadSanitizer: at most one send runs, and readers see whole values.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <string>
#include <thread>
#include <vector>

#include "support/send_harness.h"
#include "support/stream_peer.h"
#include "support/temp_dir.h"
#include "zarn.h"

namespace {

// Races calls to the process-wide send interface. One polling helper reads status, progress, error
// text and record fields in a loop on several threads and counts readings that break a rule, while
// the tests start sends against loopback peers. Two tests use a stalled peer to keep one send
// running while 16 threads try to start another; the third runs complete sends in sequence.
// Pollers are stopped and joined before their counts are judged.
constexpr int kStarters = 16;
constexpr int kPollers = 4;

std::string tgt(const stream_peer &peer) { return "127.0.0.1:" + std::to_string(peer.port()); }

class SendConcurrency : public ::testing::Test {
 protected:
  // Status 0 means a send is still running. The send is shared by the whole process, so one left
  // over would make the next test's start be refused.
  void TearDown() override { ASSERT_NE(finish_send(), 0) << "a send outlived its test"; }
  temp_dir dir_;
};

bool known_state(const std::string &state) {
  for (const char *name : {"idle", "connecting", "sending", "waiting", "confirmed", "failed"})
    if (state == name) return true;
  return false;
}

// Pollers that check every reading while the test runs.
class pollers {
 public:
  explicit pollers(bool expect_running) {
    for (int i = 0; i < kPollers; ++i)
      threads_.emplace_back([this, expect_running] {
        while (!stop_.load()) {
          const int status = zarn_send_status();
          const double progress = zarn_send_progress();
          // Not checked for content, but copying it into a string reads the whole text while other
          // threads may be replacing it.
          const std::string text = zarn_last_error();
          // The send record is read under its own lock and atomics while the
          // worker rewrites it.
          const std::string state = zarn_send_field("state");
          const std::string reason = zarn_send_field("reason");
          const std::string target = zarn_send_field("target");
          const std::string sent = zarn_send_field("sent");
          // An empty target is accepted, but a non-empty one must start with the loopback prefix,
          // so a half-written value is counted as bad.
          if (!known_state(state) || sent.empty() || (!target.empty() && target.rfind("127.0.0.1:", 0) != 0))
            bad_.fetch_add(1);
          if (!reason.empty() && reason.rfind("send failed: ", 0) != 0) bad_.fetch_add(1);
          // Valid only if the caller started the send before creating the pollers and ends it
          // after stopping them.
          if (expect_running && status != 0) bad_.fetch_add(1);
          if (status < -2 || status > 1 || progress < 0.0 || progress > 1.0) bad_.fetch_add(1);
          readings_.fetch_add(1);
        }
      });
  }
  ~pollers() { stop(); }
  void stop() {
    // May run twice, by hand and again from the destructor: joined threads are no longer joinable
    // and are skipped.
    stop_.store(true);
    for (std::thread &t : threads_)
      if (t.joinable()) t.join();
  }
  int bad() const { return bad_.load(); }
  long readings() const { return readings_.load(); }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int> bad_{0};
  std::atomic<long> readings_{0};
  std::vector<std::thread> threads_;
};

TEST_F(SendConcurrency, StartsWhileASendRunsAreAllRefused) {
  const std::string path = dir_.file("held.bin");
  write_file(path, random_bytes(1000));
  peer_script script;
  script.stall = true;
  stream_peer peer(script);
  stderr_capture err;
  ASSERT_EQ(zarn_send_start(tgt(peer).c_str(), path.c_str()), 0);
  ASSERT_TRUE(peer.wait_accepted(kPeerTimeout));

  std::atomic<int> accepted{0}, wrong_text{0};
  {
    pollers watch(true);
    std::barrier sync(kStarters);
    std::vector<std::thread> starters;
    for (int i = 0; i < kStarters; ++i)
      starters.emplace_back([&] {
        sync.arrive_and_wait();
        for (int k = 0; k < 50; ++k) {
          if (zarn_send_start("127.0.0.1:1", path.c_str()) == 0) accepted.fetch_add(1);
          // Every attempt here should be refused with the same text, so it does not matter which
          // thread's refusal wrote it last.
          if (std::string(zarn_last_error()) != "send already in progress") wrong_text.fetch_add(1);
        }
      });
    for (std::thread &t : starters) t.join();
    watch.stop();
    EXPECT_EQ(watch.bad(), 0);
    // Without a single reading, a bad count of 0 would prove nothing.
    EXPECT_GT(watch.readings(), 0);
  }
  EXPECT_EQ(accepted.load(), 0);
  EXPECT_EQ(wrong_text.load(), 0);
  peer.release();
  EXPECT_EQ(wait_send_end(), -1);
}

// With nothing running, starts released at the same moment: exactly one
// wins; the others are told a send is in progress.
TEST_F(SendConcurrency, RacingStartsStartExactlyOneSend) {
  const std::string path = dir_.file("race.bin");
  write_file(path, random_bytes(5000));
  stderr_capture err;
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    peer_script script;
    script.stall = true;
    stream_peer peer(script);
    const std::string target = tgt(peer);
    std::atomic<int> won{0}, refused{0};
    {
      // Before a start wins, the status is still that of the previous round, such as -1, so
      // running cannot be demanded.
      pollers watch(false);
      std::barrier sync(kStarters);
      std::vector<std::thread> starters;
      for (int i = 0; i < kStarters; ++i)
        starters.emplace_back([&] {
          sync.arrive_and_wait();
          if (zarn_send_start(target.c_str(), path.c_str()) == 0)
            won.fetch_add(1);
          else if (std::string(zarn_last_error()) == "send already in progress")
            refused.fetch_add(1);
        });
      for (std::thread &t : starters) t.join();
      watch.stop();
      EXPECT_EQ(watch.bad(), 0);
    }
    EXPECT_EQ(won.load(), 1);
    // A refusal with any other text is counted nowhere, so 1 winner and 15 correct refusals must
    // account for all 16 threads.
    EXPECT_EQ(refused.load(), kStarters - 1);
    EXPECT_EQ(zarn_send_status(), 0);
    ASSERT_TRUE(peer.wait_accepted(kPeerTimeout));
    peer.release();
    EXPECT_EQ(wait_send_end(), -1);
  }
}

// Whole sends back to back while other threads poll: every reading is one of
// the four statuses and a fraction in [0, 1].
TEST_F(SendConcurrency, PollingDuringSends) {
  const std::string path = dir_.file("polled.bin");
  // 2097161 bytes: eight full pieces of 262144 and a last one of 9, so progress moves in several
  // steps.
  write_file(path, random_bytes(2 * 1024 * 1024 + 9));
  stderr_capture err;
  // One set of pollers spans all five sends, so it also reads across each end and the next start.
  pollers watch(false);
  for (int i = 0; i < 5; ++i) {
    stream_peer peer;
    ASSERT_EQ(zarn_send_start(tgt(peer).c_str(), path.c_str()), 0);
    EXPECT_EQ(wait_send_end(), 1);
    EXPECT_EQ(zarn_send_progress(), 1.0);
    ASSERT_TRUE(peer.wait_done(kPeerTimeout));
  }
  watch.stop();
  EXPECT_EQ(watch.bad(), 0);
}

}  // namespace
