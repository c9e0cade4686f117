// SPDX-License-Identifier: MIT
// Receivers whose machine vanishes (powered off, cable pulled) during a
// transfer, between simulated hosts. A vanished machine answers nothing, so
// it is made by dropping every packet in and out of the receiver's host.
//  - in_flight: data flows when the receiver goes; the sender gives up
//    within its in-flight limit and can send again.
//  - waiting_dead: two offers wait for the host's decision, one sender held
//    by the receiver's closed window, one (whose file fitted in the buffers)
//    waiting for the verdict; the receiver goes. The second gives up once
//    its keep-alive probes go unanswered, the first after the closed-window
//    limit.
//  - waiting_alive: the same two offers wait for longer than any limit of
//    the sender while the receiver lives, then are accepted: both complete.
// One scenario per executable (VANISH_SCENARIO_*), so that ctest runs them
// side by side.
//
// By default the senders run with short limits (the test seam of the send
// limits) and every host of the lab with the kernel's retransmission ceiling
// at 2 s (net.ipv4.tcp_rto_max_ms, set in the lab's own namespaces only), so
// that window probes and retransmissions come at most 2 s apart, as the
// real limits expect of them at their own scale: each scenario takes well
// under half a minute. With ZARN_VANISH_FULL set, the real limits and the
// kernel's defaults apply and each takes minutes (CTest label "full").
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "support/netlab.h"
#include "support/temp_dir.h"

namespace {

using clock_type = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr char kDropAll[] = R"(table inet vanish {
  chain input { type filter hook input priority filter; policy accept; iifname "veth0" drop; }
  chain output { type filter hook output priority filter; policy accept; oifname "veth0" drop; }
})";

// The limits a scenario runs with, and the bounds it expects of them.
struct scale {
  bool full;
  std::string send_limits;  // agent command; "" keeps the real limits
  double in_flight_bound;   // in_flight: given up within this after the receiver went
  double verdict_bound;     // waiting_dead: the verdict wait given up within this
  double window_bound;      // waiting_dead: the closed window given up within this
  double alive_wait;        // waiting_alive: longer than every limit
};

// Real limits: keep-alive after 20 s and 5 probes 5 s apart, 45 s in flight,
// 180 s of closed window.
const scale kFull = {true, "", 70, 70, 300, 210};
// Short limits: keep-alive after 2 s and 3 probes 1 s apart, a stall check
// every second, 5 s in flight, 10 s of closed window (five times the
// probes' 2 s ceiling, as 180 s is to the real two minutes).
const scale kShort = {false, "send_limits 2 1 3 1000 5000 10000 0", 12, 9, 16, 14};

const scale &current_scale() { return std::getenv("ZARN_VANISH_FULL") ? kFull : kShort; }

double seconds_since(clock_type::time_point t0) {
  return std::chrono::duration<double>(clock_type::now() - t0).count();
}

