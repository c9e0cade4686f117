// Forty hosts on one bridge: every host hears 39 others but lists exactly the
// 32 that fit, each once, never itself.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "discovery/peers_state.h"
#include "support/netlab.h"

namespace {

using namespace std::chrono_literals;

std::vector<std::string> words(const std::string &line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

TEST(Scale, FortyHostsEachListExactlyThirtyTwoDistinctOthers) {
  if (std::string why = netlab::unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
  constexpr int kHosts = 40;
  netlab::lab lab(kHosts);
  std::vector<netlab::process *> agents;
  for (int i = 0; i < kHosts; ++i) agents.push_back(&lab.spawn(i, {ZARN_TEST_AGENT_PATH}));
  for (netlab::process *a : agents) ASSERT_EQ(a->command("peers_start 0"), "0");

  // The first round of datagrams fills every table; look twice, a few
  // refreshes apart, so that a duplicate or self entry has time to appear.
  std::this_thread::sleep_for(2500ms);
  for (int round = 0; round < 2; ++round) {
    if (round == 1) std::this_thread::sleep_for(2000ms);
    for (int i = 0; i < kHosts; ++i) {
      std::vector<std::string> peers = words(agents[i]->command("peers"));
      EXPECT_EQ(peers.size(), static_cast<std::size_t>(MAX_PEERS)) << "host " << i << " round " << round;
      std::set<std::string> ips;
      for (const std::string &p : peers) {
        const std::string ip = p.substr(0, p.find('/'));
        EXPECT_TRUE(ips.insert(ip).second) << "duplicate " << ip << " at host " << i;
        EXPECT_NE(ip, lab.at(i).address) << "host " << i << " lists itself";
        const int index = std::stoi(ip.substr(ip.rfind('.') + 1)) - 11;
        ASSERT_GE(index, 0);
        ASSERT_LT(index, kHosts);
        EXPECT_EQ(p, ip + "/19876/" + lab.at(index).name);
      }
    }
  }
}

}  // namespace
