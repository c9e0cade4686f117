// SPDX-License-Identifier: MIT
// Discovery between simulated hosts: each host is a network namespace with
// its own address and host name, joined to the others by a bridge that lives
// in a namespace of its own; an agent runs the service in each.
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "discovery/peers_state.h"
#include "support/netlab.h"
#include "support/udp_util.h"

namespace {

using namespace std::chrono_literals;

#define REQUIRE_NETLAB()                                              \
  do {                                                                \
    if (std::string why = netlab::unavailable_reason(); !why.empty()) \
      GTEST_SKIP() << why;                                            \
  } while (0)

std::vector<std::string> words(const std::string &line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// "ip/port/name" of host i as its peers list it, advertising `port`.
std::string entry(const netlab::lab &lab, int i, int port) {
  return lab.at(i).address + "/" + std::to_string(port) + "/" + lab.at(i).name;
}

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// "COUNT ELAPSED" of wait_peer_count, split.
std::pair<int, int> wait_count(netlab::process &a, int n, int ms) {
  std::vector<std::string> w = words(a.command("wait_peer_count " + std::to_string(n) + " " + std::to_string(ms),
                                               ms + 5000));
  if (w.size() != 2) return {-1, -1};
  return {std::stoi(w[0]), std::stoi(w[1])};
}

TEST(Hosts, ThreeHostsFindEachOtherAndAStoppedOneDisappears) {
  REQUIRE_NETLAB();
  netlab::lab lab(3);
  std::vector<netlab::process *> agents;
  for (int i = 0; i < 3; ++i) {
    agents.push_back(&lab.spawn(i, {ZARN_TEST_AGENT_PATH}));
    ASSERT_EQ(agents[i]->command("recv_port " + std::to_string(5000 + i)), "ok");
  }
  const auto started = std::chrono::steady_clock::now();
  for (netlab::process *a : agents) ASSERT_EQ(a->command("peers_start 0"), "0");
  for (int i = 0; i < 3; ++i) {
    const int budget = 2500 - static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                   std::chrono::steady_clock::now() - started)
                                                   .count());
    EXPECT_EQ(wait_count(*agents[i], 2, std::max(budget, 0)).first, 2) << "host " << i;
    std::vector<std::string> want;
    for (int j = 0; j < 3; ++j)
      if (j != i) want.push_back(entry(lab, j, 5000 + j));
    EXPECT_EQ(sorted(words(agents[i]->command("peers"))), sorted(want)) << "host " << i;
  }

  ASSERT_EQ(agents[2]->command("peers_stop"), "ok");
  // Its last datagram left at most one interval before the stop; it goes when
  // more than 6 s old, at the next expiry pass.
  for (int i = 0; i < 2; ++i) {
    auto [count, elapsed] = wait_count(*agents[i], 1, 7000);
    EXPECT_EQ(count, 1) << "host " << i;
    if (i == 0) {
      EXPECT_GE(elapsed, 4000) << "expired too early";
    }
    EXPECT_EQ(words(agents[i]->command("peers")), std::vector<std::string>{entry(lab, 1 - i, 5000 + 1 - i)});
  }
  // The stopped host keeps its table as it was.
  EXPECT_EQ(agents[2]->command("peer_count"), "2");
}

TEST(Hosts, OwnDatagramsAreListedOnlyWhenSelfIsAllowed) {
  REQUIRE_NETLAB();
  netlab::lab lab(2);
  netlab::process &open = lab.spawn(0, {ZARN_TEST_AGENT_PATH}, {"QV_ZARN_TEST_ALLOW_SELF=1"});
  netlab::process &plain = lab.spawn(1, {ZARN_TEST_AGENT_PATH}, {"-QV_ZARN_TEST_ALLOW_SELF"});
  ASSERT_EQ(open.command("peers_start 0"), "0");
  ASSERT_EQ(plain.command("peers_start 0"), "0");
  EXPECT_EQ(wait_count(open, 2, 2500).first, 2);
  // The agent never started a receiver: both only probe, listed as 19876.
  EXPECT_EQ(sorted(words(open.command("peers"))), sorted({entry(lab, 0, 19876), entry(lab, 1, 19876)}));
  // Give the plain host as long again: its own broadcasts come back to it all
  // the time, and must never be listed.
  EXPECT_EQ(wait_count(plain, 2, 2500).first, 1);
  EXPECT_EQ(words(plain.command("peers")), std::vector<std::string>{entry(lab, 0, 19876)});
}