std::string pattern(std::size_t size, unsigned seed) {
  std::string out(size, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (char &c : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return out;
}

class Vanish : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = netlab::unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
    if (!netlab::have_program("nft")) GTEST_SKIP() << "nft (nftables) missing";
    if (!scale_.full && !netlab::have_program("sysctl")) GTEST_SKIP() << "sysctl (procps) missing";
  }

  // Host 1 receives into save_; hosts 0 and 2 send.
  void build(int hosts) {
    lab_ = std::make_unique<netlab::lab>(hosts);
    if (!scale_.full) {
      for (int i = 0; i < hosts; ++i) {
        const netlab::run_result r = lab_->exec(i, {"sysctl", "-w", "net.ipv4.tcp_rto_max_ms=2000"});
        if (r.status != 0)
          GTEST_SKIP() << "no per-namespace net.ipv4.tcp_rto_max_ms here (" << r.output
                       << "); the full-length runs (label full) cover this scenario";
      }
    }
    receiver_ = &lab_->spawn(1, {ZARN_TEST_AGENT_PATH});
    ASSERT_EQ(receiver_->command("recv_start 0 " + save_.path()), "0");
    for (int i = 0; i < hosts; ++i) {
      if (i == 1) continue;
      senders_[i] = &lab_->spawn(i, {ZARN_TEST_AGENT_PATH});
      if (!scale_.full) {
        ASSERT_EQ(senders_[i]->command(scale_.send_limits), "ok");
      }
    }
  }
  netlab::process &sender(int host) { return *senders_[host]; }
  std::string receiver_address() const { return lab_->at(1).address; }

  int status(int host) { return std::stoi(sender(host).command("send_status")); }
  double progress(int host) { return std::stod(sender(host).command("send_progress")); }

  // Polls until the send of `host` is over or `limit` seconds have passed
  // since `t0`; the seconds it took, or -1 when it still runs.
  double wait_end(int host, clock_type::time_point t0, double limit) {
    while (seconds_since(t0) < limit) {
      if (status(host) != 0) return seconds_since(t0);
      std::this_thread::sleep_for(250ms);
    }
    return -1;
  }

  // Two offers that wait for the host's decision: host 0's file is far
  // larger than the socket buffers, so its sender is held by the closed
  // window; host 2's fits, so its sender waits for the verdict.
  void two_waiting_offers() {
    build(3);
    if (IsSkipped()) return;
    big_ = pattern(24u << 20, 1);
    small_ = pattern(64u << 10, 2);
    write_file(files_.file("big.bin"), big_);
    write_file(files_.file("small.bin"), small_);
    ASSERT_EQ(sender(0).command("send_start " + receiver_address() + " " + files_.file("big.bin")), "0");
    ASSERT_EQ(sender(2).command("send_start " + receiver_address() + " " + files_.file("small.bin")), "0");
    ASSERT_EQ(receiver_->command("wait_pending 2 10000"), "2");
    // Held: the big sender's progress stops where the buffers are full.
    double last = -1;
    const auto t0 = clock_type::now();
    for (;;) {
      std::this_thread::sleep_for(1s);
      const double now = progress(0);
      if (now == last && now > 0) break;
      last = now;
      ASSERT_LT(seconds_since(t0), 30) << "the big sender never stalled";
    }
    ASSERT_LT(last, 1.0);
    EXPECT_EQ(progress(2), 1.0) << "the small file is all written";
    EXPECT_EQ(status(0), 0);
    EXPECT_EQ(status(2), 0);
  }

  const scale &scale_ = current_scale();
  temp_dir save_, files_;
  std::unique_ptr<netlab::lab> lab_;
  netlab::process *receiver_ = nullptr;
  netlab::process *senders_[3] = {};
  std::string big_, small_;
};

#if defined(VANISH_SCENARIO_in_flight)
TEST_F(Vanish, ReceiverGoneWhileDataFlowsIsGivenUpWithinTheInFlightLimit) {
  build(2);
  if (IsSkipped()) return;
  // Slow the flow down so that data is still in flight when the receiver
  // goes: the receiving host lets 4 MB/s in.
  lab_->add_nft_rules(1, R"(table inet throttle {
  chain input { type filter hook input priority filter; policy accept; tcp dport 19876 limit rate over 4 mbytes/second drop; }
})");
  // A sparse file of 1 GiB: nothing to write here, and far more than flows
  // before the receiver goes.
  const std::string path = files_.file("huge.bin");
  {
    unique_fd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
    ASSERT_TRUE(fd);
    ASSERT_EQ(ftruncate(fd.get(), 1ll << 30), 0);
  }
  ASSERT_EQ(sender(0).command("send_start " + receiver_address() + " " + path), "0");
  ASSERT_EQ(receiver_->command("wait_pending 1 10000"), "1");
  ASSERT_EQ(receiver_->command("accept 0"), "0");
  // Flowing: well past what the socket buffers held before the accept.
  const auto t_flow = clock_type::now();
  while (progress(0) * (1 << 30) < 16e6) {
    ASSERT_LT(seconds_since(t_flow), 30) << "the data never flowed";
    std::this_thread::sleep_for(200ms);
  }
  lab_->add_nft_rules(1, kDropAll);
  const auto t0 = clock_type::now();
  const double took = wait_end(0, t0, scale_.in_flight_bound + 10);
  ASSERT_GE(took, 0) << "the sender still sends " << scale_.in_flight_bound + 10 << " s after its receiver went";
  EXPECT_LE(took, scale_.in_flight_bound);
  EXPECT_EQ(status(0), -1);
  EXPECT_EQ(sender(0).command("last_error").rfind("send failed: send failed at offset ", 0), 0u);
  const std::string console = sender(0).stderr_text();
  EXPECT_NE(console.find("\nerror: send failed at offset "), std::string::npos) << console;
  EXPECT_NE(console.find("\n\nerror: send failed\n"), std::string::npos) << console;
  EXPECT_LT(progress(0), 1.0);
  std::printf("given up %.1f s after the receiver went\n", took);

  // The receiver's machine comes back: the next send goes through.
  ASSERT_EQ(lab_->exec(1, {"nft", "delete", "table", "inet", "vanish"}).status, 0);
  ASSERT_EQ(lab_->exec(1, {"nft", "delete", "table", "inet", "throttle"}).status, 0);
  const std::string data = pattern(100000, 3);
  write_file(files_.file("next.bin"), data);
  ASSERT_EQ(sender(0).command("send_start " + receiver_address() + " " + files_.file("next.bin")), "0");
  ASSERT_EQ(receiver_->command("wait_pending 1 10000"), "1");
  ASSERT_EQ(receiver_->command("accept 0"), "0");
  EXPECT_EQ(sender(0).command("wait_send 20000", 25000), "1");
  EXPECT_EQ(read_file(save_.file("next.bin")), data);
}
#endif

