// SPDX-License-Identifier: MIT
// Forty hosts on one bridge: every host hears 39 others but lists exactly the
// 32 that fit, each once, never itself.
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "discovery/peers_state.h"
#include "proto/stream.h"
#include "support/netlab.h"
#include "support/udp_util.h"

namespace {

using namespace std::chrono_literals;

std::vector<std::string> words(const std::string &line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// Waits until every address in `from` has broadcast `rounds` advertisements
// heard on `fd` (probes do not count). False when some did not within the
// limit.
bool heard_advertisements(int fd, const std::set<std::string> &from, int rounds, std::chrono::milliseconds limit) {
  std::map<std::string, int> heard;
  std::size_t done = 0;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (done < from.size()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    udp::datagram d;
    if (left <= 0ms || !udp::receive(fd, &d, static_cast<int>(left.count()))) return false;
    if (!from.count(d.from_ip) || d.payload.find("\"probe\"") != std::string::npos) continue;
    if (++heard[d.from_ip] == rounds) ++done;
  }
  return true;
}

TEST(Scale, FortyHostsEachListExactlyThirtyTwoDistinctOthers) {
  if (std::string why = netlab::unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
  constexpr int kHosts = 40;
  // One host more that runs no discovery: it only listens, to tell when every
  // host has advertised again.
  netlab::lab lab(kHosts + 1);
  unique_fd listener = lab.socket_in(kHosts, AF_INET, SOCK_DGRAM);
  udp::bind_socket(listener.get(), "0.0.0.0", DISCOVERY_PORT);
  std::set<std::string> addresses;
  for (int i = 0; i < kHosts; ++i) addresses.insert(lab.at(i).address);

  std::vector<netlab::process *> agents;
  for (int i = 0; i < kHosts; ++i) agents.push_back(&lab.spawn(i, {ZARN_TEST_AGENT_PATH}));
  // Each advertises, as a host whose receiver runs does, besides probing.
  for (netlab::process *a : agents) ASSERT_EQ(a->command("recv_port " + std::to_string(DEFAULT_PORT)), "ok");
  for (netlab::process *a : agents) ASSERT_EQ(a->command("peers_start 0"), "0");

  // The first round of datagrams fills every table; look again once every
  // host has advertised twice more, so that a duplicate or self entry has had
  // refreshes to appear in.
  for (int i = 0; i < kHosts; ++i) {
    const std::vector<std::string> answer = words(agents[i]->command("wait_peer_count 32 10000", 15000));
    ASSERT_FALSE(answer.empty()) << "host " << i;
    ASSERT_EQ(answer[0], std::to_string(MAX_PEERS)) << "host " << i << " never filled its table";
  }
  for (int round = 0; round < 2; ++round) {
    if (round == 1) {
      for (udp::datagram old; udp::receive(listener.get(), &old, 0);) {
      }
      ASSERT_TRUE(heard_advertisements(listener.get(), addresses, 2, 10s));
    }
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
