// SPDX-License-Identifier: MIT
// Receivers and bystanders between simulated hosts: only a host whose
// receiver runs advertises, so a host that only browses is listed by others
// as no receiver, and a receiver that stops is no longer one once its last
// advertisement is older than the expiry window.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "support/netlab.h"
#include "support/temp_dir.h"

namespace {

using clock_type = std::chrono::steady_clock;

// FIELD of the peer with address `ip` as `a` lists it, "-" when not listed.
std::string peer_field(netlab::process &a, const std::string &ip, const std::string &field) {
  const int n = std::stoi(a.command("peer_count"));
  for (int i = 0; i < n; ++i)
    if (a.command("peer " + std::to_string(i) + " ip") == ip) return a.command("peer " + std::to_string(i) + " " + field);
  return "-";
}

// Polls until the peer's field reads `want` or `ms` pass; the seconds it took,
// or -1.
double wait_field(netlab::process &a, const std::string &ip, const std::string &field, const std::string &want,
                  int ms) {
  const auto t0 = clock_type::now();
  while (clock_type::now() - t0 < std::chrono::milliseconds(ms)) {
    if (peer_field(a, ip, field) == want) return std::chrono::duration<double>(clock_type::now() - t0).count();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return -1;
}

TEST(Receivers, OnlyARunningReceiverIsListedAsOne) {
  if (std::string why = netlab::unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
  netlab::lab lab(2);
  netlab::process &browser = lab.spawn(0, {ZARN_TEST_AGENT_PATH});
  netlab::process &receiver = lab.spawn(1, {ZARN_TEST_AGENT_PATH});
  temp_dir save;
  const std::string browser_ip = lab.at(0).address, receiver_ip = lab.at(1).address;

  ASSERT_EQ(browser.command("peers_start 0"), "0");
  ASSERT_EQ(receiver.command("recv_start 4555 " + save.path()), "0");
  ASSERT_GE(wait_field(browser, receiver_ip, "receiver", "1", 4000), 0) << "the receiver is not listed as one";
  EXPECT_EQ(peer_field(browser, receiver_ip, "port"), "4555");
  // The browser is heard only through its probes: listed, with the default
  // port, as no receiver.
  ASSERT_GE(wait_field(receiver, browser_ip, "port", "19876", 4000), 0);
  EXPECT_EQ(peer_field(receiver, browser_ip, "receiver"), "0");
  EXPECT_EQ(peer_field(receiver, browser_ip, "name"), lab.at(0).name);

  // Stopped, the receiver's host goes on probing (discovery keeps running):
  // still listed, but no longer a receiver once 6 s have passed without its
  // advertisements.
  ASSERT_EQ(receiver.command("recv_stop"), "ok");
  const double took = wait_field(browser, receiver_ip, "receiver", "0", 9000);
  ASSERT_GE(took, 0) << "still listed as a receiver 9 s after its stop";
  EXPECT_GE(took, 4.0) << "a receiver heard within the window was dropped early";
  EXPECT_EQ(peer_field(browser, receiver_ip, "name"), lab.at(1).name);
  EXPECT_EQ(peer_field(browser, receiver_ip, "port"), "4555") << "the port it advertised is kept";

  // Discovery restarted without a receiver advertises nothing, though it
  // once had a port to advertise.
  ASSERT_EQ(receiver.command("peers_stop"), "ok");
  ASSERT_EQ(receiver.command("peers_start 0"), "0");
  EXPECT_EQ(wait_field(browser, receiver_ip, "receiver", "1", 2500), -1) << "a bystander advertised";
  EXPECT_NE(peer_field(browser, receiver_ip, "name"), "-") << "its probes keep it listed";

  // Started again: a receiver again.
  ASSERT_EQ(receiver.command("recv_start 4555 " + save.path()), "0");
  EXPECT_GE(wait_field(browser, receiver_ip, "receiver", "1", 4000), 0);
}

}  // namespace