// A listener host (no agent) that sees every broadcast and every datagram
// sent to its address at the discovery port.
struct listener {
  listener(netlab::lab &lab, int i) : fd(lab.socket_in(i, AF_INET, SOCK_DGRAM)), prober(lab.socket_in(i, AF_INET, SOCK_DGRAM)) {
    udp::bind_socket(fd.get(), "0.0.0.0", DISCOVERY_PORT);
    udp::bind_socket(prober.get(), "0.0.0.0", 0);
  }
  // Everything received within `ms`.
  std::vector<udp::datagram> collect(int ms) {
    std::vector<udp::datagram> out;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      const int left = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
      if (left <= 0) break;
      udp::datagram d;
      if (udp::receive(fd.get(), &d, left)) out.push_back(d);
    }
    return out;
  }
  unique_fd fd;
  unique_fd prober;  // sends from an ephemeral port
};

bool is_probe(const udp::datagram &d) { return d.payload.find("\"probe\":1") != std::string::npos; }

TEST(Hosts, WithAdvertisingOffProbesGoOutAndPeersAreListedButNothingIsAdvertised) {
  REQUIRE_NETLAB();
  netlab::lab lab(3);
  netlab::process &quiet = lab.spawn(0, {ZARN_TEST_AGENT_PATH});
  netlab::process &loud = lab.spawn(1, {ZARN_TEST_AGENT_PATH});
  listener ear(lab, 2);
  ASSERT_EQ(quiet.command("recv_port 4100"), "ok");
  ASSERT_EQ(loud.command("recv_port 4200"), "ok");
  ASSERT_EQ(loud.command("peers_start 0"), "0");
  ASSERT_EQ(quiet.command("peers_start 0"), "0");
  ASSERT_EQ(quiet.command("advertise 0"), "ok");
  ear.collect(100);  // whatever the first pass sent before the switch

  const std::string probe = "{\"probe\":1,\"name\":\"ear\",\"os\":\"linux\"}";
  ASSERT_TRUE(udp::send_to(ear.prober.get(), lab.at(0).address, DISCOVERY_PORT, probe));
  ASSERT_TRUE(udp::send_to(ear.prober.get(), lab.at(1).address, DISCOVERY_PORT, probe));
  std::vector<udp::datagram> heard = ear.collect(2400);
  int quiet_probes = 0, quiet_other = 0, loud_replies = 0;
  for (const udp::datagram &d : heard) {
    if (d.from_ip == lab.at(0).address) {
      EXPECT_EQ(d.to_ip, "255.255.255.255") << d.payload;
      (is_probe(d) ? quiet_probes : quiet_other)++;
    }
    if (d.from_ip == lab.at(1).address && d.to_ip == lab.at(2).address) ++loud_replies;
  }
  EXPECT_GE(quiet_probes, 1);
  EXPECT_EQ(quiet_other, 0) << "no advertisement and no probe reply";
  EXPECT_EQ(loud_replies, 1) << "the advertising host answers the same probe";
  // It still lists what it hears: the other host and the prober.
  EXPECT_EQ(sorted(words(quiet.command("peers"))),
            sorted({entry(lab, 1, 4200), lab.at(2).address + "/19876/ear"}));

  // Advertising on again: the reply goes to the prober's address, at the
  // discovery port rather than the port the probe came from.
  ASSERT_EQ(quiet.command("advertise 1"), "ok");
  ASSERT_TRUE(udp::send_to(ear.prober.get(), lab.at(0).address, DISCOVERY_PORT, probe));
  bool replied = false;
  for (const udp::datagram &d : ear.collect(1000)) {
    if (d.from_ip != lab.at(0).address || d.to_ip != lab.at(2).address) continue;
    replied = true;
    EXPECT_EQ(d.from_port, DISCOVERY_PORT);
    EXPECT_EQ(d.payload, "{\"name\":\"" + lab.at(0).name + "\",\"os\":\"linux\",\"port\":4100}");
  }
  EXPECT_TRUE(replied);
}

}  // namespace
