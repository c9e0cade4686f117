// SPDX-License-Identifier: MIT
// Discovery under loss: with 30 % of the discovery datagrams dropped at every
// host's input, every host still lists every other within 10 s.
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "discovery/peers_state.h"
#include "support/netlab.h"

namespace {

using namespace std::chrono_literals;

TEST(Loss, EveryHostListsEveryOtherWithinTenSecondsAtThirtyPercentLoss) {
  if (std::string why = netlab::unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
  if (!netlab::have_program("nft")) GTEST_SKIP() << "nft (nftables) missing";
  constexpr int kHosts = 6;
  netlab::lab lab(kHosts);
  std::vector<netlab::process *> agents;
  for (int i = 0; i < kHosts; ++i) {
    lab.drop_udp_input(i, DISCOVERY_PORT, 30);
    agents.push_back(&lab.spawn(i, {ZARN_TEST_AGENT_PATH}));
    // Each advertises, as a host whose receiver runs does, besides probing.
    ASSERT_EQ(agents.back()->command("recv_port " + std::to_string(5000 + i)), "ok");
  }
  const auto started = std::chrono::steady_clock::now();
  for (netlab::process *a : agents) ASSERT_EQ(a->command("peers_start 0"), "0");
  for (int i = 0; i < kHosts; ++i) {
    const auto left = 10000ms - std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::steady_clock::now() - started);
    std::istringstream answer(agents[i]->command(
        "wait_peer_count " + std::to_string(kHosts - 1) + " " + std::to_string(std::max<long>(left.count(), 0)),
        15000));
    int count = -1;
    answer >> count;
    EXPECT_EQ(count, kHosts - 1) << "host " << i;
  }
  // The rule was in force: its counter shows drops.
  const netlab::run_result rules = lab.exec(0, {"nft", "list", "table", "inet", "fault"});
  const std::size_t at = rules.output.find("counter packets ");
  ASSERT_NE(at, std::string::npos) << rules.output;
  EXPECT_GT(std::stol(rules.output.substr(at + 16)), 0) << rules.output;
}

}  // namespace
