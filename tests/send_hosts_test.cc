// SPDX-License-Identifier: MIT
// A target whose packets vanish, between simulated hosts: the connect is
// given up after its limit, well before the kernel's own retries end. The
// black hole is a static neighbour entry: SYNs to that address leave for a
// link-layer address that nobody on the bridge has, and nothing answers.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "support/netlab.h"
#include "support/temp_dir.h"

namespace {

using clock_type = std::chrono::steady_clock;

constexpr char kHole[] = "10.231.0.250";

TEST(SendHosts, ConnectToABlackHoleTimesOutWithinTheLimit) {
  if (std::string why = netlab::unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
  netlab::lab lab(1);
  const netlab::run_result neigh =
      lab.exec(0, {"ip", "neigh", "add", kHole, "lladdr", "02:00:00:00:00:01", "dev", "veth0", "nud", "permanent"});
  ASSERT_EQ(neigh.status, 0) << neigh.output;
  netlab::process &sender = lab.spawn(0, {ZARN_TEST_AGENT_PATH});
  temp_dir files;
  write_file(files.file("f.bin"), "to nowhere");
  const std::string target = std::string(kHole) + ":19876";

  const auto t0 = clock_type::now();
  ASSERT_EQ(sender.command("send_start " + target + " " + files.file("f.bin")), "0");
  EXPECT_EQ(sender.command("send_field state"), "connecting");
  // An address resolves at once; then the connection is what it waits for.
  std::string phase = sender.command("send_field phase");
  for (int i = 0; i < 100 && phase == "resolving"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    phase = sender.command("send_field phase");
  }
  EXPECT_EQ(phase, "connecting");
  EXPECT_EQ(sender.command("wait_send 12000", 15000), "-1") << "still connecting after 12 s";
  const double took = std::chrono::duration<double>(clock_type::now() - t0).count();
  EXPECT_GE(took, 9.0) << "gave up before the limit";
  EXPECT_LE(took, 12.0);

  const std::string why = "connect to " + target + " failed: Connection timed out";
  EXPECT_EQ(sender.command("send_field state"), "failed");
  EXPECT_EQ(sender.command("send_field reason"), "send failed: " + why);
  EXPECT_EQ(sender.command("last_error"), "send failed: " + why);
  EXPECT_EQ(sender.command("send_field target"), "");
  EXPECT_EQ(sender.command("send_field phase"), "") << "no send under way";
  EXPECT_EQ(sender.stderr_text(), "zarn: sending 'f.bin' (10 B) to " + target + "\nerror: " + why + "\n");
}

}  // namespace