#if defined(VANISH_SCENARIO_waiting_dead)
TEST_F(Vanish, ReceiverGoneWhileOffersWaitIsGivenUp) {
  two_waiting_offers();
  if (IsSkipped()) return;
  lab_->add_nft_rules(1, kDropAll);
  const auto t0 = clock_type::now();
  // The verdict wait: keep-alive finds the silent peer.
  const double small_took = wait_end(2, t0, scale_.verdict_bound + 10);
  ASSERT_GE(small_took, 0) << "the verdict is still awaited " << scale_.verdict_bound + 10
                           << " s after the receiver went";
  EXPECT_LE(small_took, scale_.verdict_bound);
  EXPECT_EQ(status(2), -1);
  EXPECT_EQ(sender(2).command("last_error"), "send failed: no verdict from receiver");
  const std::string small_console = sender(2).stderr_text();
  EXPECT_NE(small_console.find("zarn: warning: no response from receiver\n"), std::string::npos) << small_console;
  EXPECT_EQ(status(0), 0) << "a closed window is given longer than a silent verdict";
  // The closed window: its probes go unanswered.
  const double big_took = wait_end(0, t0, scale_.window_bound + 10);
  ASSERT_GE(big_took, 0) << "the sender is still held " << scale_.window_bound + 10 << " s after its receiver went";
  EXPECT_LE(big_took, scale_.window_bound);
  EXPECT_EQ(status(0), -1);
  EXPECT_EQ(sender(0).command("last_error").rfind("send failed: send failed at offset ", 0), 0u);
  const std::string big_console = sender(0).stderr_text();
  EXPECT_NE(big_console.find("\nerror: send failed at offset "), std::string::npos) << big_console;
  std::printf("verdict wait given up after %.1f s, closed window after %.1f s\n", small_took, big_took);
}
#endif

#if defined(VANISH_SCENARIO_waiting_alive)
TEST_F(Vanish, LivingReceiverKeepsOffersWaitingPastEveryLimit) {
  two_waiting_offers();
  if (IsSkipped()) return;
  const auto t0 = clock_type::now();
  while (seconds_since(t0) < scale_.alive_wait) {
    ASSERT_EQ(status(0), 0) << "given up after " << seconds_since(t0) << " s: " << sender(0).stderr_text();
    ASSERT_EQ(status(2), 0) << "given up after " << seconds_since(t0) << " s: " << sender(2).stderr_text();
    std::this_thread::sleep_for(2s);
  }
  ASSERT_EQ(receiver_->command("pending_count"), "2");
  ASSERT_EQ(receiver_->command("accept 0"), "0");
  ASSERT_EQ(receiver_->command("accept 0"), "0");
  EXPECT_EQ(sender(0).command("wait_send 30000", 35000), "1") << sender(0).stderr_text();
  EXPECT_EQ(sender(2).command("wait_send 30000", 35000), "1") << sender(2).stderr_text();
  EXPECT_EQ(receiver_->command("wait_idle 10000"), "0");
  EXPECT_EQ(read_file(save_.file("big.bin")), big_);
  EXPECT_EQ(read_file(save_.file("small.bin")), small_);
}
#endif

}  // namespace
